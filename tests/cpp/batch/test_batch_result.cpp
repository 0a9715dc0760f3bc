/*
 * Checks that batch_result_of turns a solved bus list and its SolveStats into a BatchResultRecord.
 * Each case gives a mismatch history and an outcome, and the test expects the voltages in bus
 * order, an iteration count equal to the history's length, the history's last entry as the
 * mismatch and convergence only for the Converged outcome.
 */
#include "fluxweave/batch/batch_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fluxweave::batch {
namespace {

// One input run (history, outcome) with the record fields it must yield.
struct ReductionCase {
    const char* name;
    std::vector<double> history;
    solver::SolveOutcome outcome;
    std::uint64_t iterations;
    double max_mismatch;
    bool converged;
};

class Reductions : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(Reductions, ReadTheRunsOutcomeAndHistory) {
    const ReductionCase& c = GetParam();
    // Bus 0's angle stays at its default 0.0, so the expected angles are {0.0, -0.05}.
    std::vector<types::Bus> buses(2);
    buses[0].voltage_mag = 1.02;
    buses[1].voltage_mag = 0.97;
    buses[1].voltage_ang = -0.05;
    solver::SolveStats stats;
    stats.mismatch_history = c.history;
    stats.outcome = c.outcome;
    const BatchResultRecord r = batch_result_of(buses, stats);
    EXPECT_EQ(r.voltage_mag, (std::vector<double>{1.02, 0.97}));
    EXPECT_EQ(r.voltage_ang, (std::vector<double>{0.0, -0.05}));
    EXPECT_EQ(r.iterations, c.iterations);
    // The last entry, not the largest: "Limit" with {0.5, 0.25} expects 0.25, and an empty history
    // expects 0.0.
    EXPECT_EQ(r.max_mismatch, c.max_mismatch);
    EXPECT_EQ(r.converged, c.converged);
}

// Only a run that ended Converged is converged, whatever its islands' statuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reductions,
    ::testing::Values(
        ReductionCase{"NoEvaluation", {}, solver::SolveOutcome::MaxIterations, 0, 0.0, false},
        ReductionCase{"FirstEvaluation", {1e-9}, solver::SolveOutcome::Converged, 1, 1e-9, true},
        ReductionCase{
            "AfterUpdates", {0.5, 0.01, 1e-9}, solver::SolveOutcome::Converged, 3, 1e-9, true},
        ReductionCase{"Limit", {0.5, 0.25}, solver::SolveOutcome::MaxIterations, 2, 0.25, false},
        ReductionCase{"Singular", {0.5}, solver::SolveOutcome::Singular, 1, 0.5, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace fluxweave::batch
