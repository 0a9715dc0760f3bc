// Maximum transversal of a square pattern: Duff's depth-first augmenting-path search with a
// cheap assignment (I. S. Duff, "On algorithms for obtaining a maximum transversal", ACM TOMS 7,
// 1981), without recursion and without a work limit.
#pragma once

#include <cstdint>
#include <span>

namespace fluxweave::klu_native::btf {

// Matches as many columns of the n x n pattern to distinct rows as possible, every match being
// a stored entry. On return match[i] is the column matched to row i, or -1 when row i has none;
// the result is the number of matched columns (the structural rank).
//
// Columns are taken in ascending order, each stage searching for an augmenting path from its
// column. A column's first visit in a stage makes the cheap assignment: its entries are scanned
// in stored order from a per-column cursor that never moves back, and the first unmatched row
// ends the path. Otherwise the rows of the column (all matched) are followed, in stored order,
// to their columns not yet visited in this stage. With a full diagonal and ascending rows in
// every column this matches every row j to column j.
//
// Precondition (checked by btf_order, not here): col_ptr has n+1 nondecreasing entries, the
// last within row_idx, every stored row is below n, and match holds n entries.
std::uint64_t maxtrans(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                       std::span<const std::uint64_t> row_idx, std::span<std::int64_t> match);

} // namespace fluxweave::klu_native::btf
