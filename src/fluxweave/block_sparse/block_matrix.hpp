// A sparse matrix of 2x2 blocks: the entry list the Newton iteration fills, and the adjacency
// (per-row and per-column lists with repeated positions added) that the analysis and the
// factorisation read.
//
// Storage of the adjacency, for n = 3 and blocks at (0,0), (0,2), (1,1), (2,0), (2,2):
//   row_ptr  = [0, 2, 3, 5]      row_cols = [0, 2, 1, 0, 2]    row_blocks parallel to row_cols
//   col_ptr  = [0, 2, 3, 5]      col_rows = [0, 2, 1, 0, 2]    col_blocks parallel to col_rows
// Row list r is the slots row_ptr[r] .. row_ptr[r+1] - 1, ascending by column; column list c
// the slots col_ptr[c] .. col_ptr[c+1] - 1, ascending by row. Both carry the same summed blocks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fluxweave/block_sparse/block.hpp"

namespace fluxweave::block_sparse {

struct BlockEntry {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    Block block{};
};

struct BlockAdjacency {
    std::vector<std::uint64_t> row_ptr; // n + 1
    std::vector<std::uint64_t> row_cols;
    std::vector<Block> row_blocks;
    std::vector<std::uint64_t> col_ptr; // n + 1
    std::vector<std::uint64_t> col_rows;
    std::vector<Block> col_blocks;
    std::uint64_t n = 0;

    // The columns of row list r and the rows of column list c (r, c below n; unchecked).
    std::span<const std::uint64_t> row_columns(std::uint64_t r) const {
        return {row_cols.data() + row_ptr[r], row_cols.data() + row_ptr[r + 1]};
    }
    std::span<const std::uint64_t> col_rows_of(std::uint64_t c) const {
        return {col_rows.data() + col_ptr[c], col_rows.data() + col_ptr[c + 1]};
    }

    // Throws InternalFault ("index out of range: ...") unless the lists describe an n x n
    // adjacency: pointer arrays of n + 1 ascending offsets within the index and block arrays,
    // every index below n. Everything that reads an adjacency made elsewhere checks this once.
    void check_shape() const;

    // The COLAMD column order of the block pattern (sparse::colamd_order: a block column that
    // stands out from the pattern, a hub, is set aside and ordered last, so that eliminating it
    // early cannot couple all its neighbours), to be applied symmetrically to block rows and
    // columns: order[k] is the block placed at step k. The pattern ordered is that of the rows
    // together with that of the columns (see BlockSymbolic::analyze); for a structurally symmetric
    // adjacency it is the row pattern itself. Throws InternalFault with the library's three
    // fixed texts when the pattern, the scratch or the ordering cannot be had.
    std::vector<std::uint64_t> colamd_order() const;
};

// Working storage of BlockMatrix::finish_into, kept by a caller that finishes repeatedly so
// that nothing is allocated once it has grown to the matrix's size. Its contents mean nothing
// between calls.
struct FinishScratch {
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> by_col;
    std::vector<std::uint64_t> cursor;
};

struct BlockMatrix {
    std::vector<BlockEntry> entries; // any order; a position may occur several times
    std::uint64_t n = 0;

    // The adjacency of the entries: sorted by (row, column), every run of one position summed
    // element by element in the sorted order (entries of one position keep their given order),
    // per-row lists ascending by column and per-column lists ascending by row. A block whose
    // values are zero is still a stored position. Throws InternalFault on a row or column index
    // not below n.
    static BlockAdjacency finish(BlockMatrix&& matrix);

    // finish without consuming the matrix, into out's storage, reusing out's and scratch's
    // capacity. Entries already strictly ascending by (row, column) (as the Newton iteration
    // makes them) skip the sort, which would leave them as they are.
    static void finish_into(const BlockMatrix& matrix, BlockAdjacency& out, FinishScratch& scratch);
};

} // namespace fluxweave::block_sparse
