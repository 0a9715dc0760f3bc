// The "klu_native" backend end to end: the persistent solver on it gives the scalar backend's
// voltages (to 1e-9), iteration counts and island reports on meshed and radial networks, and
// keeps its native system between solves until reset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fluxweave/solver/persistent_solver.hpp"
#include "networks.hpp"

namespace {

using fluxweave::solver::Backend;
using fluxweave::solver::PersistentSolver;
using fluxweave::solver::SolveOutcome;
using fluxweave::solver::SolveResult;
using namespace testnet;

// A random tree of n buses hung from slack bus 0 (bus i joins a uniformly chosen earlier bus),
// every 40th other bus a PV generator, the rest PQ loads; with `loops`, every fifth bus also
// joins its grandparent's parent, which makes the network meshed.
Network generated(std::uint64_t n, bool loops, std::uint64_t seed) {
    std::uint64_t state = seed;
    std::vector<Bus> buses;
    const double load = 2.0 / static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i == 0) {
            buses.push_back(bus(BusType::Slack, 1.0));
        } else if (i % 40 == 0) {
            buses.push_back(bus(BusType::PV, 1.01, 15.0 * load));
        } else {
            buses.push_back(bus(BusType::PQ, 1.0, -load * (0.5 + uniform(state)),
                                -0.3 * load * (0.5 + uniform(state))));
        }
    }
    std::vector<std::uint64_t> parent(n, 0);
    std::vector<Line> lines;
    for (std::uint64_t i = 1; i < n; ++i) {
        parent[i] = static_cast<std::uint64_t>(uniform(state) * static_cast<double>(i));
        lines.push_back(line(parent[i], i, 0.0004, 0.0008, 1e-6));
        const std::uint64_t up = parent[parent[parent[i]]];
        if (loops && i % 5 == 0 && up != parent[parent[i]]) {
            lines.push_back(line(up, i, 0.0008, 0.0016, 2e-6));
        }
    }
    return make(std::move(buses), lines);
}

// Islands: {0, 1, 2} meshed with its slack, {3, 4} a slack and a load, {5, 6} without a slack,
// {7, 8, 9} with two slacks.
Network islands() {
    return make({bus(BusType::Slack, 1.02), bus(BusType::PV, 1.01, 0.2),
                 bus(BusType::PQ, 1.0, -0.5, -0.2), bus(BusType::Slack),
                 bus(BusType::PQ, 1.0, -0.1, -0.05), bus(BusType::PQ, 1.0, -0.3),
                 bus(BusType::PV, 1.0, 0.1), bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.2),
                 bus(BusType::Slack, 1.01)},
                {line(0, 1, 0.01, 0.1), line(1, 2, 0.02, 0.1), line(2, 0, 0.02, 0.2),
                 line(3, 4, 0.01, 0.05), line(5, 6, 0.01, 0.1), line(7, 8, 0.01, 0.1),
                 line(8, 9, 0.01, 0.1)});
}

struct EndToEnd {
    std::string name;
    std::function<Network()> network;
    double tol;
};

void PrintTo(const EndToEnd& c, std::ostream* os) {
    *os << c.name;
}

class NativeAgainstScalar : public ::testing::TestWithParam<EndToEnd> {};

TEST_P(NativeAgainstScalar, SameVoltagesIterationsAndReports) {
    const EndToEnd& c = GetParam();
    Network scalar_net = c.network();
    Network native_net = scalar_net;
    PersistentSolver scalar(Backend::Scalar);
    PersistentSolver native(Backend::KluNative);
    const SolveResult expected =
        scalar.solve_with_stats(scalar_net.buses, scalar_net.ybus, 20, c.tol);
    const SolveResult got = native.solve_with_stats(native_net.buses, native_net.ybus, 20, c.tol);
    ASSERT_EQ(expected.stats.outcome, SolveOutcome::Converged);
    EXPECT_EQ(got.stats.outcome, expected.stats.outcome);
    EXPECT_EQ(got.stats.mismatch_history.size(), expected.stats.mismatch_history.size());
    EXPECT_EQ(got.islands, expected.islands);
    ASSERT_EQ(native_net.buses.size(), scalar_net.buses.size());
    for (std::size_t i = 0; i < native_net.buses.size(); ++i) {
        EXPECT_NEAR(native_net.buses[i].voltage_mag, scalar_net.buses[i].voltage_mag, 1e-9) << i;
        EXPECT_NEAR(native_net.buses[i].voltage_ang, scalar_net.buses[i].voltage_ang, 1e-9) << i;
        EXPECT_EQ(native_net.buses[i].bus_type, scalar_net.buses[i].bus_type);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Networks, NativeAgainstScalar,
    ::testing::Values(EndToEnd{"meshed_five", [] { return meshed(false); }, 1e-10},
                      EndToEnd{"meshed_five_with_zip_terms", [] { return meshed(true); }, 1e-10},
                      EndToEnd{"islands", islands, 1e-10},
                      EndToEnd{"radial_1000", [] { return generated(1000, false, 3); }, 1e-8},
                      EndToEnd{"meshed_1354", [] { return generated(1354, true, 5); }, 1e-8},
                      EndToEnd{"meshed_9241", [] { return generated(9241, true, 7); }, 1e-8}),
    [](const auto& info) { return info.param.name; });

// The native system is built at the first linear solve, kept (not rebuilt) by later solves,
// which then give the first solve's result bit for bit, and dropped by reset.
TEST(NativeBackend, KeepsItsSystemUntilReset) {
    const Network start = meshed(true);
    PersistentSolver solver(Backend::KluNative);
    Network a = start;
    const SolveResult first = solver.solve_with_stats(a.buses, a.ybus, 30, 1e-10);
    ASSERT_EQ(first.stats.outcome, SolveOutcome::Converged);
    ASSERT_TRUE(solver.jacobian_pattern.has_value());
    ASSERT_TRUE(solver.klu_native_system.has_value());
    EXPECT_FALSE(solver.scalar_system.has_value());
    const auto* kept = solver.klu_native_system->numeric().pivot_order.data();

    Network b = start;
    const SolveResult second = solver.solve_with_stats(b.buses, b.ybus, 30, 1e-10);
    EXPECT_EQ(solver.klu_native_system->numeric().pivot_order.data(), kept);
    EXPECT_EQ(b.buses, a.buses);
    EXPECT_EQ(second.stats, first.stats);
    EXPECT_EQ(second.islands, first.islands);

    solver.reset();
    EXPECT_FALSE(solver.jacobian_pattern.has_value());
    EXPECT_FALSE(solver.klu_native_system.has_value());
    EXPECT_EQ(solver.backend(), Backend::KluNative);
    Network c = start;
    const SolveResult third = solver.solve_with_stats(c.buses, c.ybus, 30, 1e-10);
    EXPECT_TRUE(solver.klu_native_system.has_value());
    EXPECT_EQ(c.buses, a.buses);
    EXPECT_EQ(third.stats, first.stats);
}

// A singular first Jacobian (a load joined by lines whose admittances cancel) leaves the slot
// empty, so the next solve tries again; the run ends Singular as on the scalar backend.
TEST(NativeBackend, SingularFirstJacobianLeavesTheSlotEmpty) {
    Network net = make({bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.3)}, cancelling_lines(0, 1));
    PersistentSolver solver(Backend::KluNative);
    const SolveResult result = solver.solve_with_stats(net.buses, net.ybus, 10, 1e-8);
    EXPECT_EQ(result.stats.outcome, SolveOutcome::Singular);
    EXPECT_EQ(result.stats.mismatch_history.size(), 1U);
    EXPECT_FALSE(solver.klu_native_system.has_value());
    EXPECT_TRUE(solver.jacobian_pattern.has_value());
}

} // namespace
