// Complex sparse matrices in compressed-column form and the one-shot complex solve.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/SparseCore>

namespace fluxweave::sparse {

using Complex = std::complex<double>;

// (row, column, value), indices from 0.
struct ComplexTriplet {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    Complex value;
};

// An n x n complex matrix, repeated triplet positions summed, zero sums kept.
struct SparseMatrix {
    std::uint64_t n = 0;
    Eigen::SparseMatrix<Complex, Eigen::ColMajor, int> csc;

    // Absent when an index is not below n, n does not fit the 32-bit index type, or memory
    // fails. The triplets are only read.
    static std::optional<SparseMatrix> build(std::uint64_t n,
                                             std::span<const ComplexTriplet> triplets);

    // y = A x over the first n entries of x (x must hold at least n).
    std::vector<Complex> mul_vec(std::span<const Complex> x) const;

    // mul_vec without allocation, for the Newton loop: y[0..n) = A x[0..n). x and y must each
    // hold at least n entries and must not overlap; entries of y from n on are left alone.
    void mul_vec_into(std::span<const Complex> x, std::span<Complex> y) const;
};

// x with A x = rhs for the n x n matrix of the triplets (repeated positions added); absent when
// the matrix is refused, the factorisation fails or any part of x is not finite.
std::optional<std::vector<Complex>> solve_complex(std::uint64_t n,
                                                  std::span<const ComplexTriplet> triplets,
                                                  std::span<const Complex> rhs);

} // namespace fluxweave::sparse
