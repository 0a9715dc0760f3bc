// The frame every Newton-Raphson run shares, whatever arranges its unknowns and solves its
// steps: the statistics of a run, the mismatch norm, and the loop that evaluates, tests,
// steps and counts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fluxweave/stop_check.hpp"

namespace fluxweave::solver {

// Stopped: the caller's stop check ended the run between two iterations.
enum class SolveOutcome : std::uint8_t { Converged = 0, MaxIterations = 1, Singular = 2, Stopped = 3 };

struct SolveStats {
    // The norm of every mismatch evaluation, in order: at most max_iter entries.
    std::vector<double> mismatch_history;
    SolveOutcome outcome = SolveOutcome::MaxIterations;

    friend bool operator==(const SolveStats&, const SolveStats&) = default;
};

// One step of the mismatch maximum, folded from 0.0: the larger of acc and |v|, where a NaN on
// either side gives NaN. So a NaN anywhere in the mismatch makes the norm NaN, and since
// `NaN < tol` is false such a norm never counts as converged, whatever tol is. The Newton norm
// and the per-island check of the persistent solver both fold with this, so they agree.
inline double fold_max_abs(double acc, double v) {
    const double a = std::fabs(v);
    if (std::isnan(acc) || std::isnan(a)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return a > acc ? a : acc;
}

namespace detail {

// The history is reserved up to this many entries at the start of a run; a run that makes more
// evaluations grows it as it goes, and a huge max_iter reserves nothing beyond this.
constexpr std::uint64_t history_reserve = 256;

} // namespace detail

// The run frame. `evaluate()` computes the mismatch at the present voltages and returns its
// norm (folded with fold_max_abs from 0.0); `step()` makes the Jacobian, solves for the
// correction and adds it to the unknowns, answering false (voltages untouched) when the
// backend gives no system or no solution.
//
//   max_iter 0: MaxIterations at once, empty history, neither callback called.
//   Each iteration: evaluate, record the norm; norm < tol (strictly) ends Converged; a failed
//   step ends Singular; the max_iter-th update ends MaxIterations; after any other update,
//   `stop` (when given) is asked, and true ends Stopped with the voltages of that update, which
//   no history entry describes.
// So a run ending Converged or Singular at its e-th evaluation made e - 1 updates and records e
// norms, and one ending MaxIterations made max_iter updates and records max_iter norms, the
// final voltages (after the last update) being described by no history entry.
template <typename Evaluate, typename Step>
SolveStats run_newton_frame(std::uint64_t max_iter, double tol, Evaluate&& evaluate, Step&& step,
                            const StopCheck& stop = {}) {
    SolveStats stats;
    stats.mismatch_history.reserve(std::min(max_iter, detail::history_reserve));
    if (max_iter == 0) {
        stats.outcome = SolveOutcome::MaxIterations;
        return stats;
    }
    for (std::uint64_t updates = 0;;) {
        const double norm = evaluate();
        stats.mismatch_history.push_back(norm);
        if (norm < tol) {
            stats.outcome = SolveOutcome::Converged;
            return stats;
        }
        if (!step()) {
            stats.outcome = SolveOutcome::Singular;
            return stats;
        }
        if (++updates == max_iter) {
            stats.outcome = SolveOutcome::MaxIterations;
            return stats;
        }
        if (stop && stop()) {
            stats.outcome = SolveOutcome::Stopped;
            return stats;
        }
    }
}

} // namespace fluxweave::solver
