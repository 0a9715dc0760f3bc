#include "batch_fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "fluxweave/batch/thread_pool.hpp"

#include "../support/fork_child.hpp"

namespace batchtest {
namespace {

using fluxweave::InternalFault;
using fluxweave::batch::WorkerTally;
using fluxweave::solver::IslandStatus;
using fluxweave::solver::SolveOutcome;

constexpr double kTol = 1e-10;
constexpr std::uint64_t kMaxIter = 30;

std::vector<BatchResultRecord> records_of(BatchSolver::Results solved) {
    if (auto* error = std::get_if<BatchError>(&solved)) {
        ADD_FAILURE() << error->text();
        return {};
    }
    return std::move(std::get<std::vector<BatchResultRecord>>(solved));
}

std::vector<BatchResultRecord> solve_ok(BatchSolver& solver, const Network& net,
                                        const std::vector<Scenario>& scenarios,
                                        WorkerTally* tally = nullptr) {
    return records_of(solver.solve(net.buses, net.ybus, scenarios, kTol, kMaxIter, tally));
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
    const Scenario last{{set_pq(4, -0.2, -0.1)}, {}};
    const auto records = solve_ok(solver, net, {last});
    ASSERT_EQ(records.size(), 1u);
    expect_same_record(records[0], sequential_record(net, last, Backend::Scalar, kTol, kMaxIter),
                       Backend::Scalar, "bus 4");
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
    const auto records = solve_ok(solver, net, varied_scenarios(c.scenarios, false), &tally);
    EXPECT_EQ(records.size(), c.scenarios);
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

// Each record equals what a fresh solver gives for that scenario alone, in scenario order,
// whichever worker took it and in whatever order the workers finished: the diverging scenarios
// at 0 and in the middle take max_iter iterations while the others finish in a few, so with
// several threads they end last. A repeat on the same BatchSolver (its pool reused, its workers'
// kept lists refilled) gives the same records.
TEST_P(EqualsSingleSolves, InScenarioOrder) {
    const EqualityCase& c = GetParam();
    const Network net = template_network();
    const std::vector<Scenario> scenarios = varied_scenarios(24, true);
    BatchSolver solver = make_solver(c.threads, c.backend);
    for (int round = 0; round < 2; ++round) {
        const auto records = solve_ok(solver, net, scenarios);
        ASSERT_EQ(records.size(), scenarios.size());
        for (std::size_t s = 0; s < scenarios.size(); ++s) {
            const std::string where =
                "round " + std::to_string(round) + " scenario " + std::to_string(s);
            expect_same_record(records[s],
                               sequential_record(net, scenarios[s], c.backend, kTol, kMaxIter),
                               c.backend, where);
            // The diverging scenarios are reported, not raised, and the others are unaffected;
            // the sourceless pair is held at zero in every one.
            const bool diverging = s == 0 || s == scenarios.size() / 2;
            EXPECT_EQ(records[s].converged, !diverging) << where;
            EXPECT_EQ(records[s].iterations == kMaxIter, diverging) << where;
            EXPECT_EQ(records[s].voltage_mag[5], 0.0) << where;
            EXPECT_EQ(records[s].voltage_mag[6], 0.0) << where;
        }
    }
}

// A time series: one scenario per factor, its overrides made by the worker that takes it. The
// records are those of the same batch given as explicit uniform_load_scaling scenarios, bit for
// bit on every backend and thread count.
TEST_P(EqualsSingleSolves, ScaledEqualsExplicitScaling) {
    const EqualityCase& c = GetParam();
    const Network net = template_network();
    std::vector<double> factors;
    std::vector<Scenario> explicit_scenarios;
    for (int k = 0; k < 17; ++k) {
        const double f = k == 9 ? 60.0 : 0.25 * k; // one step no network can carry
        factors.push_back(f);
        explicit_scenarios.push_back(
            Scenario{fluxweave::batch::uniform_load_scaling(net.buses, f), {}});
    }
    BatchSolver solver = make_solver(c.threads, c.backend);
    WorkerTally tally;
    const auto scaled =
        records_of(solver.solve_scaled(net.buses, net.ybus, factors, kTol, kMaxIter, &tally));
    ASSERT_EQ(scaled.size(), factors.size());
    EXPECT_EQ(tally.scenarios_per_worker.size(), std::min<std::size_t>(c.threads, 17));
    for (std::size_t s = 0; s < factors.size(); ++s) {
        expect_same_record(scaled[s],
                           sequential_record(net, explicit_scenarios[s], c.backend, kTol, kMaxIter),
                           c.backend, "factor " + std::to_string(factors[s]));
    }
    EXPECT_FALSE(scaled[9].converged);
    EXPECT_TRUE(scaled[0].converged);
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
    const auto records = solve_ok(solver, five, {Scenario{}, sc});
    ASSERT_EQ(records.size(), 2u);
    std::vector<Bus> changed = five.buses;
    changed[2].p_spec = -0.9;
    changed[2].q_spec = -0.3;
    changed[4].p_spec = -0.2;
    changed[4].q_spec = 0.05;
    const std::vector<Bus> loaded_ref = testnet::dense_newton(five.buses, five.ybus);
    const std::vector<Bus> changed_ref = testnet::dense_newton(changed, five.ybus);
    for (std::size_t i = 0; i < five.buses.size(); ++i) {
        EXPECT_NEAR(records[0].voltage_mag[i], loaded_ref[i].voltage_mag, 1e-8);
        EXPECT_NEAR(records[0].voltage_ang[i], loaded_ref[i].voltage_ang, 1e-8);
        EXPECT_NEAR(records[1].voltage_mag[i], changed_ref[i].voltage_mag, 1e-8);
        EXPECT_NEAR(records[1].voltage_ang[i], changed_ref[i].voltage_ang, 1e-8);
    }
    EXPECT_GT(std::abs(records[1].voltage_mag[2] - records[0].voltage_mag[2]), 1e-3);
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
    const auto records = solve_ok(solver, net, scenarios);
    ASSERT_EQ(records.size(), scenarios.size());
    expect_same_record(records[5],
                       sequential_record(net, scenarios[5], Backend::Scalar, kTol, kMaxIter),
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

// ---- stopping -------------------------------------------------------------------------------

// Scenarios that would never end: with tol 0 no evaluation converges, and max_iter is out of
// reach, so only the workers' own look at the stop flag between Newton iterations ends them.
// The stop check answers true at its `stop_at`-th call (its first, or a later one while the
// workers keep running): the batch ends Stopped once every worker has ended, no scenario is
// counted as solved, the check is not asked again, and the solver with its pool then gives the
// records it gave before the stop. More scenarios than threads, so that the workers also pass by
// scenarios they have not taken.
struct EndlessCase {
    Backend backend;
    std::uint64_t threads;
    int stop_at;
};

class EndlessScenarios : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessScenarios, StopCheckEndsThemBetweenIterations) {
    const EndlessCase& c = GetParam();
    const Network net = template_network();
    const std::vector<Scenario> scenarios = varied_scenarios(7, true);
    BatchSolver solver = make_solver(c.threads, c.backend);
    const auto before = solve_ok(solver, net, scenarios);
    ASSERT_EQ(before.size(), scenarios.size());

    const std::vector<double> factors(3 * c.threads, 1.0);
    int asked = 0;
    WorkerTally tally;
    auto solved = solver.solve_scaled(net.buses, net.ybus, factors, 0.0,
                                      std::numeric_limits<std::uint64_t>::max(), &tally,
                                      [&] { return ++asked >= c.stop_at; });
    ASSERT_TRUE(std::holds_alternative<BatchError>(solved));
    EXPECT_TRUE(std::holds_alternative<BatchError::Stopped>(std::get<BatchError>(solved).kind));
    EXPECT_EQ(asked, c.stop_at);
    EXPECT_EQ(tally.scenarios_per_worker, std::vector<std::size_t>(c.threads, 0));

    const auto after = solve_ok(solver, net, scenarios);
    ASSERT_EQ(after.size(), scenarios.size());
    for (std::size_t s = 0; s < scenarios.size(); ++s) {
        expect_same_record(after[s], before[s], c.backend, "scenario " + std::to_string(s));
    }
}

std::vector<EndlessCase> endless_cases() {
    std::vector<EndlessCase> out;
    for (const Backend b : available_backends()) {
        for (const std::uint64_t t : {1u, 3u}) {
            out.push_back({b, t, 1});
        }
        out.push_back({b, 2, 3});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Backends, EndlessScenarios, ::testing::ValuesIn(endless_cases()),
                         [](const auto& info) {
                             return backend_name(info.param.backend) + "_t" +
                                    std::to_string(info.param.threads) + "_ask" +
                                    std::to_string(info.param.stop_at);
                         });

// A check that never answers true changes nothing: the batch runs to its end with the records of
// an unchecked one, the check being asked while it runs. The batch grows until it lasts long
// enough for the check to be asked, whatever the build's speed.
TEST(BatchSolver, StopCheckThatNeverStopsChangesNothing) {
    const Network net = template_network();
    BatchSolver solver = make_solver(2);
    int asked = 0;
    const auto never = [&] {
        ++asked;
        return false;
    };
    std::vector<double> factors;
    std::vector<BatchResultRecord> checked;
    for (std::size_t count = 500; asked == 0 && count <= 500000; count *= 4) {
        factors.clear();
        for (std::size_t k = 0; k < count; ++k) {
            factors.push_back(0.5 + 1e-5 * static_cast<double>(k));
        }
        checked = records_of(
            solver.solve_scaled(net.buses, net.ybus, factors, kTol, kMaxIter, nullptr, never));
    }
    ASSERT_GT(asked, 0);
    const auto plain =
        records_of(solver.solve_scaled(net.buses, net.ybus, factors, kTol, kMaxIter));
    EXPECT_TRUE(checked == plain);
}

// ---- forked processes -----------------------------------------------------------------------

// In a child made by fork() the parent's workers do not exist: a batch there builds a fresh
// pool (of the same size) instead of waiting for them, and the solver is dropped without
// joining them. The child reports through its exit status; an alarm ends a child that hangs.
// Not under the sanitizers, whose runtimes are not fork-safe in a threaded process.
TEST(BatchSolver, ForkedChildSolvesAndDropsItsSolver) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtimes do not support a child of a threaded process";
#else
    const Network net = template_network();
    const std::vector<Scenario> scenarios = varied_scenarios(8, false);
    auto solver = std::make_unique<BatchSolver>(make_solver(2));
    const auto parent_records = solve_ok(*solver, net, scenarios);
    ASSERT_EQ(parent_records.size(), scenarios.size());

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(20);
        int status = 0;
        auto solved = solver->solve(net.buses, net.ybus, scenarios, kTol, kMaxIter);
        const auto* records = std::get_if<std::vector<BatchResultRecord>>(&solved);
        if (records == nullptr || *records != parent_records) {
            status = 1;
        } else if (solver->pool() == nullptr || solver->pool()->size() != 2 ||
                   !solver->pool()->belongs_to_this_process()) {
            status = 2;
        }
        solver.reset();
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's pool is untouched by the child.
    EXPECT_EQ(solve_ok(*solver, net, scenarios), parent_records);
#endif
}

// A stop check that forks while the batch waits for its workers (a signal handler may) and then,
// in the child, returns or throws: the child's call ends at once, without the workers that
// stayed in the parent (with WorkersLeftInParent, or the check's exception), and not by
// destroying the slots as usual, which a worker may have been writing at the fork: the array of
// slots stays allocated there. The scenarios never end (tol 0), so no record is complete at the
// fork, and the parent stops its batch with the same call of the check.
struct ForkingCheck {
    const char* name;
    bool throws_in_child;
};

class StopCheckForks : public ::testing::TestWithParam<ForkingCheck> {};

TEST_P(StopCheckForks, ChildEndsItsCallAndLeavesTheSlotsAlone) {
    SKIP_FORK_UNDER_SANITIZERS();
    const bool throws_in_child = GetParam().throws_in_child;
    const Network net = template_network();
    BatchSolver solver = make_solver(2);
    const std::vector<double> factors(20000, 1.0); // slots of about 1.4 MiB
    const std::size_t slot_bytes = factors.size() * sizeof(BatchResultRecord);

    pid_t child = -1;
    std::size_t at_fork = 0;
    const auto check = [&] {
        child = fork();
        if (child == 0) {
            alarm(20);
            at_fork = forktest::bytes_in_use();
            if (throws_in_child) {
                throw std::runtime_error("in the child");
            }
            return false;
        }
        return true;
    };
    std::optional<BatchSolver::Results> solved;
    bool threw = false;
    try {
        solved = solver.solve_scaled(net.buses, net.ybus, factors, 0.0,
                                     std::numeric_limits<std::uint64_t>::max(), nullptr, check);
    } catch (const std::runtime_error& e) {
        threw = child == 0 && std::string_view(e.what()) == "in the child";
        if (!threw) {
            throw;
        }
    }
    if (child == 0) {
        const std::size_t now = forktest::bytes_in_use();
        const bool slots_kept = now + slot_bytes / 2 > at_fork;
        const bool ended = throws_in_child
                               ? threw
                               : solved && std::holds_alternative<BatchError>(*solved) &&
                                     std::get<BatchError>(*solved) ==
                                         BatchError{BatchError::WorkersLeftInParent{}};
        _exit(!ended ? 2 : !slots_kept ? 3 : 0);
    }
    ASSERT_NE(child, -1);
    ASSERT_TRUE(solved && std::holds_alternative<BatchError>(*solved));
    EXPECT_EQ(std::get<BatchError>(*solved), BatchError{BatchError::Stopped{}});
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the call did not end as expected, 3: slots freed";
}

INSTANTIATE_TEST_SUITE_P(Cases, StopCheckForks,
                         ::testing::Values(ForkingCheck{"CheckReturnsInTheChild", false},
                                           ForkingCheck{"CheckThrowsInTheChild", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace batchtest
