/*
 * Solves A x = b from the factors that Numeric holds, working through the blocks that Symbolic
 * bounds. b is first permuted into y by the pivot order. Each block, from the last to the first,
 * is solved in place on its slice of y with L and then U. Its solved values are then carried
 * through the off-diagonal part into other rows of y. Finally y is scattered into x by the column
 * order. solve wraps solve_into with fresh buffers, and solve_into needs only Symbolic and Numeric
 * from the same factorisation.
 */
#include "fluxweave/klu_native/solve.hpp"

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/kernel.hpp"

namespace fluxweave::klu_native {

std::vector<double> solve(const Symbolic& symbolic, const Numeric& numeric,
                          std::span<const double> b) {
    std::vector<double> x;
    std::vector<double> y;
    solve_into(symbolic, numeric, b, x, y);
    return x;
}

void solve_into(const Symbolic& symbolic, const Numeric& numeric, std::span<const double> b,
                std::vector<double>& x, std::vector<double>& y) {
    const std::uint64_t n = numeric.pivot_order.size();
    const std::vector<std::uint64_t>& bounds = symbolic.block_bounds;
    check(b.size() == n, "index out of range: right-hand side length differs from the order");
    // These sizes are what make the raw-pointer loops below stay in range: off_ptr[n] bounds
    // off_rows and off_values, and the block bounds end at n with one factor per block.
    check(symbolic.col_order.size() == n && numeric.off_ptr.size() == n + 1 &&
              numeric.off_rows.size() == numeric.off_ptr[n] &&
              numeric.off_values.size() == numeric.off_ptr[n] && !bounds.empty() &&
              bounds.back() == n && numeric.block_factors.size() + 1 == bounds.size(),
          "index out of range: factors of another structure");
    y.resize(n);
    x.resize(n);
    double* const yp = y.data();
    // Row permutation: position p of the work vector takes the right-hand side entry of the row
    // pivoted there.
    for (std::uint64_t p = 0; p < n; ++p) {
        yp[p] = b[numeric.pivot_order[p]];
    }
    const std::uint64_t* const off_ptr = numeric.off_ptr.data();
    const std::uint64_t* const off_rows = numeric.off_rows.data();
    const double* const off_values = numeric.off_values.data();

    // Counts b_idx down from the block count to zero without wrapping the unsigned index, so the
    // last block is solved first.
    for (std::uint64_t b_idx = numeric.block_factors.size(); b_idx-- > 0;) {
        const std::uint64_t k1 = bounds[b_idx];
        const std::uint64_t k2 = bounds[b_idx + 1];
        const std::uint64_t nk = k2 - k1;
        const BlockFactor& f = numeric.block_factors[b_idx];
        check_refactor_shape(nk, f, nk);
        double* const z = yp + k1;
        const std::uint64_t* const l_ptr = f.l_ptr.data();
        const LocalIndex* const l_pos = f.l_pos.data();
        const double* const l_val = f.l_val.data();
        const std::uint64_t* const u_ptr = f.u_ptr.data();
        const LocalIndex* const u_pos = f.u_pos.data();
        const double* const u_val = f.u_val.data();
        const double* const u_diag = f.u_diag.data();

        // Forward substitution with L, which has no division by a diagonal, so L's diagonal is
        // taken as one.
        for (std::uint64_t j = 0; j < nk; ++j) {
            const double zj = z[j];
            for (std::uint64_t q = l_ptr[j]; q < l_ptr[j + 1]; ++q) {
                z[l_pos[q]] = z[l_pos[q]] - l_val[q] * zj;
            }
        }
        // Backward substitution with U: each z[j] is divided by its stored diagonal before its
        // column updates the earlier positions.
        for (std::uint64_t j = nk; j-- > 0;) {
            z[j] = z[j] / u_diag[j];
            const double zj = z[j];
            for (std::uint64_t q = u_ptr[j]; q < u_ptr[j + 1]; ++q) {
                z[u_pos[q]] = z[u_pos[q]] - u_val[q] * zj;
            }
        }
        // Once the block is solved, its values are subtracted, through the off-diagonal entries of
        // its columns, from the rows those entries name; blocks met later in the loop then see
        // those updated rows.
        for (std::uint64_t p = k1; p < k2; ++p) {
            const double yv = yp[p];
            for (std::uint64_t q = off_ptr[p]; q < off_ptr[p + 1]; ++q) {
                yp[off_rows[q]] = yp[off_rows[q]] - off_values[q] * yv;
            }
        }
    }
    double* const xp = x.data();
    // Column permutation back to input column order.
    for (std::uint64_t p = 0; p < n; ++p) {
        xp[symbolic.col_order[p]] = yp[p];
    }
}

} // namespace fluxweave::klu_native
