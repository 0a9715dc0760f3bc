// The COLAMD column ordering every sparse LU of the system uses (the complex initial guess, the
// scalar Jacobian, the block analysis), with the columns that stand out from the pattern set
// aside as dense and ordered last.
//
// Why: a node of k branches (one source node that hundreds of feeders leave from and loop back
// to) has a row and a column of k + 1 entries. Eliminated while most of its neighbours remain,
// it couples them all to one another: L and U take about k^2 / 2 entries each and every
// factorisation k^3 / 3 operations (k = 2,000 at 50,000 buses: 2 million entries and 2.7 10^9
// operations per factorisation). COLAMD reaches such a column early unless it is set aside as
// dense; ordered last, after its neighbours, it adds at most one row and one column of n entries
// to the factors. A column set aside is not ordered at all, though: it is eliminated after the
// others in the order it has in the matrix. So only a column that stands out is set aside, one
// above both 0.5 sqrt(n) entries and 10 times the pattern's mean c = nnz / n_col entries per
// column, and any column above half the order.
//
// Why that is safe on both shapes:
// - A hub of thousands of branches on a grid of buses of a few branches (c is about 3 on a
//   radial grid; one node of k branches raises it by only 2k / n) passes both terms and is set
//   aside. A pattern of c n entries has at most 2 c sqrt(n) columns above 0.5 sqrt(n) entries,
//   so the columns set aside meet in a corner of at most 4 c^2 n entries; a column that stays
//   and has more than 0.5 sqrt(n) entries has at most 10 c, and eliminated first among its
//   neighbours it couples them, at most (10 c / 2) times its own entries, 5 c^2 n over all such
//   columns. The fill the order allows stays linear in n (a factorisation whose row pivoting
//   leaves the diagonal may still fill more).
// - A uniform mesh whose typical bus has many branches (20 to 36: columns of 21 to 37 entries,
//   more than 0.5 sqrt(n) on meshes of up to a few thousand buses) has no column of 10 times
//   its mean: the typical column stays in the ordering, and COLAMD orders the mesh as if there
//   were no dense columns. A limit that ignored the mean would set most of the mesh aside and
//   leave it to be eliminated in the matrix's order, with no fill-reducing order at all.
// On small patterns a floor of 16 entries keeps ordinary columns in the ordering, while a column
// of more than half the order (the centre of a small star, whatever the mean) stays dense. So a
// column is dense above
//   min(floor(n_row / 2), max(16, floor(0.5 sqrt(min(n_row, n_col))), floor(10 nnz / n_col)))
// entries. Where a node has up to s rows and columns (the scalar Jacobian: a bus's angle and
// magnitude, s = 2), the rule applies to the nodes: a column is dense above s times the limit
// of the node pattern, n_row / s rows and n_col / s columns holding nnz / s^2 entries, whose
// mean term is floor(10 nnz / (s n_col)). A bus of b branches has a Y-bus column of b + 1
// entries and Jacobian columns of about s (b + 1) among columns of about s times the Y-bus's
// mean, so the orderings of the same network agree on which buses are hubs.
//
// The hub's row stays in the ordering (a row is dense only above half the columns, the library's
// reading). Through it COLAMD sees the hub's neighbours as coupled, as they are once partial
// pivoting picks the hub's row as a pivot row, and it places them late, just before the hub.
// Measured, setting that row aside as well makes the scalar Jacobian's factorisation (partial
// pivoting) some 15 % slower on a radial grid of 10,000 buses whose source node has 100 feeders,
// 20 % to twice as slow on meshed grids with a hub of thousands of branches, and gains nothing
// in the other factorisations.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/OrderingMethods>

#include "fluxweave/fault.hpp"

namespace fluxweave::sparse {

// The largest entry count of a column that still takes part in the ordering of an n_row x n_col
// pattern of nnz entries, for nodes of node_size rows and columns each. n_row, n_col, nnz >= 0,
// node_size >= 1.
std::int64_t dense_col_limit(std::int64_t n_row, std::int64_t n_col, std::int64_t nnz,
                             std::int64_t node_size);

// The library's knobs with the dense-column knob set so that its COLAMD, which turns it into
// the entry count int(knob * n_row) clamped to [0, n_row], arrives at exactly dense_col_limit.
// The knob is set half an entry above the limit, so that no rounding of the product can move it
// across an integer. The dense-row knob and aggressive absorption keep the library's defaults.
void colamd_knobs(int n_row, int n_col, int nnz, int node_size,
                  double (&knobs)[Eigen::internal::Colamd::NKnobs]);

// The COLAMD column order of the n_row x n_col compressed-column pattern (col_start: n_col + 1
// ascending offsets from 0, row_index: the row of each entry, each below n_row): order[k] is the
// column placed at step k, every column exactly once; node_size as for dense_col_limit. Reads
// the pattern only. Throws
// std::bad_alloc when the ordering's workspace cannot be had, InternalFault ("colamd scratch
// allocation") when it would not fit the library's int index (callers check colamd_fits first)
// and InternalFault ("colamd ordering should always succeed on a valid sparsity pattern") when
// the pattern is not a valid one.
std::vector<int> colamd_order(int n_row, int n_col, std::span<const int> col_start,
                              std::span<const int> row_index, int node_size = 1);

// The ordering as the library's LU takes it (its OrderingType): the column permutation of a
// compressed column-major matrix, perm.indices()[c] = the step at which column c is eliminated;
// NodeSize rows and columns per node. Throws what colamd_order throws.
template <typename StorageIndex, int NodeSize = 1> class ColamdOrdering {
public:
    using PermutationType = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, StorageIndex>;

    template <typename MatrixType> void operator()(const MatrixType& mat, PermutationType& perm) {
        static_assert(!MatrixType::IsRowMajor, "the ordering reads compressed columns");
        check(mat.isCompressed(), "colamd ordering should always succeed on a valid sparsity "
                                  "pattern");
        const int n_row = static_cast<int>(mat.rows());
        const int n_col = static_cast<int>(mat.cols());
        // colamd_order copies what it orders in place: the matrix's own arrays serve as they are.
        static_assert(std::is_same_v<typename MatrixType::StorageIndex, int>,
                      "the library's COLAMD orders int indices");
        const std::span<const int> col_start(mat.outerIndexPtr(),
                                             static_cast<std::size_t>(n_col) + 1);
        const std::span<const int> row_index(mat.innerIndexPtr(),
                                             static_cast<std::size_t>(col_start.back()));
        const std::vector<int> order = colamd_order(n_row, n_col, col_start, row_index, NodeSize);
        perm.resize(n_col);
        for (int k = 0; k < n_col; ++k) {
            perm.indices()(order[static_cast<std::size_t>(k)]) = static_cast<StorageIndex>(k);
        }
    }
};

} // namespace fluxweave::sparse
