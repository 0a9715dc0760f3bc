// The COLAMD column ordering every sparse LU of the system uses (the complex initial guess, the
// scalar Jacobian, the block analysis), with rows and columns of more than about 0.5 sqrt(n)
// entries set aside as dense.
//
// Why: a node of k branches (one source node that hundreds of feeders leave from and loop back
// to) has a row and a column of k + 1 entries. COLAMD orders columns by their degree in the
// pattern of A^T A, where the hub's row makes all k neighbours adjacent to one another; while
// that row takes part, the elimination couples the neighbours in one block, and L and U take
// about k^2 / 2 entries each and every factorisation k^3 / 3 operations (k = 2,000 at 50,000
// buses: 2 million entries and 3 10^9 operations per factorisation). Set aside, the hub's row is
// kept out of the degree computations and its column is ordered last; it then adds at most one
// row and one column of n entries to the factors.
//
// Which rows are dense: a fraction of n (above n / 2 entries) never sets a hub aside, since k
// is far below n / 2 on any grid. Above 0.5 sqrt(n) entries does, and since a pattern of c n
// entries has at most 2 c sqrt(n) rows or columns above that, what is set aside meets in a
// corner of at most 4 c^2 n entries: the factors stay linear in n. On small patterns a floor of
// 16 entries keeps ordinary rows in the ordering, while a row of more than half the order (the
// centre of a small star) stays dense as well. So a row is dense above
//   min(n_col / 2, max(16, floor(0.5 sqrt(n_col)))) entries,
// a column above
//   min(n_row / 2, max(16, floor(0.5 sqrt(min(n_row, n_col))))) entries
// (integer halves rounded down). From 32 rows and columns on the square-root term decides.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/OrderingMethods>

#include "fluxweave/fault.hpp"

namespace fluxweave::sparse {

// The largest entry count of a row (dense_row_limit) or column (dense_col_limit) that still
// takes part in the ordering. n_row, n_col >= 0.
std::int64_t dense_row_limit(std::int64_t n_row, std::int64_t n_col);
std::int64_t dense_col_limit(std::int64_t n_row, std::int64_t n_col);

// Fills the library's knobs so that its COLAMD, which turns a threshold knob into the entry
// count int(knob * n) (n_col for rows, n_row for columns, each clamped to [0, n]), arrives at
// exactly the limits above. The knob is set half an entry above the limit, so that no rounding
// of the product can move it across an integer. Aggressive absorption stays on.
void colamd_knobs(int n_row, int n_col, double (&knobs)[Eigen::internal::Colamd::NKnobs]);

// The COLAMD column order of the n_row x n_col compressed-column pattern (col_start: n_col + 1
// ascending offsets from 0, row_index: the row of each entry, each below n_row): order[k] is the
// column placed at step k, every column exactly once. Reads the pattern only. Throws
// std::bad_alloc when the ordering's workspace cannot be had, InternalFault ("colamd scratch
// allocation") when it would not fit the library's int index (callers check colamd_fits first)
// and InternalFault ("colamd ordering should always succeed on a valid sparsity pattern") when
// the pattern is not a valid one.
std::vector<int> colamd_order(int n_row, int n_col, std::span<const int> col_start,
                              std::span<const int> row_index);

// The ordering as the library's LU takes it (its OrderingType): the column permutation of a
// compressed column-major matrix, perm.indices()[c] = the step at which column c is eliminated.
// Throws what colamd_order throws.
template <typename StorageIndex> class ColamdOrdering {
public:
    using PermutationType = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, StorageIndex>;

    template <typename MatrixType> void operator()(const MatrixType& mat, PermutationType& perm) {
        static_assert(!MatrixType::IsRowMajor, "the ordering reads compressed columns");
        check(mat.isCompressed(), "colamd ordering should always succeed on a valid sparsity "
                                  "pattern");
        const int n_row = static_cast<int>(mat.rows());
        const int n_col = static_cast<int>(mat.cols());
        const auto* outer = mat.outerIndexPtr();
        const auto* inner = mat.innerIndexPtr();
        std::vector<int> col_start(outer, outer + n_col + 1);
        std::vector<int> row_index(inner, inner + col_start.back());
        const std::vector<int> order = colamd_order(n_row, n_col, col_start, row_index);
        perm.resize(n_col);
        for (int k = 0; k < n_col; ++k) {
            perm.indices()(order[static_cast<std::size_t>(k)]) = static_cast<StorageIndex>(k);
        }
    }
};

} // namespace fluxweave::sparse
