// A model's solves with the persistent solver's caches filled give what a model without them
// gives, bit for bit: the kept initial-guess structure, the kept islands and the island check
// that a converged run needs no second look at. Every network of tests/data is loaded the way
// Python loads it and solved cold, warm, and after reset.
#include "fluxweave/model/model.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fluxweave/solver/backends.hpp"
#include "fluxweave/solver/persistent_solver.hpp"
#include "fluxweave/solver/solve_buses.hpp"
#include "fluxweave/types/bus.hpp"

namespace {

namespace model = fluxweave::model;
using fluxweave::solver::SolveOutcome;
using fluxweave::solver::solve_buses;
using fluxweave::solver::SolveResult;
using fluxweave::types::Bus;

std::unique_ptr<model::ModelRecord> load(const std::string& name, double s_base_va,
                                         std::string_view backend = "scalar") {
    const std::string path = std::string(FLUXWEAVE_TEST_DATA_DIR) + "/" + name + "/input.json";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    model::LoadOptions options;
    options.s_base_va = s_base_va;
    options.backend = backend;
    auto loaded = model::load_model(path, text.str(), options);
    if (auto* error = std::get_if<model::LoadError>(&loaded)) {
        ADD_FAILURE() << error->message;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<model::ModelRecord>>(loaded));
}

void expect_same_voltages(const std::vector<Bus>& got, const std::vector<Bus>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].voltage_mag),
                  std::bit_cast<std::uint64_t>(want[i].voltage_mag))
            << "bus " << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].voltage_ang),
                  std::bit_cast<std::uint64_t>(want[i].voltage_ang))
            << "bus " << i;
        EXPECT_EQ(got[i].bus_type, want[i].bus_type) << "bus " << i;
    }
}

struct CacheCase {
    const char* network;
    double s_base_va;
};

class SolveCaches : public ::testing::TestWithParam<CacheCase> {};

// On every backend this build can solve with.
TEST_P(SolveCaches, WarmAndResetSolvesEqualAFreshModelBitForBit) {
    for (const fluxweave::solver::BackendEntry& entry : fluxweave::solver::backend_table) {
        if (!entry.available) {
            continue;
        }
        SCOPED_TRACE(std::string(entry.name));
        const auto reference = load(GetParam().network, GetParam().s_base_va, entry.name);
        const auto model = load(GetParam().network, GetParam().s_base_va, entry.name);
        ASSERT_TRUE(reference && model);
        const std::optional<model::SolveFailure> want_failure = model::solve_model(*reference);
        const std::vector<Bus> want = reference->buses;

        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            if (round == 2) {
                model::reset_model(*model);
                EXPECT_FALSE(model->persistent_solver.initial_guess.has_value());
                EXPECT_FALSE(model->persistent_solver.islands.has_value());
                EXPECT_FALSE(model->persistent_solver.jacobian_pattern.has_value());
            }
            EXPECT_EQ(model::solve_model(*model), want_failure);
            expect_same_voltages(model->buses, want);
            EXPECT_TRUE(model->persistent_solver.initial_guess.has_value());
            EXPECT_TRUE(model->persistent_solver.islands.has_value());
        }
    }
}

// The whole result of the solve sequence (reports and statistics) is the same from a
// persistent solver with filled caches as from a new one: what a batch worker relies on when
// it keeps its solver across scenarios.
TEST_P(SolveCaches, KeptSolverGivesTheSameReportsAndStatistics) {
    const auto model = load(GetParam().network, GetParam().s_base_va);
    ASSERT_TRUE(model);
    fluxweave::solver::PersistentSolver kept(model->backend);
    std::vector<Bus> warm_up = model->base_buses;
    (void)solve_buses(warm_up, model->ybus, kept, model->max_iter, model->tol);

    fluxweave::solver::PersistentSolver fresh(model->backend);
    std::vector<Bus> a = model->base_buses;
    std::vector<Bus> b = model->base_buses;
    const SolveResult with_caches =
        solve_buses(a, model->ybus, kept, model->max_iter, model->tol);
    const SolveResult without =
        solve_buses(b, model->ybus, fresh, model->max_iter, model->tol);
    EXPECT_EQ(with_caches.islands, without.islands);
    EXPECT_EQ(with_caches.stats, without.stats);
    expect_same_voltages(a, b);
}

INSTANTIATE_TEST_SUITE_P(
    TestData, SolveCaches,
    ::testing::Values(CacheCase{"two_bus", 1e6}, CacheCase{"mixed", 1e6},
                      CacheCase{"all_records", 1e6}, CacheCase{"sourceless_island", 1e6},
                      CacheCase{"spare_node", 1e6}, CacheCase{"spare_node_removed", 1e6},
                      CacheCase{"dead_line", 1e6}, CacheCase{"overloaded", 1e6},
                      CacheCase{"two_failing_islands", 1e6}, CacheCase{"open_transformers", 1e6}),
    [](const ::testing::TestParamInfo<CacheCase>& info) {
        return std::string(info.param.network);
    });

// A bus list solved once (its sourceless island now Slack at the placeholder) solved again with
// the kept solver: the guess and the islands follow that list's own bus types, as they do for a
// solver without caches, and the kept caches still serve the model's next solve.
TEST(SolveCaches, SolvedListSolvedAgainMatchesAFreshSolver) {
    const auto model = load("sourceless_island", 1e6);
    ASSERT_TRUE(model);
    std::vector<Bus> buses = model->base_buses;
    (void)solve_buses(buses, model->ybus, model->persistent_solver, model->max_iter,
                             model->tol);

    std::vector<Bus> copy = buses;
    fluxweave::solver::PersistentSolver fresh(model->backend);
    const SolveResult want =
        solve_buses(copy, model->ybus, fresh, model->max_iter, model->tol);
    const SolveResult got = solve_buses(buses, model->ybus, model->persistent_solver,
                                               model->max_iter, model->tol);
    EXPECT_EQ(got.islands, want.islands);
    EXPECT_EQ(got.stats, want.stats);
    expect_same_voltages(buses, copy);

    const auto reference = load("sourceless_island", 1e6);
    ASSERT_TRUE(reference);
    EXPECT_EQ(model::solve_model(*model), model::solve_model(*reference));
    expect_same_voltages(model->buses, reference->buses);
}

// A kept classification fits only the Slack buses it was made with.
TEST(SolveCaches, KeptIslandsRefuseOtherSlackBuses) {
    const auto model = load("mixed", 1e6);
    ASSERT_TRUE(model);
    ASSERT_FALSE(model::solve_model(*model).has_value());
    std::vector<Bus> buses = model->base_buses;
    std::size_t slack = 0;
    while (slack < buses.size() && buses[slack].bus_type != fluxweave::types::BusType::Slack) {
        ++slack;
    }
    ASSERT_LT(slack, buses.size());
    buses[slack].bus_type = fluxweave::types::BusType::PQ;
    EXPECT_THROW((void)model->persistent_solver.solve_with_stats(buses, model->ybus, 5, 1e-6),
                 fluxweave::InternalFault);
}

// A worker's kept result: solving into a result that holds another network's reports (more
// islands, longer lists) gives exactly the reports and statistics of a fresh one.
TEST(SolveCaches, KeptResultStorageGivesTheReportsOfAFreshResult) {
    const auto other = load("two_failing_islands", 1e6);
    const auto model = load("mixed", 1e6);
    ASSERT_TRUE(other && model);
    SolveResult kept;
    std::vector<Bus> other_buses = other->base_buses;
    fluxweave::solver::solve_buses_into(other_buses, other->ybus, other->persistent_solver,
                                        other->max_iter, other->tol, kept);
    ASSERT_GT(kept.islands.size(), 1u);

    std::vector<Bus> a = model->base_buses;
    std::vector<Bus> b = model->base_buses;
    fluxweave::solver::PersistentSolver first(model->backend);
    fluxweave::solver::PersistentSolver second(model->backend);
    fluxweave::solver::solve_buses_into(a, model->ybus, first, model->max_iter, model->tol, kept);
    const SolveResult fresh = solve_buses(b, model->ybus, second, model->max_iter, model->tol);
    EXPECT_EQ(kept.islands, fresh.islands);
    EXPECT_EQ(kept.stats, fresh.stats);
    expect_same_voltages(a, b);
}

// A stop check is asked between Newton iterations, on every backend: answering true ends the
// run Stopped after its first update, and the model keeps solving as a fresh one does; a check
// that never answers true changes nothing.
TEST(SolveCaches, StopCheckEndsTheRunBetweenIterations) {
    for (const fluxweave::solver::BackendEntry& entry : fluxweave::solver::backend_table) {
        if (!entry.available) {
            continue;
        }
        SCOPED_TRACE(std::string(entry.name));
        const auto reference = load("mixed", 1e6, entry.name);
        const auto model = load("mixed", 1e6, entry.name);
        ASSERT_TRUE(reference && model);
        std::vector<Bus> plain = reference->base_buses;
        fluxweave::solver::PersistentSolver unchecked(reference->backend);
        const SolveResult want =
            solve_buses(plain, reference->ybus, unchecked, reference->max_iter, reference->tol);
        ASSERT_GE(want.stats.mismatch_history.size(), 2u);

        int asked = 0;
        std::vector<Bus> never = reference->base_buses;
        fluxweave::solver::PersistentSolver checked(reference->backend);
        const SolveResult same =
            solve_buses(never, reference->ybus, checked, reference->max_iter, reference->tol, [&] {
                ++asked;
                return false;
            });
        EXPECT_EQ(same.stats, want.stats);
        EXPECT_EQ(asked, static_cast<int>(want.stats.mismatch_history.size()) - 1);
        expect_same_voltages(never, plain);

        std::vector<Bus> stopped = reference->base_buses;
        fluxweave::solver::PersistentSolver stopping(reference->backend);
        const SolveResult cut = solve_buses(stopped, reference->ybus, stopping,
                                            reference->max_iter, reference->tol, [] { return true; });
        EXPECT_EQ(cut.stats.outcome, SolveOutcome::Stopped);
        EXPECT_EQ(cut.stats.mismatch_history.size(), 1u);

        EXPECT_EQ(model::solve_model(*model, [] { return true; }),
                  (model::SolveFailure{model::SolveFailure::Kind::Stopped, {}}));
        EXPECT_EQ(model::solve_model(*model), model::solve_model(*reference));
        expect_same_voltages(model->buses, reference->buses);
    }
}

} // namespace
