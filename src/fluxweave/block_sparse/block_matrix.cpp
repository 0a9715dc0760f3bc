// Finishing a block entry list into its adjacency in linear time: two stable counting sorts
// (by column, then by row) put the entries in (row, column) order with the entries of one
// position in their given order; one walk sums each run into the row lists; one counting pass
// over the row lists, rows ascending, makes the column lists ascending by row.
#include "fluxweave/block_sparse/block_matrix.hpp"

#include <utility>

#include "fluxweave/fault.hpp"

namespace fluxweave::block_sparse {

namespace {

constexpr const char* index_fault = "index out of range: block index not below the block count";

bool strictly_ascending(std::span<const BlockEntry> entries) {
    for (std::size_t e = 1; e < entries.size(); ++e) {
        const BlockEntry& a = entries[e - 1];
        const BlockEntry& b = entries[e];
        if (a.row > b.row || (a.row == b.row && a.col >= b.col)) {
            return false;
        }
    }
    return true;
}

// One stable counting sort pass: out[...] = in[...] reordered by key(in[s]) ascending.
template <typename Key>
void counting_pass(std::span<const std::uint64_t> in, std::vector<std::uint64_t>& out,
                   std::vector<std::uint64_t>& cursor, std::uint64_t n, Key key) {
    cursor.assign(n + 1, 0);
    for (const std::uint64_t e : in) {
        ++cursor[key(e) + 1];
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        cursor[k + 1] += cursor[k];
    }
    out.resize(in.size());
    for (const std::uint64_t e : in) {
        out[cursor[key(e)]++] = e;
    }
}

} // namespace

void BlockMatrix::finish_into(const BlockMatrix& matrix, BlockAdjacency& out,
                              FinishScratch& scratch) {
    const std::uint64_t n = matrix.n;
    const std::span<const BlockEntry> entries(matrix.entries);
    for (const BlockEntry& e : entries) {
        check_index(e.row, n, index_fault);
        check_index(e.col, n, index_fault);
    }

    // The sorted order, as entry numbers; absent (identity) when the entries are already in it.
    const bool sorted = strictly_ascending(entries);
    if (!sorted) {
        std::vector<std::uint64_t>& identity = scratch.order;
        identity.resize(entries.size());
        for (std::size_t e = 0; e < entries.size(); ++e) {
            identity[e] = e;
        }
        counting_pass(identity, scratch.by_col, scratch.cursor, n,
                      [&](std::uint64_t e) { return entries[e].col; });
        counting_pass(scratch.by_col, scratch.order, scratch.cursor, n,
                      [&](std::uint64_t e) { return entries[e].row; });
    }

    out.n = n;
    out.row_ptr.assign(n + 1, 0);
    out.row_cols.clear();
    out.row_blocks.clear();
    for (std::size_t s = 0; s < entries.size(); ++s) {
        const BlockEntry& e = entries[sorted ? s : scratch.order[s]];
        if (!out.row_cols.empty() && out.row_ptr[e.row + 1] != 0 && out.row_cols.back() == e.col) {
            // Same position as the run before (same row: its count is non-zero and rows come
            // ascending, so the last slot belongs to this row).
            add_to(out.row_blocks.back(), e.block);
        } else {
            out.row_cols.push_back(e.col);
            out.row_blocks.push_back(e.block);
            ++out.row_ptr[e.row + 1];
        }
    }
    for (std::uint64_t r = 0; r < n; ++r) {
        out.row_ptr[r + 1] += out.row_ptr[r];
    }

    const std::size_t nnz = out.row_cols.size();
    out.col_ptr.assign(n + 1, 0);
    for (const std::uint64_t c : out.row_cols) {
        ++out.col_ptr[c + 1];
    }
    for (std::uint64_t c = 0; c < n; ++c) {
        out.col_ptr[c + 1] += out.col_ptr[c];
    }
    scratch.cursor.assign(out.col_ptr.begin(), out.col_ptr.end() - 1);
    out.col_rows.resize(nnz);
    out.col_blocks.resize(nnz);
    for (std::uint64_t r = 0; r < n; ++r) {
        for (std::uint64_t s = out.row_ptr[r]; s < out.row_ptr[r + 1]; ++s) {
            const std::uint64_t slot = scratch.cursor[out.row_cols[s]]++;
            out.col_rows[slot] = r;
            out.col_blocks[slot] = out.row_blocks[s];
        }
    }
}

BlockAdjacency BlockMatrix::finish(BlockMatrix&& matrix) {
    const BlockMatrix consumed = std::move(matrix);
    BlockAdjacency out;
    FinishScratch scratch;
    finish_into(consumed, out, scratch);
    return out;
}

void BlockAdjacency::check_shape() const {
    constexpr const char* shape_fault = "index out of range: block adjacency lists do not match n";
    const auto check_lists = [&](const std::vector<std::uint64_t>& ptr,
                                 const std::vector<std::uint64_t>& idx,
                                 const std::vector<Block>& blocks) {
        check(ptr.size() == n + 1 && ptr[0] == 0 && ptr[n] == idx.size() &&
                  blocks.size() == idx.size(),
              shape_fault);
        for (std::uint64_t k = 0; k < n; ++k) {
            check(ptr[k] <= ptr[k + 1], shape_fault);
        }
        for (const std::uint64_t i : idx) {
            check_index(i, n, index_fault);
        }
    };
    check_lists(row_ptr, row_cols, row_blocks);
    check_lists(col_ptr, col_rows, col_blocks);
}

} // namespace fluxweave::block_sparse
