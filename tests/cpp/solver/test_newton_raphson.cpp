#include "fluxweave/solver/newton_raphson.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "newton_cases.hpp"

namespace {

using fluxweave::jacobian::JacobianPattern;
using fluxweave::solver::newton_raphson_cached;
using fluxweave::solver::SolveOutcome;
using fluxweave::solver::SolveStats;
using fluxweave::sparse::RealSparseSystem;
using namespace testnet;
using testnet::inf;
using testnet::nan;

// ---------------------------------------------------------------------------------------------
// Convergence against independent values.

struct TwoBusCase {
    std::string name;
    double p_load;
    double q_load;
    double x;
};

class TwoBusClosedForm : public ::testing::TestWithParam<TwoBusCase> {};

// Slack 1.0 at angle 0, PQ load P + jQ over a lossless line of reactance x. With V the load
// bus magnitude and d its angle: P_1 = V sin d / x = -P and Q_1 = (V^2 - V cos d) / x = -Q,
// so u = V^2 solves u^2 + (2Qx - 1) u + (P^2 + Q^2) x^2 = 0 (the larger root), and
// sin d = -P x / V, cos d = (u + Q x) / V.
TEST_P(TwoBusClosedForm, MatchesClosedForm) {
    const TwoBusCase c = GetParam();
    Network net = testnet::two_bus(c.p_load, c.q_load, c.x);
    const double bq = 2.0 * c.q_load * c.x - 1.0;
    const double u =
        (-bq + std::sqrt(bq * bq - 4.0 * (c.p_load * c.p_load + c.q_load * c.q_load) * c.x * c.x)) /
        2.0;
    const double v = std::sqrt(u);
    const double d = std::atan2(-c.p_load * c.x / v, (u + c.q_load * c.x) / v);

    const ScalarRun r = run_scalar(net, 20, 1e-10);
    ASSERT_EQ(r.stats.outcome, SolveOutcome::Converged);
    EXPECT_NEAR(net.buses[1].voltage_mag, v, 1e-10);
    EXPECT_NEAR(net.buses[1].voltage_ang, d, 1e-10);
    EXPECT_EQ(net.buses[0].voltage_mag, 1.0);
    EXPECT_EQ(net.buses[0].voltage_ang, 0.0);
    EXPECT_LT(r.stats.mismatch_history.back(), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Newton, TwoBusClosedForm,
                         ::testing::Values(TwoBusCase{"light_load", 0.5, 0.2, 0.1},
                                           TwoBusCase{"heavy_load", 1.5, 0.6, 0.2},
                                           TwoBusCase{"generation", -0.8, -0.3, 0.1},
                                           TwoBusCase{"capacitive", 0.4, -0.5, 0.15}),
                         [](const auto& info) { return info.param.name; });

// A constant-impedance load alone makes the network linear: the load bus voltage is the
// divider V1 = y_line / (y_line + y_load) with y_load = conj(S_load at |V| = 1). The load term
// enters only the mismatch, so this also checks that iterating with the network-only Jacobian
// still reaches the exact solution.
TEST(Newton, ConstantImpedanceLoadMatchesVoltageDivider) {
    Network net = testnet::two_bus(0.0, 0.0, 0.1);
    net.buses[1].zip_terms = {{-0.6, -0.3, testnet::ZipKind::ConstantImpedance}};
    const std::complex<double> y_line = 1.0 / std::complex<double>(0.0, 0.1);
    const std::complex<double> y_load(0.6, -0.3);
    const std::complex<double> v1 = y_line / (y_line + y_load);

    const ScalarRun r = run_scalar(net, 50, 1e-12);
    ASSERT_EQ(r.stats.outcome, SolveOutcome::Converged);
    EXPECT_NEAR(net.buses[1].voltage_mag, std::abs(v1), 1e-11);
    EXPECT_NEAR(net.buses[1].voltage_ang, std::arg(v1), 1e-11);
}

class MeshedAgainstDense : public ::testing::TestWithParam<bool> {};

TEST_P(MeshedAgainstDense, MatchesDenseNewton) {
    Network net = testnet::meshed(GetParam());
    const std::vector<Bus> expected = testnet::dense_newton(net.buses, net.ybus);
    const ScalarRun r = run_scalar(net, 30, 1e-12);
    ASSERT_EQ(r.stats.outcome, SolveOutcome::Converged);
    expect_voltages_near(net.buses, expected, 1e-9);
    // Only the unknowns moved: the PV magnitude and the slack stay at their set-points.
    EXPECT_EQ(net.buses[1].voltage_mag, 1.01);
    EXPECT_EQ(net.buses[0].voltage_mag, 1.02);
    EXPECT_EQ(net.buses[0].voltage_ang, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Newton, MeshedAgainstDense, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "with_zip_terms" : "constant_power");
                         });

// Without load terms the Jacobian is exact, so the error squares at every step once it is
// small: each norm is bounded by a constant times the square of the one before.
TEST(Newton, ConvergesQuadratically) {
    Network net = testnet::meshed(false);
    const ScalarRun r = run_scalar(net, 30, 1e-14);
    ASSERT_EQ(r.stats.outcome, SolveOutcome::Converged);
    const std::vector<double>& h = r.stats.mismatch_history;
    ASSERT_GE(h.size(), 4u);
    int quadratic_steps = 0;
    for (std::size_t k = 0; k + 1 < h.size(); ++k) {
        EXPECT_LT(h[k + 1], h[k]) << "step " << k;
        if (h[k] < 0.1 && h[k + 1] > 1e-13) {
            EXPECT_LT(h[k + 1], 10.0 * h[k] * h[k]) << "step " << k;
            ++quadratic_steps;
        }
    }
    EXPECT_GE(quadratic_steps, 1);
}

// ---------------------------------------------------------------------------------------------
// The rules of a run (the common rows and the checks in newton_cases.hpp); the slot is the
// factorisation's.

class NewtonRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(NewtonRules, Run) {
    const RuleCase c = GetParam();
    Network net = c.network();
    const std::vector<Bus> before = net.buses;
    const ScalarRun r = run_scalar(net, c.max_iter, c.tol);
    expect_rule_run(c, r.stats, r.system.has_value(), before, net.buses);
    // The pattern is built at the start of every run, also for max_iter 0.
    EXPECT_TRUE(r.pattern.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Newton, NewtonRules,
    ::testing::ValuesIn(rule_cases_with({
        RuleCase{"tol_negative",
                 all_slack,
                 2,
                 -1.0,
                 SolveOutcome::MaxIterations,
                 {0.0, 0.0},
                 true,
                 true},
        // An infinite mismatch gives an infinite norm; the backend rejects the solution.
        RuleCase{"minus_infinite_mismatch",
                 [] { return with_p_spec(-inf); },
                 20,
                 1e300,
                 SolveOutcome::Singular,
                 {inf},
                 true,
                 true},
        RuleCase{"infinite_mismatch",
                 [] { return with_p_spec(inf); },
                 20,
                 1e300,
                 SolveOutcome::Singular,
                 {inf},
                 true,
                 true},
        // A NaN entry makes the norm NaN, which no tol accepts.
        RuleCase{"nan_mismatch",
                 [] { return with_p_spec(nan); },
                 20,
                 1e300,
                 SolveOutcome::Singular,
                 {nan},
                 true,
                 true},
        RuleCase{
            "dependent_rows", no_reference, 20, 1e-6, SolveOutcome::Singular, {0.2}, true, true},
    })),
    [](const auto& info) { return info.param.name; });

// A NaN among finite entries also makes the norm NaN: a maximum that passed over it would
// report the finite entries instead.
TEST(Newton, NanInOneEntryMakesTheNormNan) {
    Network net = testnet::two_bus(0.5, 0.2, 0.1);
    net.buses[1].q_spec = nan;
    const ScalarRun r = run_scalar(net, 5, 1e300);
    ASSERT_EQ(r.stats.mismatch_history.size(), 1u);
    EXPECT_TRUE(std::isnan(r.stats.mismatch_history[0]));
    EXPECT_EQ(r.stats.outcome, SolveOutcome::Singular);
}

// A backend that never builds a system, counting the attempts.
struct RefusingSystem {
    static inline int creates = 0;
    static std::optional<RefusingSystem> create(std::uint64_t, std::span<const RealTriplet>) {
        ++creates;
        return std::nullopt;
    }
    std::optional<std::vector<double>> factor_and_solve_values(std::span<const double>,
                                                               std::span<const double>) {
        ADD_FAILURE() << "no system, no solve";
        return std::nullopt;
    }
    bool factor_and_solve_values_into(std::span<const double>, std::span<const double>,
                                      std::vector<double>&) {
        ADD_FAILURE() << "no system, no solve";
        return false;
    }
};

TEST(Newton, AbsentSystemEndsSingularAndIsRetriedNextRun) {
    RefusingSystem::creates = 0;
    Network net = testnet::two_bus(0.5, 0.2, 0.1);
    const std::vector<Bus> before = net.buses;
    std::optional<JacobianPattern> pattern;
    std::optional<RefusingSystem> system;
    const SolveStats first =
        newton_raphson_cached(std::span<Bus>(net.buses), net.ybus, 20, 1e-6, pattern, system);
    EXPECT_EQ(first.outcome, SolveOutcome::Singular);
    EXPECT_EQ(first.mismatch_history, std::vector<double>{0.5});
    EXPECT_FALSE(system.has_value());
    EXPECT_EQ(net.buses, before);
    const SolveStats second =
        newton_raphson_cached(std::span<Bus>(net.buses), net.ybus, 20, 1e-6, pattern, system);
    EXPECT_EQ(second, first);
    EXPECT_EQ(RefusingSystem::creates, 2);
}

// Counting: a run ending Converged at its e-th evaluation made e - 1 updates; a run ending
// MaxIterations made max_iter updates and left voltages that no history entry describes, the
// voltages its next evaluation would have seen.
TEST(Newton, CountingAndFinalVoltages) {
    Network full = testnet::meshed(false);
    const ScalarRun converged = run_scalar(full, 30, 1e-10);
    ASSERT_EQ(converged.stats.outcome, SolveOutcome::Converged);
    const std::size_t e = converged.stats.mismatch_history.size();
    ASSERT_GE(e, 3u);
    EXPECT_EQ(converged.system->factorizations(), e - 1);

    Network cut = testnet::meshed(false);
    const ScalarRun stopped = run_scalar(cut, e - 1, 1e-10);
    EXPECT_EQ(stopped.stats.outcome, SolveOutcome::MaxIterations);
    EXPECT_EQ(stopped.stats.mismatch_history,
              std::vector<double>(converged.stats.mismatch_history.begin(),
                                  converged.stats.mismatch_history.end() - 1));
    EXPECT_EQ(cut.buses, full.buses);
}

// PV buses: the angle is an unknown, the magnitude never is.
TEST(Newton, PvMagnitudeNeverMoves) {
    Network net = testnet::make({testnet::bus(BusType::Slack), testnet::bus(BusType::PV, 1.03, 0.5),
                                 testnet::bus(BusType::PQ, 1.0, -0.9, -0.4),
                                 testnet::bus(BusType::PV, 0.98, -0.2)},
                                {testnet::line(0, 1, 0.01, 0.1), testnet::line(1, 2, 0.02, 0.12),
                                 testnet::line(2, 3, 0.01, 0.08), testnet::line(0, 3, 0.03, 0.2)});
    const std::vector<Bus> expected = testnet::dense_newton(net.buses, net.ybus);
    const ScalarRun r = run_scalar(net, 20, 1e-10);
    ASSERT_EQ(r.stats.outcome, SolveOutcome::Converged);
    EXPECT_EQ(net.buses[1].voltage_mag, 1.03);
    EXPECT_EQ(net.buses[3].voltage_mag, 0.98);
    EXPECT_NE(net.buses[1].voltage_ang, 0.0);
    EXPECT_NE(net.buses[3].voltage_ang, 0.0);
    expect_voltages_near(net.buses, expected, 1e-9);
}

// A pattern found in the slot is used as it is; one built for other bus types is refused.
TEST(Newton, CachedPatternMustMatchTheBusTypes) {
    Network net = testnet::meshed(false);
    std::optional<JacobianPattern> pattern = JacobianPattern::analyze(
        testnet::make({testnet::bus(BusType::Slack), testnet::bus(BusType::PQ)}, {}).buses,
        testnet::make({testnet::bus(BusType::Slack), testnet::bus(BusType::PQ)}, {}).ybus);
    std::optional<RealSparseSystem> system;
    EXPECT_THROW(
        (void)newton_raphson_cached(std::span<Bus>(net.buses), net.ybus, 5, 1e-8, pattern, system),
        fluxweave::InternalFault);
}

} // namespace
