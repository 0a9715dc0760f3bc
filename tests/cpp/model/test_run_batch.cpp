#include "fluxweave/model/run_batch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "fluxweave/batch/thread_pool.hpp"

namespace fluxweave::model {
namespace {

using batch::BusOverride;
using batch::Scenario;

std::unique_ptr<ModelRecord> load(const std::string& name, std::uint64_t max_iter = 20) {
    const std::string path = std::string(FLUXWEAVE_TEST_DATA_DIR) + "/" + name + "/input.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    LoadOptions options;
    options.max_iter = max_iter;
    auto loaded = load_model(path, text.str(), options);
    if (auto* error = std::get_if<LoadError>(&loaded)) {
        ADD_FAILURE() << error->message;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<ModelRecord>>(loaded));
}

const batch::ThreadPool* cached_pool(const ModelRecord& m) {
    return m.batch_solver ? m.batch_solver->second.pool() : nullptr;
}

std::vector<BatchResultRecord> records_of(batch::BatchSolver::Results ran) {
    if (auto* error = std::get_if<batch::BatchError>(&ran)) {
        ADD_FAILURE() << error->text();
        return {};
    }
    return std::move(std::get<std::vector<BatchResultRecord>>(ran));
}

std::vector<BatchResultRecord> run_ok(ModelRecord& m, std::vector<Scenario> scenarios,
                                      std::optional<std::uint64_t> threads) {
    return records_of(run_batch(m, std::move(scenarios), threads));
}

// ---- the pool cache -------------------------------------------------------------------------

// 2, then 4, then 4: a pool of 2 is built, a pool of 4 replaces it, then that pool is reused.
TEST(RunBatch, PoolIsCachedPerThreadCount) {
    auto m = load("mixed");
    ASSERT_TRUE(m);
    (void)run_ok(*m, {Scenario{}}, 2);
    ASSERT_TRUE(m->batch_solver);
    EXPECT_EQ(m->batch_solver->first, 2u);
    EXPECT_EQ(cached_pool(*m)->size(), 2u);
    (void)run_ok(*m, {Scenario{}}, 4);
    const batch::ThreadPool* four = cached_pool(*m);
    EXPECT_EQ(m->batch_solver->first, 4u);
    EXPECT_EQ(four->size(), 4u);
    (void)run_ok(*m, {Scenario{}, Scenario{}}, 4);
    EXPECT_EQ(cached_pool(*m), four);
}

struct CountCase {
    const char* name;
    std::optional<std::uint64_t> requested;
    std::uint64_t used;
};

class ThreadCounts : public ::testing::TestWithParam<CountCase> {};

// None takes the default count, 0 is taken as 1; the pool is cached even for a batch without
// scenarios and for one that fails validation.
TEST_P(ThreadCounts, PoolBuiltAndCachedBeforeValidation) {
    const CountCase& c = GetParam();
    EXPECT_EQ(batch_thread_count(c.requested), c.used);
    for (const bool invalid : {false, true}) {
        auto m = load("mixed");
        ASSERT_TRUE(m);
        std::vector<Scenario> scenarios;
        if (invalid) {
            scenarios.push_back(Scenario{{BusOverride{0.0, 0.0, std::nullopt, 6}}, {}});
        }
        auto ran = run_batch(*m, std::move(scenarios), c.requested);
        if (invalid) {
            ASSERT_TRUE(std::holds_alternative<batch::BatchError>(ran));
            EXPECT_EQ(std::get<batch::BatchError>(ran).text(),
                      "scenario 0 overrides bus 6, but the template has only 6 bus(es)");
        } else {
            ASSERT_TRUE(std::holds_alternative<std::vector<BatchResultRecord>>(ran));
            EXPECT_TRUE(std::get<std::vector<BatchResultRecord>>(ran).empty());
        }
        ASSERT_TRUE(m->batch_solver);
        EXPECT_EQ(m->batch_solver->first, c.used);
        EXPECT_EQ(cached_pool(*m)->size(), c.used);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadCounts,
                         ::testing::Values(CountCase{"Default", std::nullopt,
                                                     batch::default_thread_count()},
                                           CountCase{"Zero", 0, 1}, CountCase{"Three", 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A count whose pool cannot be built fails with the pool's text and leaves the cached pool in
// place, still used for its own count.
TEST(RunBatch, UnbuildablePoolLeavesTheCacheAsItWas) {
    auto m = load("mixed");
    ASSERT_TRUE(m);
    (void)run_ok(*m, {Scenario{}}, 2);
    const batch::ThreadPool* two = cached_pool(*m);
    auto ran = run_batch_scaled(*m, std::vector<double>{1.0}, std::uint64_t{1} << 62);
    ASSERT_TRUE(std::holds_alternative<batch::BatchError>(ran));
    EXPECT_EQ(std::get<batch::BatchError>(ran).text(),
              "failed to build the batch thread pool: cannot start 4611686018427387904 threads");
    EXPECT_EQ(m->batch_solver->first, 2u);
    EXPECT_EQ(cached_pool(*m), two);
    EXPECT_EQ(run_ok(*m, {Scenario{}}, 2).size(), 1u);
    EXPECT_EQ(cached_pool(*m), two);
}

// ---- results --------------------------------------------------------------------------------

// max_iter 0: no evaluation at all; the voltages are the linear initial guess, with the
// sourceless island at the placeholder.
TEST(RunBatch, NoIterationsGiveTheInitialGuess) {
    auto m = load("sourceless_island", 0);
    ASSERT_TRUE(m);
    const std::vector<types::Bus> guess = initial_guess_buses(*m);
    const auto results = run_ok(*m, {Scenario{}, Scenario{}}, 2);
    ASSERT_EQ(results.size(), 2u);
    for (const BatchResultRecord& r : results) {
        EXPECT_EQ(r.iterations, 0u);
        EXPECT_EQ(r.max_mismatch, 0.0);
        EXPECT_FALSE(r.converged);
        ASSERT_EQ(r.voltage_mag.size(), guess.size());
        int zeros = 0;
        for (std::size_t i = 0; i < guess.size(); ++i) {
            if (r.voltage_mag[i] == 0.0) {
                ++zeros;
                EXPECT_EQ(r.voltage_ang[i], 0.0);
            } else {
                EXPECT_EQ(r.voltage_mag[i], guess[i].voltage_mag) << i;
                EXPECT_EQ(r.voltage_ang[i], guess[i].voltage_ang) << i;
            }
        }
        EXPECT_EQ(zeros, 2); // the two buses of the island without a source
    }
}

// A batch of the loaded injections gives what solve() gives, and leaves the model's buses, its
// template and its own solver's caches as they were.
TEST(RunBatch, EqualsSolveAndLeavesTheModelAlone) {
    auto m = load("mixed");
    ASSERT_TRUE(m);
    const std::vector<types::Bus> base = m->base_buses;
    const std::vector<types::Bus> working = m->buses;
    std::vector<BatchResultRecord> results = run_ok(*m, {Scenario{}}, 3);
    const auto scaled = records_of(run_batch_scaled(*m, std::vector<double>{1.0}, 3));
    results.insert(results.end(), scaled.begin(), scaled.end());
    EXPECT_EQ(m->base_buses, base);
    EXPECT_EQ(m->buses, working);
    EXPECT_FALSE(m->persistent_solver.jacobian_pattern.has_value());
    ASSERT_EQ(results.size(), 2u);
    ASSERT_FALSE(solve_model(*m).has_value());
    std::vector<double> mag;
    std::vector<double> ang;
    for (const types::Bus& b : m->buses) {
        mag.push_back(b.voltage_mag);
        ang.push_back(b.voltage_ang);
    }
    for (const BatchResultRecord& r : results) {
        EXPECT_TRUE(r.converged);
        EXPECT_EQ(r.voltage_mag, mag);
        EXPECT_EQ(r.voltage_ang, ang);
    }
}

// A time series over a model: one scenario per factor scaling the loaded buses' constant-power
// injections, the same records as the explicit scenarios of uniform_load_scaling.
TEST(RunBatchScaled, EqualsTheExplicitScalingScenarios) {
    auto m = load("sourceless_island");
    ASSERT_TRUE(m);
    const std::vector<double> factors = {0.5, 2.0, 0.0};
    std::vector<Scenario> scenarios;
    for (const double f : factors) {
        scenarios.push_back(Scenario{batch::uniform_load_scaling(m->base_buses, f), {}});
        EXPECT_EQ(scenarios.back().overrides.size(), 2u); // the two loaded buses
    }
    const auto scaled = records_of(run_batch_scaled(*m, factors, 2));
    EXPECT_EQ(scaled, run_ok(*m, scenarios, 2));
    ASSERT_EQ(scaled.size(), 3u);
    EXPECT_NE(scaled[0].voltage_mag, scaled[1].voltage_mag);
}

// ---- stopping -------------------------------------------------------------------------------

// A batch stopped inside scenarios that would never end (tol 0, max_iter out of reach) ends
// Stopped and leaves the model as it was: the cached pool, reused, and the model's own solve
// give what a fresh model gives, bit for bit, without a reset in between.
TEST(RunBatchScaled, StoppedInsideEndlessScenariosLeavesTheModelAsFresh) {
    auto m = load("mixed");
    auto fresh = load("mixed");
    ASSERT_TRUE(m && fresh);
    const std::vector<double> factors = {0.5, 1.0, 1.5, 0.0};
    (void)run_ok(*m, {Scenario{}}, 2);
    const batch::ThreadPool* two = cached_pool(*m);

    m->tol = 0.0;
    m->max_iter = std::numeric_limits<std::uint64_t>::max();
    auto ran = run_batch_scaled(*m, factors, 2, [] { return true; });
    ASSERT_TRUE(std::holds_alternative<batch::BatchError>(ran));
    EXPECT_TRUE(
        std::holds_alternative<batch::BatchError::Stopped>(std::get<batch::BatchError>(ran).kind));
    m->tol = fresh->tol;
    m->max_iter = fresh->max_iter;

    EXPECT_EQ(cached_pool(*m), two);
    EXPECT_EQ(records_of(run_batch_scaled(*m, factors, 2)),
              records_of(run_batch_scaled(*fresh, factors, 2)));
    EXPECT_EQ(solve_model(*m), solve_model(*fresh));
    EXPECT_EQ(m->buses, fresh->buses);
}

} // namespace
} // namespace fluxweave::model
