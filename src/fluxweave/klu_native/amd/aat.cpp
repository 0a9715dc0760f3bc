#include "fluxweave/klu_native/amd/aat.hpp"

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
    std::vector<std::int64_t> cursor;

    // First walk: list lengths; second walk: the entries, at each list's fill position.
    std::vector<std::uint64_t> fill(nn + 1, 0);
    walk_pairs(nn, col_ptr, row_idx, cursor, [&](std::int64_t i, std::int64_t j) {
        ++fill[static_cast<std::size_t>(i)];
        ++fill[static_cast<std::size_t>(j)];
    });
    SymmetricLists lists;
    lists.starts.assign(nn + 1, 0);
    for (std::size_t i = 0; i < nn; ++i) {
        lists.starts[i + 1] = lists.starts[i] + fill[i];
        fill[i] = lists.starts[i];
    }
    lists.nodes.resize(lists.starts[nn]);
    walk_pairs(nn, col_ptr, row_idx, cursor, [&](std::int64_t i, std::int64_t j) {
        lists.nodes[fill[static_cast<std::size_t>(i)]++] = static_cast<std::uint64_t>(j);
        lists.nodes[fill[static_cast<std::size_t>(j)]++] = static_cast<std::uint64_t>(i);
    });
    return lists;
}

} // namespace fluxweave::klu_native::amd
