// Symbolic analysis of the native sparse LU: the row order, the column order and the diagonal
// blocks with which one matrix structure is factored, refactored and solved. Done once per
// structure; only the pattern is read.
//
// Two steps:
//   1. the block upper triangular form of the whole pattern (btf/btf.hpp);
//   2. inside every diagonal block of four or more columns, the approximate minimum degree
//      order of that block's pattern (amd/amd.hpp), applied to the block's rows and columns
//      alike. Blocks of one, two or three columns keep their block-triangular order.
//
// Worked example: two uncoupled tridiagonal 4 x 4 groups (rows and columns 0-3 and 4-7) are two
// blocks already in block-triangular order; the minimum degree order of a tridiagonal block of
// four is [3, 2, 0, 1], so
//   row_order = col_order = [3, 2, 0, 1, 7, 6, 4, 5], block_bounds = [0, 4, 8].
// An extra entry (row 0, column 4) lies above the blocks and changes nothing; an extra entry
// (row 4, column 0) instead makes the second group's block complete first:
//   row_order = col_order = [7, 6, 4, 5, 3, 2, 0, 1].
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fluxweave::klu_native {

// The ordering of one matrix structure. Every stored entry of input column col_order[p] lies in
// an input row whose position (its index in row_order) belongs to p's block or an earlier one:
// the permuted matrix is block upper triangular, and the entries above the diagonal blocks form
// its off-diagonal part. A position whose diagonal entry is structurally zero is not marked; such
// positions exist only for a structurally singular pattern, whose factorisation then fails.
struct Symbolic {
    // row_order[k]: the input row placed at position k (a permutation of 0..n-1).
    std::vector<std::uint64_t> row_order;
    // col_order[k]: the input column placed at position k (a permutation of 0..n-1, never
    // flipped).
    std::vector<std::uint64_t> col_order;
    // Block b covers positions block_bounds[b] to block_bounds[b+1]-1: first entry 0, last n,
    // strictly increasing. These are exactly the blocks of the block triangular form.
    std::vector<std::uint64_t> block_bounds;

    friend bool operator==(const Symbolic&, const Symbolic&) = default;
};

// The analysis of the n x n pattern whose column j holds the rows row_idx[col_ptr[j]] ..
// row_idx[col_ptr[j+1]-1], none repeated within a column; any stored order is accepted and
// decides the tie-breaks of the block triangular form. n = 0 gives empty orders and
// block_bounds = [0] without reading the lists. There is no absent result.
//
// Throws InternalFault (index out of range) when col_ptr has fewer than n+1 entries, a pointer
// lies beyond the end of row_idx or decreases, or a row index is not below n; and the fault
// "block C is always valid by construction" when a row is repeated within a column of a block of
// four or more columns.
Symbolic analyze(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                 std::span<const std::uint64_t> row_idx);

} // namespace fluxweave::klu_native
