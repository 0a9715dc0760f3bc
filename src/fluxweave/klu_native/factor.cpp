/*
 * Factors a matrix numerically, one diagonal block at a time, under a given symbolic analysis.
 * check_structure first checks the pattern and the orders, so the later loops index without
 * checks. Each block's columns are then gathered, with the rows above the block kept apart, and
 * passed to factor_block; its off-diagonal entries and pivot rows are appended to one Numeric. If
 * any block fails to factor, the whole result is absent. Off-diagonal rows are stored as input
 * rows and renumbered into pivot positions only once every block's pivots are known.
 */
#include "fluxweave/klu_native/factor.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/kernel.hpp"

namespace fluxweave::klu_native {

void check_structure(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                     std::span<const std::uint64_t> row_idx, std::uint64_t value_count,
                     const Symbolic& symbolic) {
    check(n <= max_order, "index out of range: matrix order");
    check(col_ptr.size() > n && symbolic.row_order.size() == n && symbolic.col_order.size() == n &&
              symbolic.block_bounds.size() >= 1 && symbolic.block_bounds.front() == 0 &&
              symbolic.block_bounds.back() == n,
          "index out of range: structure and analysis of another order");
    check(col_ptr[n] <= row_idx.size() && col_ptr[n] <= value_count,
          "index out of range: column pointer beyond the entries");
    for (std::uint64_t c = 0; c < n; ++c) {
        check(col_ptr[c] <= col_ptr[c + 1], "index out of range: decreasing column pointers");
    }
    for (std::uint64_t b = 0; b + 1 < symbolic.block_bounds.size(); ++b) {
        check(symbolic.block_bounds[b] < symbolic.block_bounds[b + 1],
              "index out of range: empty or decreasing block bounds");
    }
    // Both orders must be permutations of 0..n-1: a value of n or more, or a repeat, faults.
    std::vector<bool> seen_row(n, false);
    std::vector<bool> seen_col(n, false);
    for (std::uint64_t p = 0; p < n; ++p) {
        const std::uint64_t r = symbolic.row_order[p];
        const std::uint64_t c = symbolic.col_order[p];
        check(r < n && !seen_row[r] && c < n && !seen_col[c],
              "index out of range: orders are not permutations");
        seen_row[r] = true;
        seen_col[c] = true;
    }
    // The columns cover exactly col_ptr[0] up to col_ptr[n], because the pointers were shown not
    // to decrease, so only these entries need their rows checked.
    for (std::uint64_t e = col_ptr[0]; e < col_ptr[n]; ++e) {
        check_index(row_idx[e], n, "index out of range: row not below the order");
    }
}

std::optional<Numeric> factor(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                              std::span<const std::uint64_t> row_idx, double tol,
                              std::span<const double> values, const Symbolic& symbolic) {
    check_structure(n, col_ptr, row_idx, values.size(), symbolic);
    const std::vector<std::uint64_t>& bounds = symbolic.block_bounds;

    // The inverse of row_order: the position of each input row.
    std::vector<std::uint64_t> position_of(n);
    for (std::uint64_t p = 0; p < n; ++p) {
        position_of[symbolic.row_order[p]] = p;
    }

    Numeric numeric;
    numeric.pivot_order.resize(n);
    numeric.pivot_inverse.resize(n);
    numeric.off_ptr.assign(n + 1, 0);
    numeric.block_factors.reserve(bounds.size() - 1);

    std::uint64_t largest = 0;
    for (std::uint64_t b = 0; b + 1 < bounds.size(); ++b) {
        largest = std::max(largest, bounds[b + 1] - bounds[b]);
    }
    // One workspace, sized for the largest block, is reused by every block.
    FactorWork work(largest);
    std::vector<std::uint64_t> block_ptr;
    std::vector<ColumnEntry> block_entries;
    OffLists off;

    for (std::uint64_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::uint64_t k1 = bounds[b];
        const std::uint64_t k2 = bounds[b + 1];
        const std::uint64_t nk = k2 - k1;
        block_ptr.assign(1, 0);
        block_entries.clear();
        for (std::uint64_t k = 0; k < nk; ++k) {
            const std::uint64_t c = symbolic.col_order[k1 + k];
            for (std::uint64_t e = col_ptr[c]; e < col_ptr[c + 1]; ++e) {
                // For example, with k1 = 2 and k2 = 4, a row at position 3 becomes local row 1. A
                // row at position 0 lies above the block and is stored by its input row through
                // encode_above. A position of k2 or more faults.
                const std::uint64_t r = row_idx[e];
                const std::uint64_t p = position_of[r];
                check(p < k2, "index out of range: entry below its diagonal block");
                block_entries.push_back(
                    {p < k1 ? encode_above(r) : static_cast<std::int64_t>(p - k1), values[e]});
            }
            block_ptr.push_back(block_entries.size());
        }
        std::optional<BlockFactor> f =
            factor_block(nk, BlockColumns{block_ptr, block_entries}, tol, work, off);
        // A single block that fails discards the factors of all blocks.
        if (!f) {
            return std::nullopt;
        }
        for (std::uint64_t k = 0; k < nk; ++k) {
            // off.ends[k] is where local column k ends within this block's lists. Adding the count
            // already stored makes the pointer global; off_ptr[0] keeps the 0 it was given.
            numeric.off_ptr[k1 + k + 1] = numeric.off_rows.size() + off.ends[k];
        }
        numeric.off_rows.insert(numeric.off_rows.end(), off.rows.begin(), off.rows.end());
        numeric.off_values.insert(numeric.off_values.end(), off.values.begin(), off.values.end());
        for (std::uint64_t k = 0; k < nk; ++k) {
            // pivot_rows are local to the block, so k1 is added before mapping through row_order
            // to an input row.
            numeric.pivot_order[k1 + k] = symbolic.row_order[k1 + f->pivot_rows[k]];
        }
        numeric.block_factors.push_back(std::move(*f));
    }

    // This needs the pivots of every block, so it runs after the loop.
    for (std::uint64_t p = 0; p < n; ++p) {
        numeric.pivot_inverse[numeric.pivot_order[p]] = p;
    }
    for (std::uint64_t& r : numeric.off_rows) {
        r = numeric.pivot_inverse[r];
    }
    return numeric;
}

} // namespace fluxweave::klu_native
