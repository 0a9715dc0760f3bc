// Strongly connected components of the graph of a column-permuted square pattern: Tarjan's
// algorithm (R. Tarjan, "Depth-first search and linear graph algorithms", SIAM J. Comput. 1,
// 1972), with explicit stacks in place of recursion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fluxweave::klu_native::btf {

struct Components {
    // The nodes block after block, ascending inside each block.
    std::vector<std::uint64_t> row_order;
    // Block b covers positions block_bounds[b] to block_bounds[b+1]-1.
    std::vector<std::uint64_t> block_bounds;
};

// Node j stands for row j together with its assigned column unflip(assignment[j]); every stored
// entry (i, c) of that column, in stored order, is an edge j -> i. Roots are taken in ascending
// node order, edges in stored order, and blocks are numbered in the order their components
// complete, so an edge j -> i never leads to a later block than j's: the permutation is block
// upper triangular.
//
// Rewrites assignment in place into the column order: on return assignment[k] is the (still
// possibly flipped) assignment of the node placed at position k.
//
// Precondition (checked by btf_order, not here): as for maxtrans, and assignment holds n entries
// whose unflipped values form a permutation of 0..n-1.
Components strongcomp(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                      std::span<const std::uint64_t> row_idx, std::span<std::int64_t> assignment);

namespace detail {

// strongcomp with 64-bit working storage whatever the size of the pattern. strongcomp itself
// takes 32-bit storage below 2^31 nodes and 2^32 entries; this lets the tests reach the wide
// storage, which only far larger patterns would otherwise use.
Components strongcomp_wide(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                           std::span<const std::uint64_t> row_idx,
                           std::span<std::int64_t> assignment);

} // namespace detail

} // namespace fluxweave::klu_native::btf
