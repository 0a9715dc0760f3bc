#include "fluxweave/solver/persistent_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "networks.hpp"

namespace {

using fluxweave::solver::Backend;
using fluxweave::solver::backend_table;
using fluxweave::solver::BackendEntry;
using fluxweave::solver::is_available;
using fluxweave::solver::IslandReport;
using fluxweave::solver::IslandStatus;
using fluxweave::solver::PersistentSolver;
using fluxweave::solver::SolveOutcome;
using fluxweave::solver::SolveResult;
using namespace testnet;

using Indices = std::vector<std::uint64_t>;

// ---------------------------------------------------------------------------------------------
// Islands: each case is a network, a run length and the reports expected in component order.

struct IslandCase {
    std::string name;
    std::function<Network()> network;
    std::uint64_t max_iter;
    double tol;
    SolveOutcome outcome;
    std::vector<IslandReport> reports;
};

void PrintTo(const IslandCase& c, std::ostream* os) {
    *os << c.name;
}

// Island {0, 2, 3}: Slack 3, PQ 0 and 2; island {1}: a PQ bus alone; island {4, 5}: PV 4 and
// PQ 5 without a Slack bus. The slack has the highest index of its island, so component order
// (by smallest bus) differs from slack order.
Network mixed() {
    return testnet::make({bus(BusType::PQ, 1.0, -0.3, -0.1), bus(BusType::PQ, 1.0, -0.2),
                          bus(BusType::PQ, 1.0, -0.4, -0.2), bus(BusType::Slack, 1.01),
                          bus(BusType::PV, 1.02, 0.3), bus(BusType::PQ, 1.0, -0.3)},
                         {line(3, 0, 0.01, 0.1), line(0, 2, 0.02, 0.1), line(4, 5, 0.01, 0.1)});
}

Network all_sourceless() {
    return testnet::make(
        {bus(BusType::PQ, 1.0, -0.3), bus(BusType::PV, 1.02, 0.1), bus(BusType::PQ, 1.0, -0.1)},
        {line(0, 1, 0.01, 0.1)});
}

// Island {0, 1, 2} with two Slack buses (0 and 2) around a PQ bus; island {3, 4} with one.
Network multi_slack() {
    return testnet::make({bus(BusType::Slack, 1.0), bus(BusType::PQ, 1.0, -0.5, -0.2),
                          bus(BusType::Slack, 1.02), bus(BusType::Slack),
                          bus(BusType::PQ, 1.0, -0.1)},
                         {line(0, 1, 0.01, 0.1), line(1, 2, 0.01, 0.1), line(3, 4, 0.0, 0.1)});
}

// Lines followed by the two lines whose admittances cancel between a and b.
std::vector<Line> with_cancelling(std::vector<Line> lines, std::uint64_t a, std::uint64_t b) {
    for (const Line& l : testnet::cancelling_lines(a, b)) {
        lines.push_back(l);
    }
    return lines;
}

// Island {0, 1}: Slack and an unloaded PQ bus, balanced at the start. Island {2, 3}: Slack and
// a loaded PQ bus joined by lines whose admittances cancel, so its Jacobian rows are all zero.
Network balanced_and_singular() {
    return testnet::make(
        {bus(BusType::Slack), bus(BusType::PQ), bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.3)},
        with_cancelling({line(0, 1, 0.01, 0.1)}, 2, 3));
}

// Island {0, 1, 2}: Slack 0 and 1 and a loaded PQ bus 2 joined by lines whose admittances
// cancel (zero Jacobian rows); island {3, 4}: Slack and a loaded PQ bus. The multi-slack island
// makes the whole run singular, and the loaded one-slack island fails with it.
Network multi_slack_singular() {
    return testnet::make({bus(BusType::Slack), bus(BusType::Slack, 1.01),
                          bus(BusType::PQ, 1.0, -0.3), bus(BusType::Slack),
                          bus(BusType::PQ, 1.0, -0.1)},
                         with_cancelling({line(0, 1, 0.01, 0.1), line(3, 4, 0.0, 0.1)}, 0, 2));
}

// Slack 0 - PQ 1 by a line, a tapped transformer with magnetising admittance from bus 1 to bus
// 2 with the given statuses, loaded PQ buses 2 - 3 by a line: a transformer not closed on both
// sides cuts buses 2 and 3 off into an island without a source, and the rest solves.
Network behind_open_transformer(std::uint8_t from_status, std::uint8_t to_status) {
    const Transformer t = testnet::switched_transformer(1, 2, from_status, to_status);
    return testnet::make({bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.5, -0.2),
                          bus(BusType::PQ, 1.0, -0.3, -0.1), bus(BusType::PQ, 1.0, -0.2)},
                         {line(0, 1, 0.01, 0.1), line(2, 3, 0.02, 0.1)}, {t});
}

// Two one-slack islands; the meshed one needs several iterations, the other converges fast.
Network two_islands() {
    Network m = testnet::meshed(false);
    std::vector<Bus> buses = m.buses;
    buses.push_back(bus(BusType::Slack));
    buses.push_back(bus(BusType::PQ, 1.0, -0.2, -0.05));
    return testnet::make(std::move(buses),
                         {line(0, 1, 0.02, 0.06, 0.03), line(1, 2, 0.05, 0.19, 0.02),
                          line(2, 3, 0.06, 0.17, 0.02), line(3, 4, 0.01, 0.04, 0.0),
                          line(4, 0, 0.08, 0.24, 0.025), line(1, 3, 0.06, 0.18, 0.02),
                          line(5, 6, 0.01, 0.1)});
}

const Indices none;

// Every case runs on every backend that solves: the reports depend on the outcome and the
// final voltages alone, which the backends agree on.
constexpr Backend solving_backends[] = {Backend::Scalar, Backend::Block, Backend::KluNative};

std::string backend_name(Backend backend) {
    for (const BackendEntry& entry : backend_table) {
        if (entry.code == backend) {
            return std::string(entry.name);
        }
    }
    return "unknown";
}

class Islands : public ::testing::TestWithParam<std::tuple<IslandCase, Backend>> {};

TEST_P(Islands, Reports) {
    const IslandCase c = std::get<0>(GetParam());
    Network net = c.network();
    PersistentSolver solver(std::get<1>(GetParam()));
    const SolveResult result = solver.solve_with_stats(net.buses, net.ybus, c.max_iter, c.tol);
    EXPECT_EQ(result.stats.outcome, c.outcome);
    ASSERT_EQ(result.islands.size(), c.reports.size());
    for (std::size_t k = 0; k < c.reports.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(result.islands[k].bus_indices, c.reports[k].bus_indices);
        EXPECT_EQ(result.islands[k].slack_indices, c.reports[k].slack_indices);
        EXPECT_EQ(static_cast<int>(result.islands[k].status),
                  static_cast<int>(c.reports[k].status));
    }
}

const IslandCase island_cases[] = {
    IslandCase{"component_order",
               mixed,
               20,
               1e-8,
               SolveOutcome::Converged,
               {{{0, 2, 3}, {3}, IslandStatus::Converged},
                {{1}, none, IslandStatus::Sourceless},
                {{4, 5}, none, IslandStatus::Sourceless}}},
    // Nothing left to solve: one evaluation of an empty mismatch.
    IslandCase{"all_sourceless",
               all_sourceless,
               20,
               1e-8,
               SolveOutcome::Converged,
               {{{0, 1}, none, IslandStatus::Sourceless}, {{2}, none, IslandStatus::Sourceless}}},
    IslandCase{"behind_transformer_to_open",
               [] { return behind_open_transformer(1, 0); },
               20,
               1e-8,
               SolveOutcome::Converged,
               {{{0, 1}, {0}, IslandStatus::Converged}, {{2, 3}, none, IslandStatus::Sourceless}}},
    IslandCase{"behind_transformer_from_open",
               [] { return behind_open_transformer(0, 1); },
               20,
               1e-8,
               SolveOutcome::Converged,
               {{{0, 1}, {0}, IslandStatus::Converged}, {{2, 3}, none, IslandStatus::Sourceless}}},
    IslandCase{"behind_transformer_both_open",
               [] { return behind_open_transformer(0, 0); },
               20,
               1e-8,
               SolveOutcome::Converged,
               {{{0, 1}, {0}, IslandStatus::Converged}, {{2, 3}, none, IslandStatus::Sourceless}}},
    IslandCase{"lone_slack",
               [] { return testnet::make({bus(BusType::Slack)}, {}); },
               20,
               1e-8,
               SolveOutcome::Converged,
               {{{0}, {0}, IslandStatus::Converged}}},
    IslandCase{
        "multi_slack",
        multi_slack,
        20,
        1e-8,
        SolveOutcome::Converged,
        {{{0, 1, 2}, {0, 2}, IslandStatus::MultiSlack}, {{3, 4}, {3}, IslandStatus::Converged}}},
    IslandCase{
        "multi_slack_makes_the_run_singular",
        multi_slack_singular,
        20,
        1e-8,
        SolveOutcome::Singular,
        {{{0, 1, 2}, {0, 1}, IslandStatus::MultiSlack}, {{3, 4}, {3}, IslandStatus::Singular}}},
    // Judged at the starting voltages: the balanced island passes, the loaded one fails.
    IslandCase{"max_iter_0",
               balanced_and_singular,
               0,
               1e-8,
               SolveOutcome::MaxIterations,
               {{{0, 1}, {0}, IslandStatus::Converged}, {{2, 3}, {2}, IslandStatus::NotConverged}}},
    IslandCase{"singular_with_one_island_below_tol",
               balanced_and_singular,
               20,
               1e-8,
               SolveOutcome::Singular,
               {{{0, 1}, {0}, IslandStatus::Converged}, {{2, 3}, {2}, IslandStatus::Singular}}},
    // One update leaves the meshed island far from balance and brings the small one close,
    // but not below this tol.
    IslandCase{"max_iterations_not_converged",
               two_islands,
               1,
               1e-12,
               SolveOutcome::MaxIterations,
               {{{0, 1, 2, 3, 4}, {0}, IslandStatus::NotConverged},
                {{5, 6}, {5}, IslandStatus::NotConverged}}}};

INSTANTIATE_TEST_SUITE_P(PersistentSolver, Islands,
                         ::testing::Combine(::testing::ValuesIn(island_cases),
                                            ::testing::ValuesIn(solving_backends)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" +
                                    backend_name(std::get<1>(info.param));
                         });

// A run stopped by max_iter right after the update that balances every island: the outcome is
// MaxIterations, yet every one-slack island is judged Converged at the final voltages.
TEST(PersistentSolver, MaxIterationsWithIslandsConverged) {
    Network full = two_islands();
    PersistentSolver first;
    const SolveResult converged = first.solve_with_stats(full.buses, full.ybus, 30, 1e-10);
    ASSERT_EQ(converged.stats.outcome, SolveOutcome::Converged);
    const std::uint64_t updates = converged.stats.mismatch_history.size() - 1;

    Network cut = two_islands();
    PersistentSolver second;
    const SolveResult stopped = second.solve_with_stats(cut.buses, cut.ybus, updates, 1e-10);
    EXPECT_EQ(stopped.stats.outcome, SolveOutcome::MaxIterations);
    EXPECT_EQ(stopped.stats.mismatch_history.size(), updates);
    ASSERT_EQ(stopped.islands.size(), 2u);
    EXPECT_EQ(stopped.islands[0].status, IslandStatus::Converged);
    EXPECT_EQ(stopped.islands[1].status, IslandStatus::Converged);
    EXPECT_EQ(stopped.islands, converged.islands);
}

// The islands are those the Y-bus carries: one made without them is a broken invariant, not a
// network without islands.
TEST(PersistentSolver, YBusWithoutItsIslandsIsAnInternalFault) {
    Network net = testnet::two_bus(0.5, 0.2, 0.1);
    net.ybus.components.clear();
    net.ybus.labels = {};
    PersistentSolver solver;
    EXPECT_THROW((void)solver.solve_with_stats(net.buses, net.ybus, 20, 1e-8), InternalFault);
}

// The placeholder overwrites type, voltage and constant-power injection only.
TEST(PersistentSolver, PlaceholderKeepsTermsAndLimits) {
    Network net = all_sourceless();
    net.buses[0].zip_terms = {{-0.1, -0.02, testnet::ZipKind::ConstantImpedance}};
    net.buses[0].q_min = -0.5;
    net.buses[0].q_max = 0.7;
    net.buses[0].u_rated = 10500.0;
    net.buses[1].voltage_ang = 0.1;
    const std::vector<Bus> before = net.buses;
    PersistentSolver solver;
    const SolveResult result = solver.solve_with_stats(net.buses, net.ybus, 20, 1e-8);
    EXPECT_EQ(result.stats.mismatch_history, std::vector<double>{0.0});
    for (std::size_t i = 0; i < net.buses.size(); ++i) {
        SCOPED_TRACE(i);
        Bus expected = before[i];
        expected.bus_type = BusType::Slack;
        expected.voltage_mag = 0.0;
        expected.voltage_ang = 0.0;
        expected.p_spec = 0.0;
        expected.q_spec = 0.0;
        EXPECT_EQ(net.buses[i], expected);
    }
}

// The island check folds like the Newton norm: a NaN in an island's own rows makes it fail,
// whatever tol, while the other island is judged on its own rows.
TEST(PersistentSolver, NanInAnIslandFailsThatIsland) {
    Network net = balanced_and_singular();
    net.buses[3].q_spec = std::numeric_limits<double>::quiet_NaN();
    PersistentSolver solver;
    const SolveResult result = solver.solve_with_stats(net.buses, net.ybus, 0, 1e300);
    ASSERT_EQ(result.islands.size(), 2u);
    EXPECT_EQ(result.islands[0].status, IslandStatus::Converged);
    EXPECT_EQ(result.islands[1].status, IslandStatus::NotConverged);
}

// ---------------------------------------------------------------------------------------------
// Caches.

TEST(PersistentSolver, SecondSolveReusesPatternAndSystem) {
    const Network start = testnet::meshed(true);
    PersistentSolver solver;
    Network a = start;
    const SolveResult first = solver.solve_with_stats(a.buses, a.ybus, 30, 1e-10);
    ASSERT_EQ(first.stats.outcome, SolveOutcome::Converged);
    ASSERT_TRUE(solver.jacobian_pattern.has_value());
    ASSERT_TRUE(solver.scalar_system.has_value());
    const auto* entries = solver.jacobian_pattern->entries.data();
    const std::uint64_t first_factors = solver.scalar_system->factorizations();
    EXPECT_EQ(first_factors, first.stats.mismatch_history.size() - 1);

    // The same system keeps counting: it was not rebuilt. The same pattern storage is in use.
    Network b = start;
    const SolveResult second = solver.solve_with_stats(b.buses, b.ybus, 30, 1e-10);
    EXPECT_EQ(solver.jacobian_pattern->entries.data(), entries);
    EXPECT_EQ(solver.scalar_system->factorizations(),
              first_factors + second.stats.mismatch_history.size() - 1);

    // Same start, same result, bit for bit, with or without the caches.
    EXPECT_EQ(b.buses, a.buses);
    EXPECT_EQ(second.stats, first.stats);
    EXPECT_EQ(second.islands, first.islands);
    PersistentSolver fresh;
    Network c = start;
    const SolveResult third = fresh.solve_with_stats(c.buses, c.ybus, 30, 1e-10);
    EXPECT_EQ(c.buses, a.buses);
    EXPECT_EQ(third.stats, first.stats);
}

// A list solved once has its sourceless islands at the placeholder, all Slack: solving it again
// sees the same bus types after the placeholder, so the kept caches still fit, and the islands
// are classified by the bus types on entry (the former sourceless ones now have Slack buses),
// exactly as a solver without caches classifies them.
TEST(PersistentSolver, SolvingAPlaceholderListAgainClassifiesItsEntryTypes) {
    Network net = mixed();
    PersistentSolver kept;
    (void)kept.solve_with_stats(net.buses, net.ybus, 20, 1e-8);

    Network copy = net;
    PersistentSolver fresh;
    const SolveResult want = fresh.solve_with_stats(copy.buses, copy.ybus, 20, 1e-8);
    ASSERT_EQ(want.islands.size(), 3U);
    EXPECT_EQ(want.islands[1].status, IslandStatus::Converged);  // {1}: one Slack now
    EXPECT_EQ(want.islands[2].status, IslandStatus::MultiSlack); // {4, 5}: two

    const SolveResult got = kept.solve_with_stats(net.buses, net.ybus, 20, 1e-8);
    EXPECT_EQ(got.islands, want.islands);
    EXPECT_EQ(got.stats, want.stats);
    EXPECT_EQ(net.buses, copy.buses);

    // The kept classification is still the one of the first list's entry types.
    Network first = mixed();
    const SolveResult again = kept.solve_with_stats(first.buses, first.ybus, 20, 1e-8);
    EXPECT_EQ(again.islands[1].status, IslandStatus::Sourceless);
    EXPECT_EQ(again.islands[2].status, IslandStatus::Sourceless);
}

// One solver taking, with a reset before each, networks of other sizes, bus types and islands
// (and run lengths that end Converged, MaxIterations or Singular): every result equals that of
// a fresh solver bit for bit, so the working storage kept between solves (the iteration's lists
// and values, the island check's injections) carries nothing stale across a reset. A second
// solve of the same network without a reset matches too.
class KeptStorage : public ::testing::TestWithParam<Backend> {};

TEST_P(KeptStorage, ResetThenOtherNetworksSolveLikeAFreshSolver) {
    struct Step {
        std::function<Network()> network;
        std::uint64_t max_iter;
    };
    const std::vector<Step> steps = {
        {[] { return testnet::meshed(true); }, 30},  {[] { return mixed(); }, 1},
        {[] { return two_islands(); }, 30},          {[] { return testnet::meshed(false); }, 2},
        {[] { return balanced_and_singular(); }, 5}, {[] { return multi_slack(); }, 30},
        {[] { return all_sourceless(); }, 30},       {[] { return testnet::meshed(true); }, 0},
    };
    PersistentSolver kept(GetParam());
    for (std::size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(k);
        kept.reset();
        for (int again = 0; again < 2; ++again) {
            Network mine = steps[k].network();
            const SolveResult got =
                kept.solve_with_stats(mine.buses, mine.ybus, steps[k].max_iter, 1e-9);
            PersistentSolver fresh(GetParam());
            Network theirs = steps[k].network();
            const SolveResult want =
                fresh.solve_with_stats(theirs.buses, theirs.ybus, steps[k].max_iter, 1e-9);
            EXPECT_EQ(mine.buses, theirs.buses);
            EXPECT_EQ(got.stats, want.stats);
            EXPECT_EQ(got.islands, want.islands);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PersistentSolver, KeptStorage, ::testing::ValuesIn(solving_backends),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return backend_name(info.param);
                         });

TEST(PersistentSolver, ResetEmptiesTheCaches) {
    Network net = testnet::meshed(false);
    PersistentSolver solver;
    (void)solver.solve_with_stats(net.buses, net.ybus, 30, 1e-10);
    ASSERT_TRUE(solver.jacobian_pattern.has_value());
    ASSERT_TRUE(solver.scalar_system.has_value());
    solver.reset();
    EXPECT_FALSE(solver.jacobian_pattern.has_value());
    EXPECT_FALSE(solver.scalar_system.has_value());
    EXPECT_EQ(solver.backend(), Backend::Scalar);

    // The next solve rebuilds both: the new system has counted only its own factorisations.
    Network again = testnet::meshed(false);
    const SolveResult result = solver.solve_with_stats(again.buses, again.ybus, 30, 1e-10);
    ASSERT_TRUE(solver.scalar_system.has_value());
    EXPECT_EQ(solver.scalar_system->factorizations(), result.stats.mismatch_history.size() - 1);
}

// A run that converges at its first evaluation builds no system; a failed build leaves none.
TEST(PersistentSolver, SystemSlotStaysEmptyWithoutALinearSolve) {
    Network net = testnet::two_bus(0.0, 0.0, 0.1);
    PersistentSolver solver;
    (void)solver.solve_with_stats(net.buses, net.ybus, 20, 1e-8);
    EXPECT_TRUE(solver.jacobian_pattern.has_value());
    EXPECT_FALSE(solver.scalar_system.has_value());
}

// The block backend keeps its analysis in block_symbolic, made at the first linear solve and
// used unchanged by later solves; it fills no other slot, and reset empties it.
TEST(PersistentSolver, BlockAnalysisIsCachedUntilReset) {
    const Network start = testnet::meshed(true);
    PersistentSolver solver(Backend::Block);
    Network a = start;
    const SolveResult first = solver.solve_with_stats(a.buses, a.ybus, 30, 1e-10);
    ASSERT_EQ(first.stats.outcome, SolveOutcome::Converged);
    ASSERT_TRUE(solver.block_symbolic.has_value());
    EXPECT_FALSE(solver.jacobian_pattern.has_value());
    EXPECT_FALSE(solver.scalar_system.has_value());
    const std::uint64_t* perm = solver.block_symbolic->perm.data();

    Network b = start;
    const SolveResult second = solver.solve_with_stats(b.buses, b.ybus, 30, 1e-10);
    EXPECT_EQ(solver.block_symbolic->perm.data(), perm);
    EXPECT_EQ(b.buses, a.buses);
    EXPECT_EQ(second.stats, first.stats);

    PersistentSolver scalar;
    Network c = start;
    const SolveResult reference = scalar.solve_with_stats(c.buses, c.ybus, 30, 1e-10);
    EXPECT_EQ(reference.stats.mismatch_history.size(), first.stats.mismatch_history.size());
    for (std::size_t i = 0; i < c.buses.size(); ++i) {
        EXPECT_NEAR(a.buses[i].voltage_mag, c.buses[i].voltage_mag, 1e-9);
        EXPECT_NEAR(a.buses[i].voltage_ang, c.buses[i].voltage_ang, 1e-9);
    }

    solver.reset();
    EXPECT_FALSE(solver.block_symbolic.has_value());
    EXPECT_EQ(solver.backend(), Backend::Block);
    Network d = start;
    const SolveResult third = solver.solve_with_stats(d.buses, d.ybus, 30, 1e-10);
    EXPECT_TRUE(solver.block_symbolic.has_value());
    EXPECT_EQ(d.buses, a.buses);
    EXPECT_EQ(third.stats, first.stats);
}

TEST(PersistentSolver, BlockSlotStaysEmptyWithoutALinearSolve) {
    Network net = testnet::two_bus(0.0, 0.0, 0.1);
    PersistentSolver solver(Backend::Block);
    (void)solver.solve_with_stats(net.buses, net.ybus, 20, 1e-8);
    EXPECT_FALSE(solver.block_symbolic.has_value());
}

// The constructor admits exactly the backends that the table marks available.
TEST(PersistentSolver, AdmitsExactlyTheAvailableBackends) {
    for (const BackendEntry& entry : backend_table) {
        SCOPED_TRACE(std::string(entry.name));
        if (entry.available) {
            EXPECT_EQ(PersistentSolver{entry.code}.backend(), entry.code);
        } else {
            EXPECT_THROW(PersistentSolver{entry.code}, InternalFault);
        }
    }
    EXPECT_TRUE(is_available(Backend::Scalar));
    EXPECT_TRUE(is_available(Backend::Block));
    EXPECT_EQ(PersistentSolver{}.backend(), Backend::Scalar);
}

TEST(PersistentSolver, BusListMustMatchTheYBus) {
    Network net = testnet::meshed(false);
    net.buses.pop_back();
    PersistentSolver solver;
    EXPECT_THROW((void)solver.solve_with_stats(net.buses, net.ybus, 5, 1e-8), InternalFault);
}

} // namespace
