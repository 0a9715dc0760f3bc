// The scalar sparse backend: the Newton Jacobian as a plain real sparse matrix, its structure
// analysed once (COLAMD column ordering with hubs ordered last, colamd_ordering.hpp; column
// elimination tree), its values factored anew with partial pivoting on every call.
//
// Storage: `pattern` is the n x n compressed-column structure of the distinct (row, column)
// positions of the triplets given to create, rows ascending within each column; its value
// array is the one place values are assembled into. `value_order` maps a values list given in
// triplet order onto those slots in one pass: it lists every triplet position in slot order
// (column, then row, then triplet position), and an entry flagged `repeat` names the same
// (row, column) as the entry before it. Example, n = 2, triplets (1,0) (0,0) (1,0) (0,1):
//
//   slots:        (0,0)   (1,0)        (0,1)
//   value_order:  {1,-}   {0,-} {2,r}  {3,-}
//   assembled:    v1      v0 + v2      v3
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include "fluxweave/sparse/colamd_ordering.hpp"
#include "fluxweave/sparse/triplet.hpp"

namespace fluxweave::sparse {

struct ValueOrderEntry {
    std::uint64_t position = 0; // the triplet's place in the list given to create
    bool repeat = false;        // same (row, column) as the entry listed before it
};

struct ValueOrder {
    std::vector<ValueOrderEntry> entries; // one per triplet, in slot order
    std::uint64_t total = 0;              // number of triplets
    std::uint64_t unique = 0;             // number of distinct positions (slots)
};

class RealSparseSystem {
public:
    using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

    // The library's LU, able to say whether its last factorize completed. info() cannot: a
    // factorize whose workspace cannot be reserved returns without setting it, so on a kept
    // solver it still shows the previous call's Success (and on a new one it is unset). The
    // completion flag is set on every path out of factorize. Its ordering judges hubs per bus (two
    // unknowns, angle and magnitude, at most), as the initial guess and the block analysis do.
    class Lu : public Eigen::SparseLU<Matrix, ColamdOrdering<int, 2>> {
    public:
        bool factorized() const { return this->m_factorizationIsOk; }
    };

    // The backend's `new`: reads only the rows and columns of the triplets. Absent when an index
    // is not below n, when n, the triplet count or the ordering's workspace does not fit the
    // library's 32-bit index (an index range overflow of the symbolic analysis), or when
    // memory fails.
    static std::optional<RealSparseSystem> create(std::uint64_t n,
                                                  std::span<const RealTriplet> triplets);

    // The solution x of J x = rhs[0..n), J holding `values` (triplet order of create, repeated
    // positions added) at the system's positions. Absent when the factorisation fails
    // (including an exactly zero pivot) or any entry of x is infinite or NaN. Throws
    // InternalFault when values.size() is not the triplet count or rhs holds fewer than n.
    std::optional<std::vector<double>> factor_and_solve_values(std::span<const double> values,
                                                               std::span<const double> rhs);

    // factor_and_solve_values writing into x (resized to n) instead of a new list, so that a
    // caller that keeps x allocates nothing of its own per call. False means absent; x then
    // holds nothing meaningful.
    bool factor_and_solve_values_into(std::span<const double> values, std::span<const double> rhs,
                                      std::vector<double>& x);

    // The last step of a factor-and-solve: x = the solution of J x = rhs[0..n) with the
    // factorisation lu of J, false when an entry of x is infinite or NaN (the guard against a
    // numerically singular J whose zero pivot the factorisation need not report).
    static bool solve_values(const Lu& lu, std::uint64_t n, std::span<const double> rhs,
                             std::vector<double>& x);

    std::uint64_t order() const { return n_; }
    const Matrix& pattern() const { return pattern_; }
    const ValueOrder& value_order() const { return value_order_; }

    // Numeric factorisations made by this system since create (failed ones included). Lets a
    // caller observe that a cached system is reused rather than rebuilt.
    std::uint64_t factorizations() const { return factorizations_; }

    // The entries of L in the last successful factorisation (0 before one): lets a caller see
    // how much the column order fills.
    std::uint64_t lower_entries() const {
        return lu_ && lu_->factorized() ? static_cast<std::uint64_t>(lu_->nnzL()) : 0;
    }

private:
    RealSparseSystem() = default;

    // The slots' value array is overwritten in full by every call, so nothing of one call's
    // values reaches the next; the structure and the analysis are never changed after create.
    Matrix pattern_;
    ValueOrder value_order_;
    // Holds the symbolic analysis (column order and elimination tree) and, between the
    // factorisation and the solve of one call, that call's factors. Every factorisation
    // rebuilds the factors and the row pivots from the values alone. Held by pointer because
    // the library's solver is neither copyable nor movable.
    std::unique_ptr<Lu> lu_;
    std::uint64_t n_ = 0;
    std::uint64_t factorizations_ = 0;
};

} // namespace fluxweave::sparse
