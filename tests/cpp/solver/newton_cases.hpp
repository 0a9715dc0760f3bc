// What the Newton tests of every backend share: the rule-case table's row and its checks, the
// small networks those tables use, a scalar run as the reference for the other backends, and
// the bus-by-bus voltage comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fluxweave/jacobian/pattern.hpp"
#include "fluxweave/solver/newton_raphson.hpp"
#include "fluxweave/sparse/real_sparse_system.hpp"

#include "networks.hpp"

namespace testnet {

using fluxweave::solver::SolveOutcome;
using fluxweave::solver::SolveStats;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One run of the scalar backend from empty slots, with the slots it leaves.
struct ScalarRun {
    SolveStats stats;
    std::optional<fluxweave::jacobian::JacobianPattern> pattern;
    std::optional<fluxweave::sparse::RealSparseSystem> system;
};

inline ScalarRun run_scalar(Network& net, std::uint64_t max_iter, double tol) {
    ScalarRun r;
    r.stats = fluxweave::solver::newton_raphson_cached<fluxweave::sparse::RealSparseSystem>(
        net.buses, net.ybus, max_iter, tol, r.pattern, r.system);
    return r;
}

// Magnitudes and angles bus by bus within tol.
inline void expect_voltages_near(const std::vector<Bus>& got, const std::vector<Bus>& want,
                                 double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(got[i].voltage_mag, want[i].voltage_mag, tol);
        EXPECT_NEAR(got[i].voltage_ang, want[i].voltage_ang, tol);
    }
}

// ---------------------------------------------------------------------------------------------
// The rules of a run, as a table per backend: each case builds its network, runs once and
// checks the outcome, the history and what the run did to the buses and the backend's slot.

struct RuleCase {
    std::string name;
    std::function<Network()> network;
    std::uint64_t max_iter;
    double tol;
    SolveOutcome outcome;
    std::vector<double> history; // exact; NaN matches NaN
    bool slot_filled;            // the backend's factorisation or analysis slot after the run
    bool buses_unchanged;
};

inline void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

inline bool same_value(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

inline bool same_voltages(const std::vector<Bus>& a, const std::vector<Bus>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].voltage_mag != b[i].voltage_mag || a[i].voltage_ang != b[i].voltage_ang) {
            return false;
        }
    }
    return a.size() == b.size();
}

// The checks of one run of a case: `slot_filled` says what the run left in its backend's slot,
// `before` holds the buses the run started from, `after` those it left.
inline void expect_rule_run(const RuleCase& c, const SolveStats& stats, bool slot_filled,
                            const std::vector<Bus>& before, const std::vector<Bus>& after) {
    EXPECT_EQ(stats.outcome, c.outcome);
    ASSERT_EQ(stats.mismatch_history.size(), c.history.size());
    for (std::size_t k = 0; k < c.history.size(); ++k) {
        EXPECT_TRUE(same_value(stats.mismatch_history[k], c.history[k]))
            << "entry " << k << ": " << stats.mismatch_history[k];
    }
    EXPECT_EQ(slot_filled, c.slot_filled);
    EXPECT_EQ(same_voltages(after, before), c.buses_unchanged);
}

// Two Slack buses and a line: no unknowns.
inline Network all_slack() {
    return make({bus(BusType::Slack), bus(BusType::Slack, 1.05)}, {line(0, 1, 0.01, 0.1)});
}

// A PQ load joined to the Slack bus only by two lines whose admittances cancel: every Jacobian
// entry is zero.
inline Network zero_admittance_load() {
    return make({bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.3)}, cancelling_lines(0, 1));
}

// Two PQ buses joined only to each other: no angle reference, so the angle columns are
// dependent (the two P rows are negatives of each other).
inline Network no_reference() {
    return make({bus(BusType::PQ, 1.0, -0.2), bus(BusType::PQ)}, {line(0, 1, 0.0, 0.1)});
}

// The two-bus network with the load bus's specified P replaced.
inline Network with_p_spec(double p) {
    Network net = two_bus(0.0, 0.1, 0.1);
    net.buses[1].p_spec = p;
    return net;
}

// The rows whose expectations hold on every backend: the frame's rules (how max_iter and tol end
// a run, which runs never reach the linear solver) and a Jacobian that is all zeros.
inline std::vector<RuleCase> common_rule_cases() {
    return {
        RuleCase{"max_iter_0",
                 [] { return two_bus(0.5, 0.2, 0.1); },
                 0,
                 1e-6,
                 SolveOutcome::MaxIterations,
                 {},
                 false,
                 true},
        // One evaluation at the flat start (norm = the larger load component), one update.
        RuleCase{"max_iter_1",
                 [] { return two_bus(0.5, 0.2, 0.1); },
                 1,
                 1e-6,
                 SolveOutcome::MaxIterations,
                 {0.5},
                 true,
                 false},
        RuleCase{"no_unknowns", all_slack, 20, 1e-6, SolveOutcome::Converged, {0.0}, false, true},
        RuleCase{"converged_at_start",
                 [] { return two_bus(0.0, 0.0, 0.1); },
                 20,
                 1e-6,
                 SolveOutcome::Converged,
                 {0.0},
                 false,
                 true},
        // Convergence is strictly below tol.
        RuleCase{"norm_equal_to_tol",
                 [] { return two_bus(0.5, 0.2, 0.1); },
                 1,
                 0.5,
                 SolveOutcome::MaxIterations,
                 {0.5},
                 true,
                 false},
        // No unknowns and a tol nothing passes: empty steps, the slot filled with an empty system.
        RuleCase{"tol_zero",
                 all_slack,
                 3,
                 0.0,
                 SolveOutcome::MaxIterations,
                 {0.0, 0.0, 0.0},
                 true,
                 true},
        RuleCase{"tol_nan", all_slack, 2, nan, SolveOutcome::MaxIterations, {0.0, 0.0}, true, true},
        // All Jacobian entries are zero: the factorisation finds no pivot.
        RuleCase{"zero_jacobian",
                 zero_admittance_load,
                 20,
                 1e-6,
                 SolveOutcome::Singular,
                 {0.3},
                 true,
                 true},
    };
}

// A backend's table: the common rows, then its own.
inline std::vector<RuleCase> rule_cases_with(std::vector<RuleCase> own) {
    std::vector<RuleCase> all = common_rule_cases();
    for (RuleCase& c : own) {
        all.push_back(std::move(c));
    }
    return all;
}

} // namespace testnet
