/*
 * Refactorises a Numeric with new values while keeping its structure and pivot order.
 * RefactorScratch::plan sorts each stored entry into an in-block list (source index, block-local
 * pivot position, per-position pointers) or an above-the-block list. It checks the counts against
 * the Numeric. compose can then redirect the source indices into another value array.
 * refactor_planned needs a finished plan: it gathers values through these lists and replays every
 * block with detail::refactor_steps. It commits the above-block values only when all blocks
 * succeed. refactor plans and refactors in one call.
 */
#include "fluxweave/klu_native/refactor.hpp"

#include <utility>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/factor.hpp"
#include "fluxweave/klu_native/kernel.hpp"

namespace fluxweave::klu_native {

// n zeros is the state refactor_steps needs on entry and leaves on return.
RefactorScratch RefactorScratch::create(std::uint64_t n) {
    RefactorScratch scratch;
    scratch.work.assign(n, 0.0);
    return scratch;
}

void RefactorScratch::plan(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                           std::span<const std::uint64_t> row_idx, const Symbolic& symbolic,
                           const Numeric& numeric) {
    // Checked first so that col_ptr[n] can serve as the entry count given to check_structure.
    check(col_ptr.size() > n, "index out of range: structure of another order");
    check_structure(n, col_ptr, row_idx, col_ptr[n], symbolic);
    const std::vector<std::uint64_t>& bounds = symbolic.block_bounds;
    check(work.size() == n && numeric.pivot_inverse.size() == n &&
              numeric.off_ptr.size() == n + 1 &&
              numeric.block_factors.size() + 1 == bounds.size() &&
              numeric.off_rows.size() == numeric.off_ptr[n] &&
              numeric.off_values.size() == numeric.off_ptr[n],
          "index out of range: factors of another structure");
    // Cleared before rebuilding, so a plan stopped partway by a check is still refused by compose
    // and refactor_planned.
    planned = false;
    in_ptr.assign(1, 0);
    in_src.clear();
    in_dst.clear();
    off_src.clear();
    for (std::uint64_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::uint64_t k1 = bounds[b];
        const std::uint64_t k2 = bounds[b + 1];
        check(numeric.block_factors[b].size() == k2 - k1,
              "index out of range: factors of another structure");
        for (std::uint64_t p = k1; p < k2; ++p) {
            const std::uint64_t c = symbolic.col_order[p];
            for (std::uint64_t e = col_ptr[c]; e < col_ptr[c + 1]; ++e) {
                // pivot_inverse gives the row's global pivot position, so the plan follows the
                // pivot order the factors hold.
                const std::uint64_t q = numeric.pivot_inverse[row_idx[e]];
                check(q < k2, "index out of range: entry below its diagonal block");
                // Rows of earlier blocks are off-diagonal; in-block rows keep q - k1, the
                // block-local pivot position refactor_steps expects.
                if (q < k1) {
                    off_src.push_back(e);
                } else {
                    in_src.push_back(e);
                    in_dst.push_back(static_cast<LocalIndex>(q - k1));
                }
            }
            // One pointer per position, so in_ptr ends with n + 1 entries.
            in_ptr.push_back(in_src.size());
            // Entries come in position order and ascending row, matching Numeric's off part, so
            // the running count must equal off_ptr[p + 1].
            check(off_src.size() == numeric.off_ptr[p + 1],
                  "index out of range: factors of another structure");
        }
    }
    off_values.assign(off_src.size(), 0.0);
    in_values.assign(in_src.size(), 0.0);
    source_count = col_ptr[n];
    planned = true;
}

void RefactorScratch::compose(std::span<const std::uint64_t> map, std::uint64_t count) {
    // Each source index e becomes map[e]: with map[3] = 8, an entry that read values[3] reads
    // values[8]. A second call composes the maps.
    check(planned && map.size() >= source_count, "index out of range: value map");
    for (std::uint64_t& e : in_src) {
        e = map[e];
        check_index(e, count, "index out of range: value map");
    }
    for (std::uint64_t& e : off_src) {
        e = map[e];
        check_index(e, count, "index out of range: value map");
    }
    source_count = count;
}

bool refactor(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
              std::span<const std::uint64_t> row_idx, std::span<const double> values,
              const Symbolic& symbolic, Numeric& numeric, RefactorScratch& scratch) {
    check(col_ptr.size() > n && col_ptr[n] <= values.size(),
          "index out of range: fewer values than stored entries");
    // The scratch is work space of order n, bound to no factor: the plan is made for the
    // structure and pivot order at hand. Its lists keep their room, so a repeated call on one
    // factor allocates nothing.
    scratch.plan(n, col_ptr, row_idx, symbolic, numeric);
    return refactor_planned(values, symbolic, numeric, scratch);
}

bool refactor_planned(std::span<const double> values, const Symbolic& symbolic, Numeric& numeric,
                      RefactorScratch& scratch) {
    // values may be longer than source_count; only the planned indices are read.
    check(scratch.planned && values.size() >= scratch.source_count,
          "index out of range: fewer values than stored entries");
    const std::vector<std::uint64_t>& bounds = symbolic.block_bounds;
    check(numeric.block_factors.size() + 1 == bounds.size() &&
              scratch.in_ptr.size() == bounds.back() + 1,
          "index out of range: factors of another structure");
    const double* const v = values.data();
    double* const w = scratch.work.data();
    const LocalIndex* const in_dst = scratch.in_dst.data();
    // Gather the in-block values in the order the steps consume them, in one pass whose loads
    // are independent of each other, so the elimination below reads them as a stream.
    const std::uint64_t in_count = scratch.in_src.size();
    double* const in_val = scratch.in_values.data();
    for (std::uint64_t e = 0; e < in_count; ++e) {
        in_val[e] = v[scratch.in_src[e]];
    }

    for (std::uint64_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::uint64_t k1 = bounds[b];
        const std::uint64_t nk = bounds[b + 1] - k1;
        BlockFactor& f = numeric.block_factors[b];
        check_refactor_shape(nk, f, scratch.work.size());
        // Offsetting by k1 lets the scatter index in_ptr by block-local step k.
        const std::uint64_t* const in_ptr = scratch.in_ptr.data() + k1;
        const bool ok = detail::refactor_steps(nk, f, w, [&](std::uint64_t k) {
            for (std::uint64_t e = in_ptr[k]; e < in_ptr[k + 1]; ++e) {
                w[in_dst[e]] = in_val[e];
            }
        });
        // The blocks before b, and the steps of b before the zero pivot, already hold new values,
        // while off_values keeps the old ones.
        if (!ok) {
            return false;
        }
    }
    // The entries above the blocks: their rows and order are fixed by the structure and the
    // pivot order, so only their values are new. They take effect on success alone.
    const std::uint64_t off_count = scratch.off_src.size();
    for (std::uint64_t q = 0; q < off_count; ++q) {
        scratch.off_values[q] = v[scratch.off_src[q]];
    }
    // The swap hands the old values to the scratch as next call's buffer; both have off_ptr[n]
    // entries.
    std::swap(numeric.off_values, scratch.off_values);
    return true;
}

} // namespace fluxweave::klu_native
