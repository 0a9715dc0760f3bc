// Nonzeros of the Cholesky factor L of P (C + C^T) P^T, counted symbolically from the
// elimination tree (Liu): row i of L holds, besides the diagonal, every node on the tree paths
// from i's lower neighbours up to i. The reference by which the tests and the ordering
// benchmark judge an order's fill; it shares nothing with the ordering code. Free of
// GoogleTest so that a benchmark may include it.
#pragma once

#include <cstdint>
#include <vector>

namespace cholesky_count {

// Adjacency of C + C^T without the diagonal from a compressed-column pattern (any row order,
// repeats allowed): one list per node, every neighbour once.
template <typename Index>
std::vector<std::vector<std::uint64_t>> symmetric_adjacency(std::uint64_t n,
                                                            const std::vector<Index>& col_ptr,
                                                            const std::vector<Index>& row_idx) {
    std::vector<std::vector<std::uint64_t>> adj(n);
    std::vector<std::uint64_t> seen(n, UINT64_MAX);
    for (std::uint64_t j = 0; j < n; ++j) {
        for (auto p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
            const auto i = static_cast<std::uint64_t>(row_idx[static_cast<std::size_t>(p)]);
            if (i != j) {
                adj[i].push_back(j);
                adj[j].push_back(i);
            }
        }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        std::vector<std::uint64_t> unique;
        for (const std::uint64_t j : adj[i]) {
            if (seen[j] != i) {
                seen[j] = i;
                unique.push_back(j);
            }
        }
        adj[i] = std::move(unique);
    }
    return adj;
}

// nnz(L), diagonal included, for the order perm (perm[k] = node placed at position k).
inline std::uint64_t factor_nonzeros(const std::vector<std::vector<std::uint64_t>>& adj,
                                     const std::vector<std::uint64_t>& perm) {
    const std::uint64_t n = adj.size();
    constexpr std::uint64_t none = UINT64_MAX;
    std::vector<std::uint64_t> position(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        position[perm[k]] = k;
    }
    // Elimination tree with path-compressed ancestors.
    std::vector<std::uint64_t> parent(n, none);
    std::vector<std::uint64_t> ancestor(n, none);
    for (std::uint64_t k = 0; k < n; ++k) {
        for (const std::uint64_t nb : adj[perm[k]]) {
            std::uint64_t i = position[nb];
            while (i < k) {
                const std::uint64_t up = ancestor[i];
                ancestor[i] = k;
                if (up == none) {
                    parent[i] = k;
                    break;
                }
                i = up;
            }
        }
    }
    // Row counts: walk up from every lower neighbour until a node already marked for row k.
    std::vector<std::uint64_t> mark(n, none);
    std::uint64_t count = n;
    for (std::uint64_t k = 0; k < n; ++k) {
        mark[k] = k;
        for (const std::uint64_t nb : adj[perm[k]]) {
            for (std::uint64_t i = position[nb]; i < k && mark[i] != k; i = parent[i]) {
                mark[i] = k;
                ++count;
            }
        }
    }
    return count;
}

} // namespace cholesky_count
