// The adjacency lists of C + C^T without its diagonal, the graph that the minimum degree
// ordering eliminates.
//
// Every pair {i, j}, i != j, with C(i,j) or C(j,i) stored occurs exactly once in i's list and
// once in j's. The order inside each list matters to the elimination's tie-breaks; it is the
// order of appending in the two passes below, with one cursor per column:
//   1. for each column k in turn, for each row j < k of column k (stored order): append the
//      pair {k, j}, then walk column j from its cursor, appending {i, j} for every row i < k,
//      stepping over a row equal to k and stopping there or at a row above k; the cursor of
//      column j stays where that walk stopped. The walk of column k stops after its diagonal
//      or at its first row above k, and column k's cursor is left there.
//   2. for each column j in turn, every entry left from its cursor on, with row i, appends
//      the pair {i, j}.
// With rows strictly increasing in every column, the upper triangle, the lower triangle and
// the full pattern of a symmetric C give identical lists: each node's lower neighbours in
// ascending order, then its higher neighbours in ascending order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fluxweave::klu_native::amd {

// n lists stored back to back: list i is nodes[starts[i]] .. nodes[starts[i+1]-1].
struct SymmetricLists {
    std::vector<std::uint64_t> starts; // n+1 entries, starts[0] = 0
    std::vector<std::uint64_t> nodes;  // starts[n] entries

    std::uint64_t length(std::uint64_t i) const { return starts[i + 1] - starts[i]; }
    std::span<const std::uint64_t> list(std::uint64_t i) const {
        return std::span<const std::uint64_t>(nodes).subspan(starts[i], length(i));
    }
};

// Requires the input amd_order accepts: col_ptr of n+1 nondecreasing pointers from 0 within
// row_idx, and rows below n, strictly increasing inside every column.
SymmetricLists build_symmetric_lists(std::uint64_t n, std::span<const std::int64_t> col_ptr,
                                     std::span<const std::int64_t> row_idx);

} // namespace fluxweave::klu_native::amd
