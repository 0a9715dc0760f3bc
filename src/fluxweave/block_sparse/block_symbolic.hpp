// The structural half of the block LU, done once per cache lifetime: a fill-reducing order of
// the blocks (COLAMD with hubs ordered last, sparse/colamd_ordering.hpp, applied symmetrically) and
// the block patterns of L and U by symbolic elimination.
//
// Numbering: a block index names a block row or column as the engine numbers them; a step
// index names a row or column of P A P^T, which is also the elimination step that handles it.
// perm maps step to block index; pos, its inverse, block to step index (pos[perm[k]] = k).
//
// Storage, for n = 3, perm = [2, 0, 1] and an arrow whose centre is eliminated first:
//   l_ptr = [0, 2, 3, 3]   l_rows = [1, 2, 2]        column 0 of L: rows 1, 2; column 1: row 2
//   u_ptr = [0, 1, 3, 6]   u_rows = [0, 0, 1, 0, 1, 2]
// Column k of L is l_rows[l_ptr[k] .. l_ptr[k+1]), the rows greater than k, ascending; column k
// of U is u_rows[u_ptr[k] .. u_ptr[k+1]), the rows up to k, ascending, k itself last when
// present.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fluxweave/block_sparse/block_matrix.hpp"

namespace fluxweave::block_sparse {

struct BlockSymbolic {
    std::vector<std::uint64_t> perm; // perm[k]: the block eliminated at step k
    std::vector<std::uint64_t> l_ptr;
    std::vector<std::uint64_t> l_rows;
    std::vector<std::uint64_t> u_ptr;
    std::vector<std::uint64_t> u_rows;
    std::uint64_t n = 0;

    std::span<const std::uint64_t> l_pattern(std::uint64_t k) const {
        return {l_rows.data() + l_ptr[k], l_rows.data() + l_ptr[k + 1]};
    }
    std::span<const std::uint64_t> u_pattern(std::uint64_t k) const {
        return {u_rows.data() + u_ptr[k], u_rows.data() + u_ptr[k + 1]};
    }

    // Orders the blocks with BlockAdjacency::colamd_order and eliminates symbolically: the row
    // set of step k is the pattern of block perm[k]; column k of U holds, above the diagonal,
    // the indices reached from the row set's indices below k through the graph in which j
    // leads to every index of column j of L below k, and column k of the factors holds the row
    // set together with the whole of column j of L for every reached j. Set and reach marks are
    // stamps (no clearing between steps).
    //
    // Structurally unsymmetric patterns: the factorisation scatters block columns while the
    // elimination is defined on block rows, so a block of a column outside the analysed row
    // pattern would silently drop out of the factors. The pattern analysed is therefore that of
    // A + A^T: the row set of step k is the union of row list and column list of block perm[k]
    // (and COLAMD orders the same union). For a structurally symmetric adjacency, the only kind
    // the engine makes, the union is the row pattern itself and nothing changes; any other
    // pattern is factored exactly, with the fill of its symmetrised pattern.
    //
    // Always gives an analysis; its only failures are internal faults (a malformed adjacency,
    // or the ordering's three fixed texts).
    static BlockSymbolic analyze(const BlockAdjacency& adjacency);

    // The symbolic elimination of analyze with a given order in place of COLAMD's (analyze is
    // eliminate(adjacency, adjacency.colamd_order())). Throws InternalFault unless perm names
    // every block index below n exactly once.
    static BlockSymbolic eliminate(const BlockAdjacency& adjacency,
                                   std::vector<std::uint64_t> perm);
};

} // namespace fluxweave::block_sparse
