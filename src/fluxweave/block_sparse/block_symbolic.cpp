// Block ordering and symbolic elimination.
//
// Left-looking elimination of P A P^T without pivoting: column k of the factors is found by
// solving with the part of L already known, so its structure is the set of indices reachable
// from the structure of column k of the matrix through the graph of L (Gilbert & Peierls).
// Above the diagonal the reached indices are U's column; below it, the row set together with
// the columns of L of every reached index are L's column. The order in which indices are found
// does not matter, since each column is sorted at the end.
#include "fluxweave/block_sparse/block_symbolic.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "fluxweave/fault.hpp"
#include "fluxweave/sparse/colamd_ordering.hpp"
#include "fluxweave/sparse/index_limits.hpp"

namespace fluxweave::block_sparse {

namespace {

constexpr std::uint64_t unstamped = std::numeric_limits<std::uint64_t>::max();

// Calls f(c) for every c of the union of two ascending lists, ascending, each value once.
template <typename F>
void for_each_in_union(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b, F f) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i] < b[j])) {
            f(a[i++]);
        } else if (i == a.size() || b[j] < a[i]) {
            f(b[j++]);
        } else {
            f(a[i]);
            ++i;
            ++j;
        }
    }
}

} // namespace

std::vector<std::uint64_t> BlockAdjacency::colamd_order() const {
    check_shape();
    if (n == 0) {
        return {};
    }
    // The pairs (i, c) for every row i ascending and every c of its (symmetrised) list in
    // order, as a compressed-column pattern: since the symmetrised pattern is symmetric,
    // column c holds exactly the list of row c, so the row lists laid end to end are the
    // pattern's row indices.
    std::uint64_t pairs = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        for_each_in_union(row_columns(i), col_rows_of(i), [&](std::uint64_t) { ++pairs; });
    }
    check(n <= sparse::max_index && pairs <= sparse::max_index,
          "block adjacency should always form a valid sparsity pattern");
    if (!sparse::colamd_fits(n, pairs)) {
        throw InternalFault("colamd scratch allocation");
    }
    std::vector<int> block_order;
    try {
        std::vector<int> col_start;
        std::vector<int> row_index;
        col_start.reserve(n + 1);
        row_index.reserve(pairs);
        for (std::uint64_t i = 0; i < n; ++i) {
            col_start.push_back(static_cast<int>(row_index.size()));
            for_each_in_union(row_columns(i), col_rows_of(i),
                              [&](std::uint64_t c) { row_index.push_back(static_cast<int>(c)); });
        }
        col_start.push_back(static_cast<int>(row_index.size()));
        const int n_int = static_cast<int>(n);
        block_order = sparse::colamd_order(n_int, n_int, col_start, row_index);
    } catch (const std::bad_alloc&) {
        throw InternalFault("colamd scratch allocation");
    }
    return {block_order.begin(), block_order.end()};
}

BlockSymbolic BlockSymbolic::analyze(const BlockAdjacency& adjacency) {
    return eliminate(adjacency, adjacency.colamd_order());
}

BlockSymbolic BlockSymbolic::eliminate(const BlockAdjacency& adjacency,
                                       std::vector<std::uint64_t> perm) {
    adjacency.check_shape();
    BlockSymbolic s;
    s.n = adjacency.n;
    s.perm = std::move(perm);
    const std::uint64_t n = s.n;
    check(s.perm.size() == n, "index out of range: block order does not match n");

    std::vector<std::uint64_t> pos(n, unstamped);
    for (std::uint64_t k = 0; k < n; ++k) {
        check_index(s.perm[k], n, "index out of range: block index not below the block count");
        check(pos[s.perm[k]] == unstamped, "block order names a block twice");
        pos[s.perm[k]] = k;
    }

    std::vector<std::uint64_t> set_stamp(n, unstamped);
    std::vector<std::uint64_t> reach_stamp(n, unstamped);
    std::vector<std::uint64_t> step_list;
    std::vector<std::uint64_t> stack;
    std::vector<std::uint64_t> reached;
    std::vector<std::uint64_t> upper;
    s.l_ptr.reserve(n + 1);
    s.u_ptr.reserve(n + 1);
    s.l_ptr.push_back(0);
    s.u_ptr.push_back(0);

    for (std::uint64_t k = 0; k < n; ++k) {
        step_list.clear();
        reached.clear();

        // Row set: the pattern of block perm[k], rows and columns together (see the header).
        const std::uint64_t b = s.perm[k];
        const auto add_to_set = [&](std::uint64_t c) {
            const std::uint64_t i = pos[c];
            if (set_stamp[i] != k) {
                set_stamp[i] = k;
                step_list.push_back(i);
            }
        };
        for (const std::uint64_t c : adjacency.row_columns(b)) {
            add_to_set(c);
        }
        for (const std::uint64_t c : adjacency.col_rows_of(b)) {
            add_to_set(c);
        }

        // Reach below k through the columns of L already made.
        for (const std::uint64_t i : step_list) {
            if (i < k && reach_stamp[i] != k) {
                reach_stamp[i] = k;
                stack.push_back(i);
                reached.push_back(i);
            }
        }
        while (!stack.empty()) {
            const std::uint64_t j = stack.back();
            stack.pop_back();
            for (std::uint64_t p = s.l_ptr[j]; p < s.l_ptr[j + 1]; ++p) {
                const std::uint64_t i = s.l_rows[p];
                if (i >= k) {
                    break; // ascending: the rest lie at or below the diagonal
                }
                if (reach_stamp[i] != k) {
                    reach_stamp[i] = k;
                    stack.push_back(i);
                    reached.push_back(i);
                }
            }
        }

        // Fill: the columns of L of every reached index join the step's set.
        for (const std::uint64_t j : reached) {
            for (std::uint64_t p = s.l_ptr[j]; p < s.l_ptr[j + 1]; ++p) {
                const std::uint64_t i = s.l_rows[p];
                if (set_stamp[i] != k) {
                    set_stamp[i] = k;
                    step_list.push_back(i);
                }
            }
        }

        // Split and sort: above k to L, the rest (reached indices and k itself) to U.
        upper.clear();
        const std::size_t l_start = s.l_rows.size();
        for (const std::uint64_t i : step_list) {
            if (i > k) {
                s.l_rows.push_back(i);
            } else {
                upper.push_back(i);
            }
        }
        std::sort(upper.begin(), upper.end());
        std::sort(s.l_rows.begin() + static_cast<std::ptrdiff_t>(l_start), s.l_rows.end());
        s.u_rows.insert(s.u_rows.end(), upper.begin(), upper.end());
        s.l_ptr.push_back(s.l_rows.size());
        s.u_ptr.push_back(s.u_rows.size());
    }
    return s;
}

} // namespace fluxweave::block_sparse
