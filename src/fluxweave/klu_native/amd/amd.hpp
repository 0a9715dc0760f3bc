// Approximate minimum degree ordering (Amestoy, Davis & Duff, "An approximate minimum degree
// ordering algorithm", SIAM J. Matrix Anal. Appl. 17(4), 1996; and the 2004 ACM TOMS algorithm
// paper), with dense-row factor 10 and aggressive absorption.
//
// The ordering looks at the pattern of C + C^T without its diagonal and gives one symmetric
// permutation, meant for the rows and the columns of C alike. Only the pattern and the stored
// order of the rows are read; every tie-break is fixed, so equal input gives equal output.
//
// The work is split in three steps, one file each:
//   aat        build_symmetric_lists: the adjacency lists of C + C^T, in a fixed order;
//   core       amd_2: quotient-graph elimination with approximate external degrees, element
//              absorption, mass elimination and supervariable detection;
//   postorder  postorder: the assembly tree walked with the largest child last.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fluxweave::klu_native::amd {

// Fill-reducing permutation of the square pattern C of order n in compressed-column form:
// column j holds the rows row_idx[col_ptr[j]] .. row_idx[col_ptr[j+1]-1], strictly increasing.
// Entry k of the result is the node placed at position k. Pure function.
//
// Absent (refused) when col_ptr is empty or does not start at 0, when col_ptr[n] is negative,
// when a pointer decreases, or when a row is negative, not below n, or not strictly greater
// than the row before it in its column (unsorted and repeated rows are refused, never
// repaired). Diagonal entries are allowed and ignored. n = 0 gives the empty permutation.
//
// Throws InternalFault (index out of range) when col_ptr holds n or fewer entries, or when a
// pointer lies beyond the end of row_idx.
std::optional<std::vector<std::uint64_t>> amd_order(std::uint64_t n,
                                                    std::span<const std::int64_t> col_ptr,
                                                    std::span<const std::int64_t> row_idx);

} // namespace fluxweave::klu_native::amd
