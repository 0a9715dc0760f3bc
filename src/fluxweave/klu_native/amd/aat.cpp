#include "fluxweave/klu_native/amd/aat.hpp"

#include <algorithm>
#include <cstddef>

namespace fluxweave::klu_native::amd {

namespace {

// Runs the two passes of the list order and calls pair(i, j) for every off-diagonal pair of
// C + C^T, in appending order. cursor is work space of n entries.
template <typename Pair>
void walk_pairs(std::size_t n, std::span<const std::int64_t> col_ptr,
                std::span<const std::int64_t> row_idx, std::vector<std::int64_t>& cursor,
                Pair&& pair) {
    cursor.assign(col_ptr.begin(), col_ptr.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
        const auto kk = static_cast<std::int64_t>(k);
        const std::int64_t end_k = col_ptr[k + 1];
        std::int64_t p = col_ptr[k];
        for (; p < end_k; ++p) {
            const std::int64_t j = row_idx[static_cast<std::size_t>(p)];
            if (j > kk) {
                break;
            }
            if (j == kk) {
                ++p;
                break;
            }
            pair(j, kk);
            // Column j's rows i in j < i < k have no mirror entry in column i (that column's
            // walk would have moved column j's cursor past i), so they pair up here.
            const auto jj = static_cast<std::size_t>(j);
            const std::int64_t end_j = col_ptr[jj + 1];
            std::int64_t q = cursor[jj];
            for (; q < end_j; ++q) {
                const std::int64_t i = row_idx[static_cast<std::size_t>(q)];
                if (i < kk) {
                    pair(i, j);
                } else {
                    if (i == kk) {
                        ++q;
                    }
                    break;
                }
            }
            cursor[jj] = q;
        }
        cursor[k] = p;
    }
    for (std::size_t j = 0; j < n; ++j) {
        const auto jj = static_cast<std::int64_t>(j);
        for (std::int64_t q = cursor[j]; q < col_ptr[j + 1]; ++q) {
            pair(row_idx[static_cast<std::size_t>(q)], jj);
        }
    }
}

} // namespace

SymmetricLists build_symmetric_lists(std::uint64_t n, std::span<const std::int64_t> col_ptr,
                                     std::span<const std::int64_t> row_idx) {
    const auto nn = static_cast<std::size_t>(n);

    // Room for each list: the off-diagonal entries of its column plus those of its row, a
    // bound found in one sequential sweep. The walk fills each list's room from its start;
    // the lists are then closed up in place, in node order, so they end back to back.
    std::vector<std::uint64_t> room(nn + 1, 0);
    for (std::size_t j = 0; j < nn; ++j) {
        for (std::int64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
            const auto i = static_cast<std::size_t>(row_idx[static_cast<std::size_t>(p)]);
            if (i != j) {
                ++room[i];
                ++room[j];
            }
        }
    }
    std::vector<std::uint64_t> fill(nn);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < nn; ++i) {
        const std::uint64_t r = room[i];
        room[i] = total;
        fill[i] = total;
        total += r;
    }
    room[nn] = total;

    SymmetricLists lists;
    lists.nodes.resize(total);
    std::vector<std::int64_t> cursor;
    walk_pairs(nn, col_ptr, row_idx, cursor, [&](std::int64_t i, std::int64_t j) {
        lists.nodes[fill[static_cast<std::size_t>(i)]++] = static_cast<std::uint64_t>(j);
        lists.nodes[fill[static_cast<std::size_t>(j)]++] = static_cast<std::uint64_t>(i);
    });

    lists.starts.assign(nn + 1, 0);
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < nn; ++i) {
        const std::uint64_t from = room[i];
        lists.starts[i] = end;
        if (from != end) {
            std::copy(lists.nodes.begin() + static_cast<std::ptrdiff_t>(from),
                      lists.nodes.begin() + static_cast<std::ptrdiff_t>(fill[i]),
                      lists.nodes.begin() + static_cast<std::ptrdiff_t>(end));
        }
        end += fill[i] - from;
    }
    lists.starts[nn] = end;
    lists.nodes.resize(end);
    return lists;
}

} // namespace fluxweave::klu_native::amd
