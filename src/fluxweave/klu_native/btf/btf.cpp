// btf_order: bounds checks once at the boundary, then the transversal, the completion of the
// assignment for structurally singular patterns, and the components.
#include "fluxweave/klu_native/btf/btf.hpp"

#include <utility>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/btf/maxtrans.hpp"
#include "fluxweave/klu_native/btf/strongcomp.hpp"
#include "fluxweave/klu_native/flip.hpp"

namespace fluxweave::klu_native::btf {

namespace {

// Every read that maxtrans and strongcomp make unchecked lies inside what this proves: n+1
// pointers, each within row_idx and none below its predecessor, so that the stored entries are
// exactly row_idx[col_ptr[0]] .. row_idx[col_ptr[n]-1], and every one of them below n.
void check_pattern(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                   std::span<const std::uint64_t> row_idx) {
    check(col_ptr.size() > n, "index out of range: fewer than n + 1 column pointers");
    check(col_ptr[0] <= row_idx.size(),
          "index out of range: column pointer beyond the end of the row indices");
    for (std::uint64_t j = 0; j < n; ++j) {
        // Decreasing pointers are outside the contract; refusing them keeps every column's
        // range inside row_idx.
        check(col_ptr[j + 1] >= col_ptr[j], "index out of range: column pointers decrease");
        check(col_ptr[j + 1] <= row_idx.size(),
              "index out of range: column pointer beyond the end of the row indices");
    }
    for (std::uint64_t p = col_ptr[0]; p < col_ptr[n]; ++p) {
        check(row_idx[p] < n, "index out of range: row index not below n");
    }
}

} // namespace

BtfForm btf_order(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                  std::span<const std::uint64_t> row_idx) {
    check_pattern(n, col_ptr, row_idx);

    // The assignment: per row its matched column, then (for unmatched rows) a flipped one.
    std::vector<std::int64_t> assignment(n);
    const std::uint64_t matched = maxtrans(n, col_ptr, row_idx, assignment);

    if (matched < n) {
        // The k-th unmatched row, in ascending order, takes the k-th smallest unmatched column,
        // flipped to mark its structurally zero diagonal entry.
        std::vector<bool> used(n, false);
        for (std::uint64_t i = 0; i < n; ++i) {
            if (assignment[i] >= 0) {
                used[static_cast<std::uint64_t>(assignment[i])] = true;
            }
        }
        std::uint64_t next_free = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (assignment[i] == -1) {
                // As many columns are unmatched as rows, so one is always left.
                while (used[next_free]) {
                    ++next_free;
                }
                assignment[i] = flip(static_cast<std::int64_t>(next_free));
                ++next_free;
            }
        }
    }

    Components comps = strongcomp(n, col_ptr, row_idx, assignment);
    BtfForm form;
    form.row_order = std::move(comps.row_order);
    form.col_order = std::move(assignment);
    form.block_bounds = std::move(comps.block_bounds);
    form.matched_count = matched;
    return form;
}

} // namespace fluxweave::klu_native::btf
