// Block upper triangular form of a square sparse pattern: a row order and a column order under
// which every stored entry lies inside a diagonal block or above it, so that each diagonal block
// can be ordered and factored on its own. Only the pattern is read, never values.
//
// Two published graph algorithms are chained, without tuning parameters:
//   1. a maximum transversal (Duff's augmenting-path depth-first search with a cheap assignment
//      and no work limit, see maxtrans.hpp), which gives as many rows as possible a column with
//      a structurally nonzero diagonal entry; unmatched rows then take the unmatched columns;
//   2. Tarjan's strongly connected components of the graph of the column-permuted matrix (see
//      strongcomp.hpp), which give the symmetric permutation to block upper triangular form.
// Both searches use explicit stacks, so long paths and deep components cannot exhaust the call
// stack.
//
// Worked example (n = 3, column 0 rows {0, 1}, column 1 rows {1, 2}, column 2 empty): rows 0
// and 1 match columns 0 and 1, row 2 is left with column 2 (flipped: -4); the components are
// {2}, {1}, {0} in that order of completion, so
//   row_order = [2, 1, 0], col_order = [-4, 1, 0], block_bounds = [0, 1, 2, 3],
//   matched_count = 2,
// and the permuted matrix is upper triangular with a structurally zero entry at position 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fluxweave::klu_native::btf {

// The form found for one pattern. A stored entry (r, c) moves to position (k, l) where
// row_order[k] = r and unflip(col_order[l]) = c; every such entry lies in or above its diagonal
// block: block(k) <= block(l).
struct BtfForm {
    // row_order[k]: the input row placed at position k.
    std::vector<std::uint64_t> row_order;
    // col_order[k]: the input column placed at position k, flipped (-c-2) exactly when the row
    // at position k got no matching entry, i.e. when the diagonal entry at k is structurally
    // zero.
    std::vector<std::int64_t> col_order;
    // Block b covers positions block_bounds[b] to block_bounds[b+1]-1: first entry 0, last n,
    // strictly increasing.
    std::vector<std::uint64_t> block_bounds;
    // Columns matched by the transversal: the structural rank, n when the pattern is
    // structurally nonsingular. Equals the number of non-flipped entries of col_order.
    std::uint64_t matched_count = 0;

    friend bool operator==(const BtfForm&, const BtfForm&) = default;
};

// The block triangular form of the n x n pattern whose column j holds the rows
// row_idx[col_ptr[j]] .. row_idx[col_ptr[j+1]-1], in any order (repeats are harmless); the
// stored order of each column decides the tie-breaks. Pure: working lists of size n are
// allocated and released inside.
//
// Throws InternalFault (index out of range) when col_ptr has fewer than n+1 entries, when a
// pointer lies beyond the end of row_idx or is smaller than the one before it, or when a row
// index is not below n; nothing is read out of range in any of these cases.
BtfForm btf_order(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                  std::span<const std::uint64_t> row_idx);

} // namespace fluxweave::klu_native::btf
