// Refactorisation of the native solver's factors for new values on the same structure, with
// every pivot, pattern and entry order of the first factorisation kept. Only an exactly zero
// pivot fails it; no tolerance, growth or condition test is applied.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fluxweave/klu_native/analyze.hpp"
#include "fluxweave/klu_native/numeric.hpp"

namespace fluxweave::klu_native {

// The reusable work space of refactor. Besides the dense work vector it holds the scatter plan
// of a structure: for every position, where each stored entry of its column goes (the
// block-local pivot position of its row, or its slot in the off-diagonal part). The plan is
// what the per-call list of encoded block columns would hold, minus the values; it depends on
// the structure and the kept pivot order only. `refactor` makes it anew on every call, so a
// scratch of order n serves any factor of that order; an owner that keeps one structure and one
// Numeric together for their whole life (KluNativeSystem) plans once and calls
// `refactor_planned`.
struct RefactorScratch {
    std::vector<double> work; // n zeros between calls, also after a failure

    std::vector<std::uint64_t> in_ptr;  // n + 1: position p's in-block entries
    std::vector<std::uint64_t> in_src;  // index of the entry's value
    std::vector<LocalIndex> in_dst;     // block-local pivot position of its row
    std::vector<std::uint64_t> off_src; // per off-diagonal slot: index of its value
    std::vector<double> in_values;      // the in-block values of the call in progress
    std::vector<double> off_values;     // the off-diagonal values of the call in progress
    std::uint64_t source_count = 0;     // every value index is below this
    bool planned = false;

    static RefactorScratch create(std::uint64_t n);

    // Makes the plan for (col_ptr, row_idx) under symbolic and the pivot order of numeric,
    // value indices being stored-entry indices. Internal fault for inconsistent inputs.
    void plan(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
              std::span<const std::uint64_t> row_idx, const Symbolic& symbolic,
              const Numeric& numeric);

    // Reads every value through `map`: value index e becomes map[e], and source_count becomes
    // `count`. Lets an owner whose packed value of entry e is a single value of its own list
    // (map[e]) refactor from that list directly. Internal fault for a map index not below
    // count or a map shorter than the plan's sources.
    void compose(std::span<const std::uint64_t> map, std::uint64_t count);
};

// Recomputes the values of numeric for the matrix (col_ptr, row_idx, values), the structure
// numeric was factored from. True when every pivot is non-zero; false at the first exactly
// zero pivot, the work vector left zero and the off-diagonal part that of the last success.
// The next call recomputes everything, so a failure leaves no trace in later results.
bool refactor(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
              std::span<const std::uint64_t> row_idx, std::span<const double> values,
              const Symbolic& symbolic, Numeric& numeric, RefactorScratch& scratch);

// refactor with the plan already made for this very numeric (its structure and pivot order):
// values indexed as the plan says (at least source_count of them).
bool refactor_planned(std::span<const double> values, const Symbolic& symbolic, Numeric& numeric,
                      RefactorScratch& scratch);

} // namespace fluxweave::klu_native
