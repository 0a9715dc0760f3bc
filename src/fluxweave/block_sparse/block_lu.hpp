// The numeric half of the block LU: a left-looking factorisation without pivoting of P A P^T,
// with the analysis of BlockSymbolic, and the solve with its factors.
//
// P A P^T = L U, with (P A P^T)(k, m) = A(perm[k], perm[m]). L has identity diagonal blocks
// (not stored); each stored block of L's column k is already multiplied on the right by the
// inverse of the pivot block D_k. U's column k holds its blocks in the order of the analysis's
// u_pattern(k), the pivot block (k, D_k) last.
//
// Storage: l_ptr and l_rows (and u_ptr, u_rows) are the analysis's lists, copied; l_blocks and
// u_blocks hold one block per slot of l_rows and u_rows. Column k of L is the slots
// l_ptr[k] .. l_ptr[k+1] - 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fluxweave/block_sparse/block.hpp"
#include "fluxweave/block_sparse/block_matrix.hpp"
#include "fluxweave/block_sparse/block_symbolic.hpp"

namespace fluxweave::block_sparse {

// The work array of a factorisation and its stamps, kept by a caller that refactors
// repeatedly so that nothing is allocated once it has grown to the order. The stamps are reset
// at the start of each factorisation; within one, they alone decide which work blocks are
// valid (the work array is never cleared).
struct RefactorWork {
    std::vector<std::uint64_t> pos;
    std::vector<Block> work;
    std::vector<std::uint64_t> stamp;
};

struct BlockLu {
    std::vector<std::uint64_t> perm;
    std::vector<std::uint64_t> l_ptr;
    std::vector<std::uint64_t> l_rows;
    std::vector<Block> l_blocks;
    std::vector<std::uint64_t> u_ptr;
    std::vector<std::uint64_t> u_rows;
    std::vector<Block> u_blocks;
    std::uint64_t n = 0;

    // Factors the blocks of adjacency's column lists with the analysis. Absent at the first
    // pivot block whose determinant is infinite, NaN or below 1e-300 in magnitude (a pivot no
    // entry and no update reached is the zero block and fails the same way); that test is the
    // only singularity check. Requires the adjacency to have the block pattern the analysis was
    // made from. Throws InternalFault for an adjacency of another order or malformed lists.
    static std::optional<BlockLu> refactor(const BlockSymbolic& symbolic,
                                           const BlockAdjacency& adjacency);

    // refactor into lu's storage, reusing the capacity of lu and work: true when it factored,
    // false where refactor gives absent (lu then holds nothing meaningful).
    static bool refactor_into(const BlockSymbolic& symbolic, const BlockAdjacency& adjacency,
                              BlockLu& lu, RefactorWork& work);

    // x with A x = rhs, both indexed by block index; rhs holds at least n pairs (only the
    // first n are read). Makes no test of the result: NaN or infinite values pass through.
    // Throws InternalFault ("factorize() always records the diagonal entry for column j",
    // "diagonal was already validated non-singular during factorize()") for factors that
    // refactor cannot have made, and for an rhs shorter than n.
    static std::vector<Pair> solve(const BlockLu& lu, std::span<const Pair> rhs);

    // solve into x (resized to n), with y as working storage: no allocation once both have
    // grown to n.
    static void solve_into(const BlockLu& lu, std::span<const Pair> rhs, std::vector<Pair>& x,
                           std::vector<Pair>& y);
};

} // namespace fluxweave::block_sparse
