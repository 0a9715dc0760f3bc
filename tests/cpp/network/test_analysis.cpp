#include "fluxweave/network/analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fluxweave/fault.hpp"

#include "../support/grid.hpp"

namespace {

using namespace testgrid;
using fluxweave::network::Classified;
using fluxweave::network::classify;
using fluxweave::network::Component;
using fluxweave::network::connected_components;
using fluxweave::network::Injections;
using fluxweave::network::linear_initial_guess;
using fluxweave::network::power_injections;
using fluxweave::network::power_injections_into;
using fluxweave::network::SlackCount;

// Five buses, meshed, with a transformer (tap and shift) and a shunt.
YBusSparse meshed_ybus() {
    Transformer t;
    t.y_series = {0.8, -12.0};
    t.y_shunt = {0.001, -0.02};
    t.tap = std::polar(1.025, -0.05);
    t.from = 4;
    t.to = 2;
    return ybus_of(5,
                   {{0, 1, 0.02, 0.06, 0.03, 0.0},
                    {0, 2, 0.08, 0.24, 0.025, 0.0},
                    {1, 2, 0.06, 0.18, 0.02, 0.0},
                    {1, 3, 0.06, 0.18, 0.02, 0.0},
                    {2, 3, 0.01, 0.03, 0.01, 0.0}},
                   {t}, {{{0.0, 0.15}, 3}});
}

TEST(PowerInjections, MatchesDirectSumAtArbitraryVoltages) {
    const YBusSparse y = meshed_ybus();
    auto buses = buses_of({BusType::Slack, BusType::PV, BusType::PQ, BusType::PQ, BusType::PQ});
    const double mags[] = {1.06, 1.045, 0.98, 1.01, 0.95};
    const double angs[] = {0.0, -0.08, -0.12, -0.15, 0.4};
    for (std::size_t i = 0; i < buses.size(); ++i) {
        buses[i].voltage_mag = mags[i];
        buses[i].voltage_ang = angs[i];
    }
    const Injections inj = power_injections(buses, y);
    const auto ref = reference_power(buses, y);
    ASSERT_EQ(inj.p.size(), 5u);
    ASSERT_EQ(inj.q.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(inj.p[i], ref[i].real(), 1e-12) << i;
        EXPECT_NEAR(inj.q[i], ref[i].imag(), 1e-12) << i;
    }

    // The allocation-free form gives the same bits and reuses its storage.
    Injections into;
    std::vector<Complex> scratch;
    power_injections_into(buses, y, into, scratch);
    EXPECT_EQ(into.p, inj.p);
    EXPECT_EQ(into.q, inj.q);
    const double* p_data = into.p.data();
    const Complex* scratch_data = scratch.data();
    power_injections_into(buses, y, into, scratch);
    EXPECT_EQ(into.p.data(), p_data);
    EXPECT_EQ(scratch.data(), scratch_data);
    EXPECT_EQ(into.p, inj.p);
}

TEST(PowerInjections, FlatStartLineShuntGivesHalfShuntPower) {
    const YBusSparse y = ybus_of(2, {{0, 1, 0.01, 0.1, 0.2, 0.1}});
    const auto buses = buses_of({BusType::Slack, BusType::PQ});
    const Injections inj = power_injections(buses, y);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(inj.p[i], 0.05, 1e-14);
        EXPECT_NEAR(inj.q[i], -0.1, 1e-14);
    }
}

TEST(PowerInjections, ZeroMagnitudeBusDrawsNothing) {
    const YBusSparse y = meshed_ybus();
    auto buses = buses_of({BusType::Slack, BusType::PV, BusType::PQ, BusType::PQ, BusType::PQ});
    buses[3].voltage_mag = 0.0;
    buses[3].voltage_ang = 0.3;
    const Injections inj = power_injections(buses, y);
    EXPECT_EQ(inj.p[3], 0.0);
    EXPECT_EQ(inj.q[3], 0.0);
}

TEST(PowerInjections, BusListOfWrongLengthIsAnInternalFault) {
    const YBusSparse y = meshed_ybus();
    EXPECT_THROW((void)power_injections(buses_of({BusType::Slack, BusType::PQ}), y), InternalFault);
    const auto six =
        buses_of({BusType::Slack, BusType::PQ, BusType::PQ, BusType::PQ, BusType::PQ, BusType::PQ});
    EXPECT_THROW((void)power_injections(six, y), InternalFault);
}

TEST(ConnectedComponents, OrderedBySmallestBusAndSortedWithin) {
    const YBusSparse y = ybus_of(5, {{3, 1, 0.0, 0.1, 0.0, 0.0}, {0, 2, 0.0, 0.1, 0.0, 0.0}});
    const auto comps = connected_components(y);
    ASSERT_EQ(comps.size(), 3u);
    EXPECT_EQ(comps[0], (Component{0, 2}));
    EXPECT_EQ(comps[1], (Component{1, 3}));
    EXPECT_EQ(comps[2], (Component{4})); // no branch, no shunt
}

TEST(ConnectedComponents, ZeroValuedEntriesStillConnect) {
    // Bus 2 only has a shunt: its own component.
    const YBusSparse y = ybus_of(3, cancelling_lines(1, 0), {}, {{{0.0, 0.1}, 2}});
    ASSERT_EQ(y.row_lists[0].size(), 2u);
    EXPECT_EQ(y.row_lists[0][1].value, Complex(0.0, 0.0));
    const auto comps = connected_components(y);
    ASSERT_EQ(comps.size(), 2u);
    EXPECT_EQ(comps[0], (Component{0, 1}));
    EXPECT_EQ(comps[1], (Component{2}));
}

// A transformer joins its buses only when both sides are closed: with either side open (or a
// status that is neither 0 nor 1) its buses fall apart, each keeping only what else reaches it.
// Bus 0 - bus 1 by a line; the transformer runs from bus 1 to bus 2 (from side) or from bus 2
// to bus 1.
struct OpenSideCase {
    const char* name;
    std::uint8_t from_status;
    std::uint8_t to_status;
    bool reversed;
};

class OpenTransformerComponents : public ::testing::TestWithParam<OpenSideCase> {};

TEST_P(OpenTransformerComponents, JoinsNothing) {
    const OpenSideCase& c = GetParam();
    const Transformer t = c.reversed ? switched_transformer(2, 1, c.from_status, c.to_status)
                                     : switched_transformer(1, 2, c.from_status, c.to_status);
    const YBusSparse y = ybus_of(3, {line(0, 1, 0.01, 0.1)}, {t});
    const auto comps = connected_components(y);
    ASSERT_EQ(comps.size(), 2u);
    EXPECT_EQ(comps[0], (Component{0, 1}));
    EXPECT_EQ(comps[1], (Component{2}));
    Transformer closed = t;
    closed.from_status = 1;
    closed.to_status = 1;
    EXPECT_EQ(connected_components(ybus_of(3, {line(0, 1, 0.01, 0.1)}, {closed})).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ConnectedComponents, OpenTransformerComponents,
                         ::testing::Values(OpenSideCase{"from_closed", 1, 0, false},
                                           OpenSideCase{"to_closed", 0, 1, false},
                                           OpenSideCase{"both_open", 0, 0, false},
                                           OpenSideCase{"from_closed_reversed", 1, 0, true},
                                           OpenSideCase{"to_closed_reversed", 0, 1, true},
                                           OpenSideCase{"status_2", 2, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectedComponents, LongChainNeedsNoRecursion) {
    // A radial feeder numbered from the far end: a recursive search would nest 200000 deep.
    const std::uint64_t n = 200000;
    std::vector<Line> lines;
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        lines.push_back({i, i + 1, 0.0, 0.1, 0.0, 0.0});
    }
    const auto comps = connected_components(ybus_of(n, lines));
    ASSERT_EQ(comps.size(), 1u);
    ASSERT_EQ(comps[0].size(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(comps[0][i], i);
    }
}

TEST(ConnectedComponents, EmptyYbusGivesNoComponents) {
    EXPECT_TRUE(connected_components(ybus_of(0, {})).empty());
    EXPECT_TRUE(classify({}, {}).empty());
}

TEST(ConnectedComponents, ColumnNotBelowNIsAnInternalFault) {
    YBusSparse y;
    y.n = 2;
    y.row_lists = {{{0, {1.0, 0.0}}, {2, {1.0, 0.0}}}, {}};
    EXPECT_THROW((void)connected_components(y), InternalFault);
}

TEST(Classify, CountsSlacksPerComponent) {
    auto buses = buses_of({BusType::PQ, BusType::PV, BusType::PQ, BusType::PQ, BusType::Slack,
                           BusType::PQ, BusType::PV, BusType::Slack});
    const std::vector<Component> comps = {{0, 2}, {1}, {3, 4, 5}, {6, 7}, {4, 7}};
    const std::vector<Classified> c = classify(comps, buses);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].slack_count, SlackCount::NoSlack);
    EXPECT_TRUE(c[0].slack_indices.empty());
    EXPECT_EQ(c[1].slack_count, SlackCount::NoSlack); // a lone PV bus
    EXPECT_EQ(c[2].bus_indices, (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(c[2].slack_indices, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(c[2].slack_count, SlackCount::OneSlack);
    EXPECT_EQ(static_cast<int>(c[2].slack_count), 2);
    EXPECT_EQ(c[3].slack_count, SlackCount::OneSlack);
    EXPECT_EQ(c[4].slack_indices, (std::vector<std::uint64_t>{4, 7}));
    EXPECT_EQ(c[4].slack_count, SlackCount::SeveralSlacks);
    EXPECT_EQ(static_cast<int>(c[4].slack_count), 1);
}

TEST(Classify, ComponentBusNotInListIsAnInternalFault) {
    const auto buses = buses_of({BusType::PQ, BusType::Slack});
    const std::vector<Component> comps = {{0, 1}, {2}};
    EXPECT_THROW((void)classify(comps, buses), InternalFault);
}

// Bus 0 Slack at 1.0 / 0, bus 1 PQ, line r = 0, x = 0.1, no shunt.
std::vector<Bus> two_bus(double p, double q) {
    auto buses = buses_of({BusType::Slack, BusType::PQ});
    buses[1].p_spec = p;
    buses[1].q_spec = q;
    return buses;
}

TEST(LinearInitialGuess, TwoBusExample) {
    const YBusSparse y = ybus_of(2, {{0, 1, 0.0, 0.1, 0.0, 0.0}});
    auto buses = two_bus(-0.5, -0.2);
    linear_initial_guess(buses, y);
    // x = -10j / (0.5 - 10.2j).
    EXPECT_NEAR(buses[1].voltage_mag, 0.979216, 5e-7);
    EXPECT_NEAR(buses[1].voltage_ang, -0.048980, 5e-7);
    const Complex x = Complex(0.0, -10.0) / Complex(0.5, -10.2);
    EXPECT_NEAR(buses[1].voltage_mag, std::abs(x), 1e-14);
    EXPECT_NEAR(buses[1].voltage_ang, std::arg(x), 1e-14);
    EXPECT_EQ(buses[0].voltage_mag, 1.0);
    EXPECT_EQ(buses[0].voltage_ang, 0.0);
}

TEST(LinearInitialGuess, ZeroInjectionKeepsFlatVoltage) {
    const YBusSparse y = ybus_of(2, {{0, 1, 0.0, 0.1, 0.0, 0.0}});
    auto buses = two_bus(0.0, 0.0);
    buses[1].voltage_mag = 0.7; // replaced: the flat start is not an input
    buses[1].voltage_ang = 0.3;
    linear_initial_guess(buses, y);
    EXPECT_NEAR(buses[1].voltage_mag, 1.0, 1e-15);
    EXPECT_NEAR(buses[1].voltage_ang, 0.0, 1e-15);
}

TEST(LinearInitialGuess, FedIslandsInOneSystemSatisfyTheAdmittanceEquations) {
    // Island A: Slack 0 - PQ 1 - PQ 2; island B: PV 3 (shifted angle) - PQ 4 (with voltage-
    // dependent terms) - Slack 7 (its own angle); island C without a source: PQ 5 - PQ 6 with
    // shunts; island D without a Slack bus: PV 8 - PQ 9. C and D are no unknowns: their buses
    // keep their values, whatever they would solve to.
    const YBusSparse y = ybus_of(10,
                                 {{0, 1, 0.01, 0.1, 0.02, 0.0},
                                  {1, 2, 0.02, 0.15, 0.01, 0.0},
                                  {0, 2, 0.03, 0.2, 0.0, 0.0},
                                  {3, 4, 0.05, 0.25, 0.04, 0.0},
                                  {4, 7, 0.02, 0.1, 0.0, 0.0},
                                  {5, 6, 0.01, 0.05, 0.1, 0.0},
                                  {8, 9, 0.02, 0.1, 0.0, 0.0}},
                                 {}, {{{0.0, 0.05}, 5}});
    auto buses = buses_of({BusType::Slack, BusType::PQ, BusType::PQ, BusType::PV, BusType::PQ,
                           BusType::PQ, BusType::PQ, BusType::Slack, BusType::PV, BusType::PQ});
    buses[0].voltage_mag = 1.02;
    buses[1].p_spec = -0.3;
    buses[1].q_spec = -0.1;
    buses[2].p_spec = -0.4;
    buses[2].q_spec = 0.05;
    buses[3].voltage_mag = 1.01;
    buses[3].voltage_ang = 0.2;
    buses[3].p_spec = 0.5;
    buses[4].voltage_mag = 0.9; // the terms are taken at the present magnitude
    buses[4].zip_terms = {{-0.2, -0.1, ZipKind::ConstantImpedance},
                          {-0.1, 0.0, ZipKind::ConstantCurrent}};
    buses[6].p_spec = -0.1;
    buses[7].voltage_ang = 0.1;
    buses[8].voltage_mag = 1.03;
    buses[8].voltage_ang = 0.3;
    buses[9].p_spec = -0.2;
    buses[9].voltage_ang = -0.25; // a start the guess must not touch
    const std::vector<Bus> before = buses;
    linear_initial_guess(buses, y);

    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (before[i].bus_type != BusType::PQ || i == 5 || i == 6 || i == 9) {
            EXPECT_EQ(buses[i], before[i]) << i;
            continue;
        }
        const auto [sp, sq] = fluxweave::types::effective_injection(before[i]);
        Complex residual =
            -std::conj(Complex(sp, sq)) * std::polar(buses[i].voltage_mag, buses[i].voltage_ang);
        for (const YEntry& e : y.row_lists[i]) {
            residual += e.value * std::polar(buses[e.col].voltage_mag, buses[e.col].voltage_ang);
        }
        EXPECT_NEAR(std::abs(residual), 0.0, 1e-12) << i;
        EXPECT_EQ(buses[i].p_spec, before[i].p_spec);
        EXPECT_EQ(buses[i].zip_terms, before[i].zip_terms);
    }
    // Island A is fed from bus 0, island B from bus 3's shifted angle and bus 7's.
    EXPECT_GT(buses[1].voltage_mag, 0.5);
    EXPECT_GT(buses[4].voltage_ang, 0.0);
}

TEST(LinearInitialGuess, RowWithoutDiagonalGetsTheLoadAdmittance) {
    const Complex y01{0.0, 10.0};
    const YBusSparse y = ybus_from_rows({{{0, {0.0, -10.0}}, {1, y01}}, {{0, y01}}});
    auto buses = two_bus(-0.5, -0.2);
    linear_initial_guess(buses, y);
    // A = [-conj(S)] = [0.5 - 0.2j], b = [-y01].
    const Complex x = -y01 / Complex(0.5, -0.2);
    EXPECT_NEAR(buses[1].voltage_mag, std::abs(x), 1e-13);
    EXPECT_NEAR(buses[1].voltage_ang, std::arg(x), 1e-13);
}

TEST(LinearInitialGuess, SingularSystemLeavesEveryBusAlone) {
    // Bus 2 hangs on bus 1 by two lines whose admittances cancel: their zero entries put it in
    // the island of Slack 0 with a row of zeros and no injection, so A is singular. Island
    // Slack 3 - PQ 4, solvable on its own, is left alone too.
    std::vector<Line> lines = cancelling_lines(1, 2);
    lines.push_back(line(0, 1, 0.0, 0.1));
    lines.push_back(line(3, 4, 0.0, 0.1));
    const YBusSparse y = ybus_of(5, lines);
    auto buses = buses_of({BusType::Slack, BusType::PQ, BusType::PQ, BusType::Slack, BusType::PQ});
    buses[1].p_spec = -0.5;
    buses[1].voltage_mag = 0.97;
    buses[1].voltage_ang = -0.01;
    buses[4].p_spec = -0.5;
    const std::vector<Bus> before = buses;
    linear_initial_guess(buses, y);
    EXPECT_EQ(buses, before);
}

TEST(LinearInitialGuess, NoPqBusChangesNothing) {
    const YBusSparse y = ybus_of(2, {{0, 1, 0.0, 0.1, 0.0, 0.0}});
    auto buses = buses_of({BusType::Slack, BusType::PV});
    buses[1].voltage_ang = 0.25;
    const std::vector<Bus> before = buses;
    linear_initial_guess(buses, y);
    EXPECT_EQ(buses, before);
}

// The guess reads the islands the Y-bus carries; one made without them is a broken invariant.
TEST(LinearInitialGuess, YBusWithoutItsIslandsIsAnInternalFault) {
    YBusSparse y = ybus_of(2, {{0, 1, 0.0, 0.1, 0.0, 0.0}});
    y.labels = {};
    auto buses = two_bus(-0.5, -0.2);
    EXPECT_THROW(linear_initial_guess(buses, y), InternalFault);
}

TEST(LinearInitialGuess, BusListOfWrongLengthIsAnInternalFault) {
    const YBusSparse y = ybus_of(2, {{0, 1, 0.0, 0.1, 0.0, 0.0}});
    auto buses = buses_of({BusType::Slack, BusType::PQ, BusType::PQ});
    EXPECT_THROW(linear_initial_guess(buses, y), InternalFault);
}

} // namespace
