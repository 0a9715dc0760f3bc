// The per-block kernels of the native solver: the left-looking LU of Gilbert and Peierls with
// threshold partial pivoting (`factor_block`, pivot choice `lpivot`), and the refactorisation
// of a block with its kept pivot order (`refactor_block_in_place`).
//
// Factorisation of column k (Gilbert & Peierls, "Sparse partial pivoting in time proportional
// to arithmetic operations", 1988): the nonzero pattern of the solution of L x = A(:, k) is the
// set of rows reachable from the column's rows in the graph of the L columns computed so far;
// a depth-first search finds it in topological order, a sparse triangular solve in that order
// computes the values, and the pivot is chosen among the reached rows not yet pivotal. The
// search skips the tails of L columns made redundant by symmetric pruning (Eisenstat & Liu,
// "Exploiting structural symmetry in unsymmetric sparse symbolic factorization", 1992): once a
// step's U column holds j and L(:, j) holds that step's pivot row, the rows of L(:, j) that
// were not pivotal then are reachable through the later step as well.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fluxweave/klu_native/numeric.hpp"

namespace fluxweave::klu_native {

// A block's columns in compressed form: column k is entries[ptr[k] .. ptr[k + 1]), in the
// order of the matrix's compressed column (ascending input row).
struct BlockColumns {
    std::span<const std::uint64_t> ptr; // nk + 1
    std::span<const ColumnEntry> entries;
};

// The entries above one block, per column, decoded to input rows: column k's entries are
// rows/values[ends[k - 1] .. ends[k]) (ends[-1] taken as 0), in column order.
struct OffLists {
    std::vector<std::uint64_t> rows;
    std::vector<double> values;
    std::vector<std::uint64_t> ends;
};

// Working arrays of factor_block, sized for the largest block and reused from block to block.
struct FactorWork {
    std::vector<double> x;               // dense work vector, all zero between columns
    std::vector<std::int64_t> mark;      // step at which a row was last reached
    std::vector<std::int64_t> prune_len; // scanned prefix of L(:, step), -1 while unpruned
    std::vector<std::uint64_t> stack;    // search path upwards, finished rows downwards from nk
    std::vector<std::uint64_t> scan_pos; // per path level: where its L column scan stands
    std::vector<std::int64_t> row_step;  // pivot step of a row, or -s - 2 while step s prefers it
    std::vector<std::uint64_t> candidates;
    std::vector<double> candidate_values;

    explicit FactorWork(std::uint64_t size = 0);
};

// The pivot choice among c >= 1 candidates (rows, values, in candidate-list order): the index
// of the chosen candidate. The preferred row `diag` wins whenever its magnitude is at least
// tol times the largest magnitude (the last candidate tested first when it is the preferred
// row); otherwise the largest magnitude wins, the earliest among equals; the last candidate
// wins on magnitude only when strictly larger than every other, or when no other candidate
// has a magnitude other than NaN.
std::uint64_t lpivot(std::span<const std::uint64_t> rows, std::span<const double> values,
                     std::uint64_t diag, double tol);

// LU of one diagonal block of nk columns with threshold partial pivoting. Fills `off` (cleared
// first) with the entries above the block. Absent when a column has no candidate row inside
// the block or its pivot is exactly zero; NaN and infinite pivots are accepted. `work` must
// hold at least nk entries in every array. Index faults: an entry index >= nk.
std::optional<BlockFactor> factor_block(std::uint64_t nk, const BlockColumns& columns, double tol,
                                        FactorWork& work, OffLists& off);

// The same with working arrays of its own.
std::optional<BlockFactor> factor_block(std::uint64_t nk, const BlockColumns& columns, double tol,
                                        OffLists& off);

// Recomputes the values of `factor` (patterns, pivot rows and entry orders kept) for new block
// columns whose in-block indices are block-local pivot positions. Appends the entries above
// the block, decoded to input rows, to `off` (cleared first). work: nk zeros on entry, nk
// zeros on return, also on failure. False at the first exactly zero pivot (either sign); every
// other pivot is accepted.
bool refactor_block_in_place(std::uint64_t nk, BlockFactor& factor, std::span<double> work,
                             const BlockColumns& columns, OffLists& off);

// Internal fault unless factor has the shape of a block of order nk made by factor_block and
// work holds at least nk entries.
void check_refactor_shape(std::uint64_t nk, const BlockFactor& factor, std::uint64_t work_size);

namespace detail {

// The steps of refactor_block_in_place after the checks: scatter(k) stores column k's in-block
// values at their pivot positions in w (and deals with the entries above the block). Every
// index comes from a factor whose shape was checked, so nothing here is checked again.
template <typename Scatter>
bool refactor_steps(std::uint64_t nk, BlockFactor& factor, double* const w, Scatter&& scatter) {
    const std::uint64_t* const l_ptr = factor.l_ptr.data();
    const LocalIndex* const l_pos = factor.l_pos.data();
    double* const l_val = factor.l_val.data();
    const std::uint64_t* const u_ptr = factor.u_ptr.data();
    const LocalIndex* const u_pos = factor.u_pos.data();
    double* const u_val = factor.u_val.data();
    double* const u_diag = factor.u_diag.data();
    for (std::uint64_t k = 0; k < nk; ++k) {
        scatter(k);
        for (std::uint64_t e = u_ptr[k]; e < u_ptr[k + 1]; ++e) {
            const std::uint64_t j = u_pos[e];
            const double u = w[j];
            w[j] = 0.0;
            u_val[e] = u;
            for (std::uint64_t q = l_ptr[j]; q < l_ptr[j + 1]; ++q) {
                w[l_pos[q]] = w[l_pos[q]] - l_val[q] * u;
            }
        }
        const double pivot = w[k];
        w[k] = 0.0;
        if (pivot == 0.0) {
            for (std::uint64_t q = l_ptr[k]; q < l_ptr[k + 1]; ++q) {
                w[l_pos[q]] = 0.0;
            }
            return false;
        }
        u_diag[k] = pivot;
        for (std::uint64_t q = l_ptr[k]; q < l_ptr[k + 1]; ++q) {
            l_val[q] = w[l_pos[q]] / pivot;
            w[l_pos[q]] = 0.0;
        }
    }
    return true;
}

} // namespace detail

} // namespace fluxweave::klu_native
