// Thin layer over Eigen's sparse module. What the rest of the system relies on:
//  - build: every distinct position stored once with the sum of its values, an entry whose sum
//    is zero kept (setFromTriplets sums duplicates and prunes nothing); an index not below n is
//    refused here, before Eigen sees it, because Eigen only asserts on it.
//  - solve_complex: COLAMD column ordering with hubs ordered last (colamd_ordering.hpp; symbolic
//    phase), LU with partial pivoting by rows
//    (numeric phase), one in-place solve; any reported failure or any non-finite part of the
//    solution is an absent result. The finiteness test is the guard against a zero pivot that
//    the factorisation did not report. A pattern whose COLAMD workspace overflows an int is
//    refused as an index range overflow.
#include "fluxweave/sparse/sparse_matrix.hpp"

#include <cmath>
#include <new>

#include <Eigen/SparseLU>

#include "fluxweave/fault.hpp"
#include "fluxweave/sparse/colamd_ordering.hpp"
#include "fluxweave/sparse/index_limits.hpp"

namespace fluxweave::sparse {

namespace {

using Csc = Eigen::SparseMatrix<Complex, Eigen::ColMajor, int>;

// The compressed-column matrix of the triplets, or absent when an index is not below n, the
// order or the entry count does not fit Eigen's 32-bit indices, or memory fails.
std::optional<Csc> compress(std::uint64_t n, std::span<const ComplexTriplet> triplets) {
    if (n > max_index || triplets.size() > max_index) {
        return std::nullopt;
    }
    for (const ComplexTriplet& t : triplets) {
        if (t.row >= n || t.col >= n) {
            return std::nullopt;
        }
    }
    try {
        std::vector<Eigen::Triplet<Complex, int>> eigen_triplets;
        eigen_triplets.reserve(triplets.size());
        for (const ComplexTriplet& t : triplets) {
            eigen_triplets.emplace_back(static_cast<int>(t.row), static_cast<int>(t.col), t.value);
        }
        const int order = static_cast<int>(n);
        Csc csc(order, order);
        csc.setFromTriplets(eigen_triplets.begin(), eigen_triplets.end());
        csc.makeCompressed();
        return csc;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<SparseMatrix> SparseMatrix::build(std::uint64_t n,
                                                std::span<const ComplexTriplet> triplets) {
    std::optional<Csc> csc = compress(n, triplets);
    if (!csc) {
        return std::nullopt;
    }
    SparseMatrix matrix;
    matrix.n = n;
    matrix.csc = std::move(*csc);
    return matrix;
}

std::vector<Complex> SparseMatrix::mul_vec(std::span<const Complex> x) const {
    std::vector<Complex> y(static_cast<std::size_t>(n));
    mul_vec_into(x, y);
    return y;
}

void SparseMatrix::mul_vec_into(std::span<const Complex> x, std::span<Complex> y) const {
    check(x.size() >= n && y.size() >= n, "index out of range: vector shorter than the matrix");
    check(static_cast<std::uint64_t>(csc.rows()) == n &&
              static_cast<std::uint64_t>(csc.cols()) == n,
          "index out of range: matrix storage does not match its order");
    const auto order = static_cast<Eigen::Index>(n);
    const Eigen::Map<const Eigen::VectorXcd> xv(x.data(), order);
    Eigen::Map<Eigen::VectorXcd> yv(y.data(), order);
    yv.noalias() = csc * xv;
}

std::optional<std::vector<Complex>> solve_complex(std::uint64_t n,
                                                  std::span<const ComplexTriplet> triplets,
                                                  std::span<const Complex> rhs) {
    check(rhs.size() >= n, "index out of range: right-hand side shorter than the matrix");
    std::optional<Csc> a = compress(n, triplets);
    if (!a) {
        return std::nullopt;
    }
    if (n == 0) {
        return std::vector<Complex>{};
    }
    // A pattern too large for the ordering's int workspace is an index range overflow.
    if (!colamd_fits(n, static_cast<std::uint64_t>(a->nonZeros()))) {
        return std::nullopt;
    }
    try {
        Eigen::SparseLU<Csc, ColamdOrdering<int>> lu;
        lu.analyzePattern(*a);
        lu.factorize(*a);
        // A workspace that cannot be reserved is reported through the error text alone (the
        // status is left unset on that path), so the text is tested first.
        if (!lu.lastErrorMessage().empty() || lu.info() != Eigen::Success) {
            return std::nullopt;
        }
        const auto order = static_cast<Eigen::Index>(n);
        Eigen::VectorXcd b(order);
        for (Eigen::Index i = 0; i < order; ++i) {
            b[i] = rhs[static_cast<std::size_t>(i)];
        }
        const Eigen::VectorXcd x = lu.solve(b);
        std::vector<Complex> out(static_cast<std::size_t>(n));
        for (Eigen::Index i = 0; i < order; ++i) {
            const Complex v = x[i];
            if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) {
                return std::nullopt;
            }
            out[static_cast<std::size_t>(i)] = v;
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace fluxweave::sparse
