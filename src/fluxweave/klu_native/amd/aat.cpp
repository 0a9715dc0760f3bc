#include "fluxweave/klu_native/amd/aat.hpp"

#include <algorithm>
#include <cstddef>

namespace fluxweave::klu_native::amd {

namespace {

// Column j's entries not yet walked: row_idx[cursor] .. row_idx[end-1]. Cursor and end share
// a record because the walk of an earlier column reads both at a random column.
struct Remaining {
    std::int64_t cursor;
    std::int64_t end;
};

// Runs the two passes of the list order and calls pair(i, j) for every off-diagonal pair of
// C + C^T, in appending order.
template <typename Pair>
void walk_pairs(std::size_t n, std::span<const std::int64_t> col_ptr,
                std::span<const std::int64_t> row_idx, Pair&& pair) {
    std::vector<Remaining> column(n);
    for (std::size_t j = 0; j < n; ++j) {
        column[j] = {col_ptr[j], col_ptr[j + 1]};
    }
    for (std::size_t k = 0; k < n; ++k) {
        const auto kk = static_cast<std::int64_t>(k);
        const std::int64_t end_k = column[k].end;
        std::int64_t p = column[k].cursor;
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
            Remaining& cj = column[static_cast<std::size_t>(j)];
            std::int64_t q = cj.cursor;
            for (; q < cj.end; ++q) {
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
            cj.cursor = q;
        }
        column[k].cursor = p;
    }
    for (std::size_t j = 0; j < n; ++j) {
        const auto jj = static_cast<std::int64_t>(j);
        for (std::int64_t q = column[j].cursor; q < column[j].end; ++q) {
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
    walk_pairs(nn, col_ptr, row_idx, [&](std::int64_t i, std::int64_t j) {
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
