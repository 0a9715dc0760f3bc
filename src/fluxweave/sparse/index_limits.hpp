// The sparse library's 32-bit index limits, checked before the library sees a matrix: its own
// checks are assertions (gone in a release build), and the workspace length of its COLAMD
// ordering is computed in 32-bit arithmetic that would overflow without notice.
#pragma once

#include <cstdint>
#include <limits>

#include <Eigen/OrderingMethods>

namespace fluxweave::sparse {

// The largest order, entry count or workspace length the library's int indices can hold.
inline constexpr std::uint64_t max_index =
    static_cast<std::uint64_t>(std::numeric_limits<int>::max());

// Whether the library's COLAMD can order an n x n pattern of nnz stored entries: besides n and
// nnz, its workspace of 2 nnz + nnz / 5 row indices, one column record per column and one row
// record per row (each plus one), and n more must fit an int.
inline bool colamd_fits(std::uint64_t n, std::uint64_t nnz) {
    if (n > max_index || nnz > max_index) {
        return false;
    }
    namespace colamd = Eigen::internal::Colamd;
    const std::uint64_t col_records = (n + 1) * sizeof(colamd::ColStructure<int>) / sizeof(int);
    const std::uint64_t row_records = (n + 1) * sizeof(colamd::RowStructure<int>) / sizeof(int);
    return 2 * nnz + col_records + row_records + n + nnz / 5 <= max_index;
}

} // namespace fluxweave::sparse
