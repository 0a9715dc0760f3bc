#include "batch_fixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "fluxweave/batch/thread_pool.hpp"

namespace batchtest {
namespace {

using fluxweave::InternalFault;
using fluxweave::batch::WorkerTally;
using fluxweave::solver::IslandStatus;
using fluxweave::solver::SolveOutcome;

constexpr double kTol = 1e-10;
constexpr std::uint64_t kMaxIter = 30;

std::vector<PowerFlowReport> solve_ok(BatchSolver& solver, const Network& net,
                                      const std::vector<Scenario>& scenarios,
                                      WorkerTally* tally = nullptr) {
    auto solved = solver.solve(net.buses, net.ybus, scenarios, kTol, kMaxIter, tally);
    if (auto* error = std::get_if<BatchError>(&solved)) {
        ADD_FAILURE() << error->text();
        return {};
    }
    return std::move(std::get<std::vector<PowerFlowReport>>(solved));
}

// ---- validation -----------------------------------------------------------------------------

struct ValidationCase {
    const char* name;
    std::vector<Scenario> scenarios;
    BatchError expected;
    const char* text;
};

Scenario with_outages(std::vector<BusOverride> overrides = {}) {
    return Scenario{std::move(overrides), {3}};
}

class Validation : public ::testing::TestWithParam<ValidationCase> {};

// The first invalid scenario wins, the outage test first within a scenario, and nothing is
// solved: no worker ran (the tally stays empty).
TEST_P(Validation, FirstFaultReportedAndNothingSolved) {
    const ValidationCase& c = GetParam();
    const Network net = testnet::meshed(false); // five buses
    BatchSolver solver = make_solver(2);
    WorkerTally tally;
    auto solved = solver.solve(net.buses, net.ybus, c.scenarios, kTol, kMaxIter, &tally);
    ASSERT_TRUE(std::holds_alternative<BatchError>(solved));
    const BatchError& error = std::get<BatchError>(solved);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(error.text(), c.text);
    EXPECT_TRUE(tally.scenarios_per_worker.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Validation,
    ::testing::Values(
        ValidationCase{"BusOutOfRangeAfterValidScenarios",
                       {Scenario{{set_pq(4, -0.1, 0.0)}, {}}, Scenario{}, Scenario{},
                        Scenario{{set_pq(2, -0.1, 0.0), set_pq(5, 0.0, 0.0)}, {}}},
                       BatchError{BatchError::BusOutOfRange{3, 5, 5}},
                       "scenario 3 overrides bus 5, but the template has only 5 bus(es)"},
        ValidationCase{"OutagesOfEarlierScenarioBeforeRangeOfLater",
                       {with_outages(), Scenario{{set_pq(9, 0.0, 0.0)}, {}}},
                       BatchError{BatchError::BranchOutages{0}},
                       "scenario 0 requests branch outages, which are not implemented yet (see "
                       "batch::Scenario::branch_outages)"},
        ValidationCase{"OutagesBeforeRangeInOneScenario",
                       {Scenario{}, with_outages({set_pq(7, 0.0, 0.0)})},
                       BatchError{BatchError::BranchOutages{1}},
                       "scenario 1 requests branch outages, which are not implemented yet (see "
                       "batch::Scenario::branch_outages)"},
        ValidationCase{
            "FirstOverrideInListOrder",
            {Scenario{{set_pq(0, 0.0, 0.0), set_pq(7, 0.0, 0.0), set_pq(6, 0.0, 0.0)}, {}}},
            BatchError{BatchError::BusOutOfRange{0, 7, 5}},
            "scenario 0 overrides bus 7, but the template has only 5 bus(es)"},
        ValidationCase{"HugeBusIndex",
                       {Scenario{{set_pq(~std::uint64_t{0}, 0.0, 0.0)}, {}}},
                       BatchError{BatchError::BusOutOfRange{0, ~std::uint64_t{0}, 5}},
                       "scenario 0 overrides bus 18446744073709551615, but the template has "
                       "only 5 bus(es)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BatchSolver, LastBusIsInRange) {
    const Network net = testnet::meshed(false);
    BatchSolver solver = make_solver(1);
    const auto reports = solve_ok(solver, net, {Scenario{{set_pq(4, -0.2, -0.1)}, {}}});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].buses[4].p_spec, -0.2);
}

TEST(BatchSolver, NoScenariosStartsNoTask) {
    const Network net = template_network();
    BatchSolver solver = make_solver(3);
    WorkerTally tally;
    EXPECT_TRUE(solve_ok(solver, net, {}, &tally).empty());
    EXPECT_TRUE(tally.scenarios_per_worker.empty());
}

// ---- pools ----------------------------------------------------------------------------------

TEST(BatchSolver, DedicatedPoolHasExactlyTheRequestedThreads) {
    for (const std::uint64_t t : {1u, 3u, 8u}) {
        BatchSolver solver = make_solver(t);
        ASSERT_NE(solver.pool(), nullptr);
        EXPECT_EQ(solver.pool()->size(), t);
    }
}

struct PoolFailure {
    const char* name;
    std::uint64_t threads;
    const char* text;
};

class PoolFailures : public ::testing::TestWithParam<PoolFailure> {};

TEST_P(PoolFailures, AreThreadPoolErrorsWithThePoolsText) {
    auto made = BatchSolver::create(GetParam().threads, Backend::Scalar);
    ASSERT_TRUE(std::holds_alternative<BatchError>(made));
    const BatchError& error = std::get<BatchError>(made);
    EXPECT_TRUE(std::holds_alternative<BatchError::ThreadPool>(error.kind));
    EXPECT_EQ(error.text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolFailures,
    ::testing::Values(
        PoolFailure{"Zero", 0,
                    "failed to build the batch thread pool: a thread pool needs at least one "
                    "thread"},
        PoolFailure{"BeyondAnyVector", std::uint64_t{1} << 62,
                    "failed to build the batch thread pool: cannot start 4611686018427387904 "
                    "threads"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a dedicated pool the batch runs on the process-wide default pool.
TEST(BatchSolver, WithoutAPoolUsesTheDefaultPool) {
    const Network net = template_network();
    BatchSolver solver(Backend::Scalar);
    EXPECT_EQ(solver.pool(), nullptr);
    const std::vector<Scenario> scenarios = varied_scenarios(20, false);
    WorkerTally tally;
    const auto reports = solve_ok(solver, net, scenarios, &tally);
    ASSERT_EQ(reports.size(), scenarios.size());
    EXPECT_EQ(tally.scenarios_per_worker.size(),
              std::min<std::size_t>(20, fluxweave::batch::default_thread_count()));
    for (std::size_t s = 0; s < scenarios.size(); ++s) {
        expect_same_report(reports[s],
                           sequential_report(net, scenarios[s], Backend::Scalar, kTol, kMaxIter),
                           Backend::Scalar, "scenario " + std::to_string(s));
    }
}

// ---- workers --------------------------------------------------------------------------------

struct WorkerCase {
    std::uint64_t threads;
    std::size_t scenarios;
    std::size_t workers;
};

class Workers : public ::testing::TestWithParam<WorkerCase> {};

// Never more tasks than scenarios or than pool threads, and every scenario taken exactly once
// through the counter.
TEST_P(Workers, CountAndShare) {
    const WorkerCase& c = GetParam();
    const Network net = template_network();
    BatchSolver solver = make_solver(c.threads);
    WorkerTally tally;
    const auto reports = solve_ok(solver, net, varied_scenarios(c.scenarios, false), &tally);
    EXPECT_EQ(reports.size(), c.scenarios);
    EXPECT_EQ(tally.scenarios_per_worker.size(), c.workers);
    EXPECT_EQ(std::accumulate(tally.scenarios_per_worker.begin(), tally.scenarios_per_worker.end(),
                              std::size_t{0}),
              c.scenarios);
}

INSTANTIATE_TEST_SUITE_P(Cases, Workers,
                         ::testing::Values(WorkerCase{8, 3, 3}, WorkerCase{2, 100, 2},
                                           WorkerCase{1, 7, 1}, WorkerCase{4, 1, 1}),
                         [](const auto& info) {
                             return "t" + std::to_string(info.param.threads) + "_s" +
                                    std::to_string(info.param.scenarios);
                         });

TEST(WorkerCount, IsTheSmallerOfScenariosAndThreadsWithAtLeastOneThread) {
    EXPECT_EQ(fluxweave::batch::worker_count(3, 8), 3u);
    EXPECT_EQ(fluxweave::batch::worker_count(100, 2), 2u);
    EXPECT_EQ(fluxweave::batch::worker_count(5, 0), 1u);
    EXPECT_EQ(fluxweave::batch::worker_count(0, 4), 0u);
}

// ---- results equal single solves ------------------------------------------------------------

struct EqualityCase {
    Backend backend;
    std::uint64_t threads;
};

class EqualsSingleSolves : public ::testing::TestWithParam<EqualityCase> {};

// Each report equals what a fresh solver gives for that scenario alone, in scenario order,
// whichever worker took it and in whatever order the workers finished: the diverging scenarios
// at 0 and in the middle take max_iter iterations while the others finish in a few, so with
// several threads they end last. A repeat on the same BatchSolver (its pool reused) gives the
// same reports.
TEST_P(EqualsSingleSolves, InScenarioOrder) {
    const EqualityCase& c = GetParam();
    const Network net = template_network();
    const std::vector<Scenario> scenarios = varied_scenarios(24, true);
    BatchSolver solver = make_solver(c.threads, c.backend);
    for (int round = 0; round < 2; ++round) {
        const auto reports = solve_ok(solver, net, scenarios);
        ASSERT_EQ(reports.size(), scenarios.size());
        for (std::size_t s = 0; s < scenarios.size(); ++s) {
            expect_same_report(
                reports[s], sequential_report(net, scenarios[s], c.backend, kTol, kMaxIter),
                c.backend, "round " + std::to_string(round) + " scenario " + std::to_string(s));
        }
        // The diverging scenarios are reported, not raised, and the others are unaffected.
        for (std::size_t s = 0; s < scenarios.size(); ++s) {
            const bool diverging = s == 0 || s == scenarios.size() / 2;
            EXPECT_EQ(reports[s].stats.outcome == SolveOutcome::Converged, !diverging)
                << "scenario " << s;
            ASSERT_EQ(reports[s].islands.size(), 2u);
            EXPECT_EQ(reports[s].islands[0].status == IslandStatus::Converged, !diverging);
            EXPECT_EQ(reports[s].islands[1].status, IslandStatus::Sourceless);
        }
    }
}

std::vector<EqualityCase> equality_cases() {
    std::vector<EqualityCase> out;
    for (const Backend b : available_backends()) {
        for (const std::uint64_t t : {1u, 2u, 8u}) {
            out.push_back({b, t});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Backends, EqualsSingleSolves, ::testing::ValuesIn(equality_cases()),
                         [](const auto& info) {
                             return backend_name(info.param.backend) + "_t" +
                                    std::to_string(info.param.threads);
                         });

// The engine's answer itself, against the dense Newton reference: a scenario's overrides reach
// the solve (the loaded values would give other voltages).
TEST(BatchSolver, ScenarioVoltagesMatchADenseNewtonSolve) {
    const Network five = testnet::meshed(true);
    Scenario sc{{set_pq(2, -0.9, -0.3), set_pq(4, -0.2, 0.05)}, {}};
    BatchSolver solver = make_solver(2);
    const auto reports = solve_ok(solver, five, {Scenario{}, sc});
    ASSERT_EQ(reports.size(), 2u);
    std::vector<Bus> changed = five.buses;
    changed[2].p_spec = -0.9;
    changed[2].q_spec = -0.3;
    changed[4].p_spec = -0.2;
    changed[4].q_spec = 0.05;
    const std::vector<Bus> loaded_ref = testnet::dense_newton(five.buses, five.ybus);
    const std::vector<Bus> changed_ref = testnet::dense_newton(changed, five.ybus);
    for (std::size_t i = 0; i < five.buses.size(); ++i) {
        EXPECT_NEAR(reports[0].buses[i].voltage_mag, loaded_ref[i].voltage_mag, 1e-8);
        EXPECT_NEAR(reports[0].buses[i].voltage_ang, loaded_ref[i].voltage_ang, 1e-8);
        EXPECT_NEAR(reports[1].buses[i].voltage_mag, changed_ref[i].voltage_mag, 1e-8);
        EXPECT_NEAR(reports[1].buses[i].voltage_ang, changed_ref[i].voltage_ang, 1e-8);
    }
    EXPECT_GT(std::abs(reports[1].buses[2].voltage_mag - reports[0].buses[2].voltage_mag), 1e-3);
}

// ---- faults ---------------------------------------------------------------------------------

// A fault inside the workers reaches the caller after they have all ended, with no reports; the
// pool is left ready for the next batch.
TEST(BatchSolver, WorkerFaultIsRethrownAndThePoolStaysUsable) {
    const Network net = template_network();
    Network broken = net;
    broken.ybus.row_lists.pop_back(); // order n, only n - 1 rows: every worker faults
    BatchSolver solver = make_solver(3);
    try {
        (void)solver.solve(broken.buses, broken.ybus, varied_scenarios(10, false), kTol, kMaxIter);
        FAIL() << "expected an internal fault";
    } catch (const InternalFault& fault) {
        EXPECT_NE(std::string(fault.what()).find("index out of range"), std::string::npos)
            << fault.what();
    }
    const std::vector<Scenario> scenarios = varied_scenarios(6, false);
    const auto reports = solve_ok(solver, net, scenarios);
    ASSERT_EQ(reports.size(), scenarios.size());
    expect_same_report(reports[5],
                       sequential_report(net, scenarios[5], Backend::Scalar, kTol, kMaxIter),
                       Backend::Scalar, "after the fault");
}

TEST(BatchSolver, TemplateMustMatchTheYBus) {
    const Network net = template_network();
    std::vector<Bus> shorter = net.buses;
    shorter.pop_back();
    BatchSolver solver = make_solver(1);
    EXPECT_THROW((void)solver.solve(shorter, net.ybus, std::vector<Scenario>(1), kTol, kMaxIter),
                 InternalFault);
}

// The batch reads the template and never changes it.
TEST(BatchSolver, TemplateIsOnlyRead) {
    const Network net = template_network();
    const std::vector<Bus> before = net.buses;
    BatchSolver solver = make_solver(4);
    (void)solve_ok(solver, net, varied_scenarios(12, true));
    EXPECT_EQ(net.buses, before);
}

} // namespace
} // namespace batchtest
