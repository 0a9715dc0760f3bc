// The numeric factorisation of the native solver: the LU of every diagonal block of the
// analysed matrix with threshold partial pivoting, and the entries above the diagonal blocks
// kept apart. The pivot order chosen here is kept by every later refactorisation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "fluxweave/klu_native/analyze.hpp"
#include "fluxweave/klu_native/numeric.hpp"

namespace fluxweave::klu_native {

// The factors of the n x n matrix (col_ptr, row_idx, values) in the orders of `symbolic`, with
// pivot tolerance tol. col_ptr: n + 1 pointers; row_idx: the rows of each column ascending,
// each at most once; values: one per stored entry. Absent when some column of a diagonal
// block has no candidate row or an exactly zero pivot (the first such column decides); NaN and
// infinities flow into the factors. Internal fault: an index or length outside the structure,
// a symbolic of another structure, an entry below its diagonal block.
std::optional<Numeric> factor(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                              std::span<const std::uint64_t> row_idx, double tol,
                              std::span<const double> values, const Symbolic& symbolic);

// Internal fault unless (col_ptr, row_idx) is a structure of order n with value_count >= its
// entry count and symbolic holds two permutations of n and block bounds from 0 to n. The checks
// behind factor and refactor.
void check_structure(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                     std::span<const std::uint64_t> row_idx, std::uint64_t value_count,
                     const Symbolic& symbolic);

} // namespace fluxweave::klu_native
