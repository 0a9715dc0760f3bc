/*
 * Builds the scalar backend once and then factors and solves it per call. create checks every
 * index and size before any int cast, puts triplet positions in slot order with two counting
 * sorts, merges equal positions into one slot each while recording the value order, and runs the
 * symbolic analysis on the resulting pattern. factor_and_solve_values_into replays that value
 * order to fill the slots, factors numerically and hands off to solve_values. Apart from the
 * checked size preconditions, failures come back as false or absent rather than as exceptions.
 */
#include "fluxweave/sparse/real_sparse_system.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "fluxweave/fault.hpp"
#include "fluxweave/sparse/index_limits.hpp"

namespace fluxweave::sparse {

namespace {

// Triplet positions ordered by (column, row, position): a stable counting sort by row, then a
// stable counting sort by column. Linear in n and the triplet count; indices already checked.
std::vector<std::uint64_t> slot_order(std::uint64_t n, std::span<const RealTriplet> triplets) {
    const std::size_t count = triplets.size();
    std::vector<std::uint64_t> start(n + 1, 0);
    std::vector<std::uint64_t> by_row(count);
    for (const RealTriplet& t : triplets) {
        // Counts go in at row + 1, so after the prefix sums start[r] is the first place for row r.
        ++start[t.row + 1];
    }
    for (std::uint64_t r = 0; r < n; ++r) {
        start[r + 1] += start[r];
    }
    for (std::size_t k = 0; k < count; ++k) {
        // Visiting k in ascending order keeps each row's positions in triplet order, which makes
        // the sort stable.
        by_row[start[triplets[k].row]++] = k;
    }
    std::fill(start.begin(), start.end(), 0);
    for (const RealTriplet& t : triplets) {
        ++start[t.col + 1];
    }
    for (std::uint64_t c = 0; c < n; ++c) {
        start[c + 1] += start[c];
    }
    std::vector<std::uint64_t> order(count);
    // Walking by_row rather than 0..count keeps rows ascending within each column. For (1,0) (0,0)
    // (1,0) (0,1): by_row is 1 3 0 2, giving order 1 0 2 3.
    for (const std::uint64_t k : by_row) {
        order[start[triplets[k].col]++] = k;
    }
    return order;
}

} // namespace

std::optional<RealSparseSystem> RealSparseSystem::create(std::uint64_t n,
                                                         std::span<const RealTriplet> triplets) {
    // Both limits are checked first because rows, columns and slot counts are later cast to int.
    if (n > max_index || triplets.size() > max_index) {
        return std::nullopt;
    }
    for (const RealTriplet& t : triplets) {
        if (t.row >= n || t.col >= n) {
            return std::nullopt;
        }
    }
    try {
        RealSparseSystem system;
        system.n_ = n;
        const std::vector<std::uint64_t> order = slot_order(n, triplets);

        // Runs of equal (row, column) in slot order become one slot each.
        ValueOrder& vo = system.value_order_;
        vo.total = triplets.size();
        vo.entries.resize(order.size());
        std::vector<int> col_ptr(n + 1, 0);
        std::vector<int> rows;
        rows.reserve(order.size());
        for (std::size_t s = 0; s < order.size(); ++s) {
            const RealTriplet& t = triplets[order[s]];
            // Equal (row, column) pairs are adjacent in slot order, so comparing with the previous
            // entry finds every repeat.
            const bool repeat =
                s > 0 && triplets[order[s - 1]].row == t.row && triplets[order[s - 1]].col == t.col;
            vo.entries[s] = {order[s], repeat};
            if (!repeat) {
                rows.push_back(static_cast<int>(t.row));
                // Each column's count is kept at c + 1 so the prefix sums below turn it into that
                // column's start offset.
                ++col_ptr[t.col + 1];
            }
        }
        vo.unique = rows.size();
        // A pattern too large for the ordering's int workspace is an index range overflow.
        if (!colamd_fits(n, vo.unique)) {
            return std::nullopt;
        }
        for (std::uint64_t c = 0; c < n; ++c) {
            col_ptr[c + 1] += col_ptr[c];
        }

        Matrix& m = system.pattern_;
        m.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
        m.resizeNonZeros(static_cast<Eigen::Index>(rows.size()));
        std::copy(col_ptr.begin(), col_ptr.end(), m.outerIndexPtr());
        std::copy(rows.begin(), rows.end(), m.innerIndexPtr());
        std::fill(m.valuePtr(), m.valuePtr() + rows.size(), 0.0);

        // An empty system needs no analysis: its solution is the empty list.
        if (n > 0) {
            system.lu_ = std::make_unique<Lu>();
            // Only the structure is read here, so the zero values are irrelevant.
            system.lu_->analyzePattern(m);
        }
        return system;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool RealSparseSystem::solve_values(const Lu& lu, std::uint64_t n, std::span<const double> rhs,
                                    std::vector<double>& x) {
    check(rhs.size() >= n, "index out of range: right-hand side shorter than the system order");
    x.resize(n);
    const Eigen::Index size = static_cast<Eigen::Index>(n);
    Eigen::Map<const Eigen::VectorXd> b(rhs.data(), size);
    Eigen::Map<Eigen::VectorXd> solution(x.data(), size);
    solution = lu.solve(b);
    // A zero pivot the factorisation did not report shows up here as an infinite or NaN entry.
    for (const double v : x) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

bool RealSparseSystem::factor_and_solve_values_into(std::span<const double> values,
                                                    std::span<const double> rhs,
                                                    std::vector<double>& x) {
    check(values.size() == value_order_.total,
          "values list length differs from the triplet count of the system");
    check(rhs.size() >= n_, "index out of range: right-hand side shorter than the system order");
    if (n_ == 0) {
        x.clear();
        return true;
    }
    // Assemble: every unflagged entry opens the next slot, every flagged one adds to it.
    double* const slot = pattern_.valuePtr();
    // The first entry in slot order is never flagged repeat (s > 0 is required), so slot[-1] is
    // never touched.
    std::int64_t s = -1;
    for (const ValueOrderEntry& e : value_order_.entries) {
        if (e.repeat) {
            slot[s] = slot[s] + values[e.position];
        } else {
            slot[++s] = values[e.position];
        }
    }
    try {
        // The counter goes up before factorize, so a failed or throwing attempt is still counted.
        ++factorizations_;
        lu_->factorize(pattern_);
        // This reads the completion flag, not info(), which can still show a previous call's
        // Success.
        if (!lu_->factorized()) {
            return false;
        }
        return solve_values(*lu_, n_, rhs, x);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::optional<std::vector<double>>
RealSparseSystem::factor_and_solve_values(std::span<const double> values,
                                          std::span<const double> rhs) {
    // The vector is local, so every call allocates it anew.
    std::vector<double> x;
    if (!factor_and_solve_values_into(values, rhs, x)) {
        return std::nullopt;
    }
    return x;
}

} // namespace fluxweave::sparse
