#include "fluxweave/network/initial_guess_system.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/polar_voltage.hpp"
#include "fluxweave/sparse/sparse_matrix.hpp"

#include "../support/grid.hpp"

namespace {

using namespace testgrid;
using fluxweave::network::InitialGuessSystem;
using fluxweave::network::linear_initial_guess;
using fluxweave::network::linear_initial_guess_cached;

struct Net {
    std::vector<Bus> buses;
    YBusSparse ybus;
};

Net numbered(std::vector<Bus> buses, YBusSparse y) {
    for (std::size_t i = 0; i < buses.size(); ++i) {
        buses[i].index = i;
    }
    return {std::move(buses), std::move(y)};
}

// Every field of every bus equal, the doubles compared by their bits (so -0.0 differs from 0.0
// and a NaN equals only the same NaN).
void expect_same_bits(const std::vector<Bus>& got, const std::vector<Bus>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].voltage_mag),
                  std::bit_cast<std::uint64_t>(want[i].voltage_mag))
            << "bus " << i << ": " << got[i].voltage_mag << " vs " << want[i].voltage_mag;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].voltage_ang),
                  std::bit_cast<std::uint64_t>(want[i].voltage_ang))
            << "bus " << i << ": " << got[i].voltage_ang << " vs " << want[i].voltage_ang;
        Bus a = got[i];
        Bus b = want[i];
        a.voltage_mag = b.voltage_mag = 0.0;
        a.voltage_ang = b.voltage_ang = 0.0;
        EXPECT_EQ(a, b) << "bus " << i << ": a field other than the voltage changed";
    }
}

// The one-shot guess on a copy: the reference every kept-structure guess must equal.
std::vector<Bus> fresh_guess(const Net& net) {
    std::vector<Bus> buses = net.buses;
    linear_initial_guess(buses, net.ybus);
    return buses;
}

// A random network of n buses: a tree with loop-closing lines (so the ordering and the pivoting
// have real work), charging, a tapped and phase-shifted transformer, shunts, every seventh bus PV
// and bus 0 Slack, loads with ZIP terms of every kind. With `islands`, the upper third hangs
// apart: one part fed by its own Slack bus, one with a PV bus and no Slack, one bare PQ bus.
Net random_network(std::size_t n, std::uint64_t seed, bool islands) {
    std::uint64_t state = seed;
    std::vector<Bus> buses(n);
    for (std::size_t i = 0; i < n; ++i) {
        Bus& b = buses[i];
        if (i == 0) {
            b = bus(BusType::Slack, 1.03);
            b.voltage_ang = 0.02;
        } else if (i % 7 == 0) {
            b = bus(BusType::PV, 1.0 + 0.04 * uniform(state), 0.5 * uniform(state));
        } else {
            b = bus(BusType::PQ, 1.0, -0.2 * uniform(state), -0.1 * uniform(state));
            if (i % 3 == 0) {
                b.zip_terms = {{-0.05 * uniform(state), -0.01, ZipKind::ConstantImpedance},
                               {-0.02, 0.01 * uniform(state), ZipKind::ConstantCurrent},
                               {-0.01, -0.01, ZipKind::ConstantPower}};
            }
        }
    }
    const std::size_t main_part = islands ? 2 * n / 3 : n;
    std::vector<Line> lines;
    for (std::size_t i = 1; i < main_part; ++i) {
        const auto parent = static_cast<std::uint64_t>(uniform(state) * static_cast<double>(i));
        lines.push_back(line(parent, i, 0.01 + 0.02 * uniform(state), 0.05 + 0.1 * uniform(state),
                             0.02 * uniform(state)));
        if (i % 4 == 0 && parent > 0) {
            const auto other = static_cast<std::uint64_t>(uniform(state) * static_cast<double>(i));
            if (other != i) {
                lines.push_back(line(other, i, 0.03, 0.2));
            }
        }
    }
    if (islands) {
        // Buses main_part .. n-3: a chain fed by a Slack at its start, then a PV-led chain.
        const std::size_t split = main_part + (n - 2 - main_part) / 2;
        buses[main_part] = bus(BusType::Slack, 1.0);
        for (std::size_t i = main_part + 1; i < n - 1; ++i) {
            if (i != split) {
                lines.push_back(line(i - 1, i, 0.02, 0.08, 0.01));
            }
        }
        buses[split] = bus(BusType::PV, 1.02, 0.2);
        buses[n - 1] = bus(BusType::PQ, 1.0, -0.1, -0.05); // bare: only its shunt
    }
    Transformer t;
    t.y_series = {0.9, -11.0};
    t.y_shunt = {0.001, -0.01};
    t.tap = std::polar(1.03, -0.04);
    t.from = 1;
    t.to = main_part - 1;
    std::vector<ShuntAdm> shunts = {{{0.0, 0.2}, 2}, {{0.01, -0.05}, 3}, {{0.0, 0.1}, n - 1}};
    return numbered(std::move(buses), ybus_of(n, lines, {t}, shunts));
}

// The hub network of support/grid.hpp: every bus but the Slack bus draws a little power.
Net hub_network(std::uint64_t feeders, std::uint64_t length) {
    const std::uint64_t n = hub_bus_count(feeders, length);
    std::vector<Bus> buses(n, bus(BusType::PQ, 1.0, -0.001, -0.0005));
    buses[0] = bus(BusType::Slack, 1.0);
    return numbered(std::move(buses), ybus_of(n, hub_lines(feeders, length)));
}

struct GuessCase {
    std::string name;
    std::function<Net()> network;
};

void PrintTo(const GuessCase& c, std::ostream* os) {
    *os << c.name;
}

class KeptGuess : public ::testing::TestWithParam<GuessCase> {};

// The kept-structure guess equals the one-shot guess bit for bit: on first use, on reuse, after
// the injections and set-points change (as batch scenarios change them), and from a system made
// anew (as after reset).
TEST_P(KeptGuess, EqualsTheOneShotGuessBitForBit) {
    Net net = GetParam().network();
    std::optional<InitialGuessSystem> slot;

    std::vector<Bus> first = net.buses;
    linear_initial_guess_cached(first, net.ybus, slot);
    ASSERT_TRUE(slot.has_value());
    expect_same_bits(first, fresh_guess(net));
    const std::uint64_t factors = slot->factorizations();

    std::vector<Bus> again = net.buses;
    linear_initial_guess_cached(again, net.ybus, slot);
    expect_same_bits(again, first);
    EXPECT_EQ(slot->factorizations(), factors + (slot->order() > 0 ? 1 : 0)) << "not reused";

    // Scenario-like overrides: scaled injections, a moved set-point, a new slack angle.
    Net scenario = net;
    for (Bus& b : scenario.buses) {
        b.p_spec *= 1.7;
        b.q_spec *= 0.4;
        if (b.bus_type == BusType::PV) {
            b.voltage_mag = 1.05;
        }
    }
    scenario.buses[0].voltage_ang = -0.1;
    std::vector<Bus> changed = scenario.buses;
    linear_initial_guess_cached(changed, scenario.ybus, slot);
    expect_same_bits(changed, fresh_guess(scenario));

    // A system made anew gives the same as the kept one.
    std::optional<InitialGuessSystem> rebuilt;
    std::vector<Bus> after_reset = net.buses;
    linear_initial_guess_cached(after_reset, net.ybus, rebuilt);
    expect_same_bits(after_reset, first);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, KeptGuess,
    ::testing::Values(
        GuessCase{"two_bus",
                  [] {
                      return numbered({bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.5, -0.2)},
                                      ybus_of(2, {line(0, 1, 0.0, 0.1)}));
                  }},
        // A row without its diagonal gets the load admittance; a zero injection there gives
        // -0.0 on the real part, which the kept system must reproduce too.
        GuessCase{"row_without_diagonal",
                  [] {
                      return numbered({bus(BusType::Slack), bus(BusType::PQ, 1.0, 0.0, -0.3),
                                       bus(BusType::PQ, 1.0, -0.2, 0.0)},
                                      ybus_from_rows({{{0, {1.0, -10.0}}, {1, {-1.0, 10.0}}},
                                                      {{0, {-1.0, 10.0}}, {2, {-0.5, 5.0}}},
                                                      {{1, {-0.5, 5.0}}, {2, {0.5, -5.0}}}}));
                  }},
        GuessCase{"meshed_40", [] { return random_network(40, 11, false); }},
        GuessCase{"meshed_400", [] { return random_network(400, 12, false); }},
        GuessCase{"islands_90", [] { return random_network(90, 13, true); }},
        // A hub row and column beyond the dense thresholds, set aside by the ordering.
        GuessCase{"hub_of_35_branches", [] { return hub_network(20, 5); }},
        GuessCase{"no_pq_bus",
                  [] {
                      return numbered({bus(BusType::Slack), bus(BusType::PV, 1.01, 0.2)},
                                      ybus_of(2, {line(0, 1, 0.01, 0.1)}));
                  }}),
    [](const ::testing::TestParamInfo<GuessCase>& info) { return info.param.name; });

// Every bus whose island (connected part of the Y-bus rows) holds a Slack bus, by a search of
// its own from the Slack buses.
std::vector<bool> fed_buses(const Net& net) {
    std::vector<bool> fed(net.buses.size(), false);
    std::vector<std::uint64_t> stack;
    for (std::size_t i = 0; i < net.buses.size(); ++i) {
        if (net.buses[i].bus_type == BusType::Slack) {
            fed[i] = true;
            stack.push_back(i);
        }
    }
    while (!stack.empty()) {
        const std::uint64_t u = stack.back();
        stack.pop_back();
        for (const YEntry& e : net.ybus.row_lists[u]) {
            if (!fed[e.col]) {
                fed[e.col] = true;
                stack.push_back(e.col);
            }
        }
    }
    return fed;
}

// The guess as its contract spells it out: the unknowns are the PQ buses of the fed islands in
// bus order; per unknown, the Y-bus row in stored order gives A's entries (the diagonal less
// conj(S_i)) and b's subtractions of the Slack and PV voltages, a row without its diagonal gets
// -conj(S_i) appended; one complex solve; magnitude and angle by hypot and atan2. Where every
// island holds a Slack bus these are all the PQ buses, so the system is the one the guess has
// always made.
std::vector<Bus> documented_guess(const Net& net) {
    const std::vector<bool> fed = fed_buses(net);
    constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> place(net.buses.size(), none);
    std::vector<std::uint64_t> pq;
    for (std::size_t i = 0; i < net.buses.size(); ++i) {
        if (net.buses[i].bus_type == BusType::PQ && fed[i]) {
            place[i] = pq.size();
            pq.push_back(i);
        }
    }
    std::vector<Bus> buses = net.buses;
    if (pq.empty()) {
        return buses;
    }
    std::vector<ComplexTriplet> triplets;
    std::vector<Complex> b(pq.size());
    for (std::size_t k = 0; k < pq.size(); ++k) {
        const auto [s_re, s_im] = fluxweave::types::effective_injection(buses[pq[k]]);
        bool diagonal = false;
        for (const YEntry& e : net.ybus.row_lists[pq[k]]) {
            Complex value = e.value;
            if (e.col == pq[k]) {
                value = {e.value.real() - s_re, e.value.imag() + s_im};
                diagonal = true;
            }
            if (place[e.col] != none) {
                triplets.push_back({k, place[e.col], value});
            } else {
                const Complex v = fluxweave::network::polar_voltage(buses[e.col]);
                b[k] = {b[k].real() - (value.real() * v.real() - value.imag() * v.imag()),
                        b[k].imag() - (value.real() * v.imag() + value.imag() * v.real())};
            }
        }
        if (!diagonal) {
            triplets.push_back({k, k, {-s_re, s_im}});
        }
    }
    const auto x = fluxweave::sparse::solve_complex(pq.size(), triplets, b);
    if (x) {
        for (std::size_t k = 0; k < pq.size(); ++k) {
            buses[pq[k]].voltage_mag = std::hypot((*x)[k].real(), (*x)[k].imag());
            buses[pq[k]].voltage_ang = std::atan2((*x)[k].imag(), (*x)[k].real());
        }
    }
    return buses;
}

// Both paths make exactly the documented system, bit for bit: for networks whose islands all
// hold a Slack bus, the system and the voltages the guess has always given.
TEST_P(KeptGuess, EqualsTheDocumentedSystemBitForBit) {
    const Net net = GetParam().network();
    const std::vector<Bus> want = documented_guess(net);
    expect_same_bits(fresh_guess(net), want);
    std::optional<InitialGuessSystem> slot;
    std::vector<Bus> kept = net.buses;
    linear_initial_guess_cached(kept, net.ybus, slot);
    expect_same_bits(kept, want);
}

// The network of the buses in `keep` alone (ascending), renumbered in that order with their
// Y-bus rows; no row of a kept bus may name a bus left out.
Net keeping(const Net& net, const std::vector<std::uint64_t>& keep) {
    constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> renumbered(net.buses.size(), none);
    for (std::size_t k = 0; k < keep.size(); ++k) {
        renumbered[keep[k]] = k;
    }
    std::vector<Bus> buses;
    std::vector<std::vector<YEntry>> rows;
    for (const std::uint64_t i : keep) {
        buses.push_back(net.buses[i]);
        rows.emplace_back();
        for (const YEntry& e : net.ybus.row_lists[i]) {
            if (renumbered[e.col] == none) {
                throw std::logic_error("a kept bus is joined to a bus left out");
            }
            rows.back().push_back({renumbered[e.col], e.value});
        }
    }
    return numbered(std::move(buses), ybus_from_rows(std::move(rows)));
}

// Slack 0 - PQ 1 by a line; a tapped transformer with magnetising admittance from bus 1 to bus 2
// with the given statuses; PQ 2 - PQ 3 by a line, both loaded.
Net behind_open_transformer(std::uint8_t from_status, std::uint8_t to_status) {
    const Transformer t = switched_transformer(1, 2, from_status, to_status);
    return numbered({bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.5, -0.2),
                     bus(BusType::PQ, 1.0, -0.3, -0.1), bus(BusType::PQ, 1.0, -0.2)},
                    ybus_of(4, {line(0, 1, 0.01, 0.1), line(2, 3, 0.02, 0.1)}, {t}));
}

class LeftOutIslands : public ::testing::TestWithParam<GuessCase> {};

// An island without a Slack bus is no part of the guess: the buses of the fed islands get the
// guess of the network without it, bit for bit, on both paths, and its own buses keep every bit
// (so a spare bus with nothing attached no longer makes the system singular). The list as a
// solve leaves it, those islands now Slack at zero voltage, has the same unknowns: the kept
// system fits it and gives the same guess.
TEST_P(LeftOutIslands, FedBusesGetTheGuessOfTheNetworkWithoutThem) {
    const Net net = GetParam().network();
    const std::vector<bool> fed = fed_buses(net);
    std::vector<std::uint64_t> keep;
    for (std::size_t i = 0; i < net.buses.size(); ++i) {
        if (fed[i]) {
            keep.push_back(i);
        }
    }
    ASSERT_LT(keep.size(), net.buses.size()) << "the case has no island without a Slack bus";
    std::vector<Bus> want = net.buses;
    if (!keep.empty()) {
        const std::vector<Bus> fed_guess = fresh_guess(keeping(net, keep));
        for (std::size_t k = 0; k < keep.size(); ++k) {
            want[keep[k]].voltage_mag = fed_guess[k].voltage_mag;
            want[keep[k]].voltage_ang = fed_guess[k].voltage_ang;
        }
    }
    expect_same_bits(fresh_guess(net), want);

    std::optional<InitialGuessSystem> slot;
    std::vector<Bus> kept = net.buses;
    linear_initial_guess_cached(kept, net.ybus, slot);
    ASSERT_TRUE(slot.has_value());
    expect_same_bits(kept, want);

    std::vector<Bus> held = net.buses;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (!fed[i]) {
            held[i].bus_type = BusType::Slack;
            held[i].voltage_mag = 0.0;
            held[i].voltage_ang = 0.0;
            want[i] = held[i];
        }
    }
    EXPECT_TRUE(slot->fits(held));
    const std::uint64_t factors = slot->factorizations();
    linear_initial_guess_cached(held, net.ybus, slot);
    expect_same_bits(held, want);
    EXPECT_EQ(slot->factorizations(), factors + (slot->order() > 0 ? 1 : 0)) << "not reused";
}

INSTANTIATE_TEST_SUITE_P(
    Networks, LeftOutIslands,
    ::testing::Values(
        // A spare busbar: a PQ bus with no branch, no shunt and no injection.
        GuessCase{"spare_bus_last",
                  [] {
                      return numbered({bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.5, -0.2),
                                       bus(BusType::PQ, 1.0, -0.3, -0.1), bus(BusType::PQ)},
                                      ybus_of(4, {line(0, 1, 0.01, 0.1), line(1, 2, 0.02, 0.1)}));
                  }},
        // The same ahead of the fed PQ buses, so that leaving it out renumbers them.
        GuessCase{"spare_bus_first",
                  [] {
                      return numbered({bus(BusType::Slack), bus(BusType::PQ),
                                       bus(BusType::PQ, 1.0, -0.5, -0.2),
                                       bus(BusType::PQ, 1.0, -0.3, -0.1)},
                                      ybus_of(4, {line(0, 2, 0.01, 0.1), line(2, 3, 0.02, 0.1)}));
                  }},
        // Loaded PQ buses that only a transformer open on a side reaches (from side closed, to
        // side closed, both open; tapped, so a closed side's diagonal is not the other's): an
        // island of their own, however the open side lies.
        GuessCase{"behind_transformer_to_open", [] { return behind_open_transformer(1, 0); }},
        GuessCase{"behind_transformer_from_open", [] { return behind_open_transformer(0, 1); }},
        GuessCase{"behind_transformer_both_open", [] { return behind_open_transformer(0, 0); }},
        // An island of a PV and a PQ bus: solvable, but with no Slack bus it is no part of it.
        GuessCase{"pv_island_without_slack",
                  [] {
                      Net net =
                          numbered({bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.5, -0.2),
                                    bus(BusType::PV, 1.02, 0.2), bus(BusType::PQ, 1.0, -0.3, -0.1)},
                                   ybus_of(4, {line(0, 1, 0.01, 0.1), line(2, 3, 0.02, 0.1)}));
                      net.buses[2].voltage_ang = 0.3;
                      return net;
                  }},
        // No island holds a Slack bus: the guess has no unknown at all.
        GuessCase{"only_sourceless",
                  [] {
                      return numbered(
                          {bus(BusType::PQ, 1.0, -0.5, -0.2), bus(BusType::PQ)},
                          ybus_of(2, {line(0, 1, 0.01, 0.1, 0.05)}, {}, {{{0.0, 0.1}, 1}}));
                  }},
        GuessCase{"islands_90", [] { return random_network(90, 13, true); }}),
    [](const ::testing::TestParamInfo<GuessCase>& info) { return info.param.name; });

// A node of many branches costs the factors about one row and one column, not a dense block of
// its neighbours: the column order sets it aside. (Ordered among its neighbours, a hub of k
// branches couples them all: some k^2 / 2 entries in L, here over 40 times the order.)
TEST(KeptGuessOrdering, HubOfManyBranchesDoesNotFill) {
    const Net net = hub_network(150, 5);
    std::optional<InitialGuessSystem> system = InitialGuessSystem::create(net.buses, net.ybus);
    ASSERT_TRUE(system.has_value());
    ASSERT_EQ(system->order(), 751u);
    std::vector<Bus> buses = net.buses;
    ASSERT_TRUE(system->apply(buses));
    EXPECT_LE(system->lower_entries(), 4 * system->order());
}

// A meshed grid of 256 buses, most of 20 branches (testgrid's mesh, 16 x 16, radius 2.6,
// numbered in a shuffled order, the Slack bus at a corner), every other bus drawing a little
// power: no bus stands out, so the kept system's factors fill no more than the library's LU
// in its COLAMD order with the default knobs (which set aside only columns of more than half
// the order, none here) on the Y-bus without the Slack bus, with 10 % to spare. Setting the
// typical column aside leaves most of the mesh to be eliminated in its shuffled numbering:
// several times the fill.
TEST(KeptGuessOrdering, MeshOfManyBranchBusesFillsAsPlainColamd) {
    const std::uint64_t n = mesh_bus_count(16);
    std::vector<Bus> mesh_buses(n, bus(BusType::PQ, 1.0, -0.001, -0.0005));
    mesh_buses[0] = bus(BusType::Slack, 1.0);
    const Net net = numbered(std::move(mesh_buses), ybus_of(n, mesh_lines(16, 2.6)));
    std::optional<InitialGuessSystem> system = InitialGuessSystem::create(net.buses, net.ybus);
    ASSERT_TRUE(system.has_value());
    ASSERT_EQ(system->order(), n - 1);
    std::vector<Bus> buses = net.buses;
    ASSERT_TRUE(system->apply(buses));

    std::vector<Eigen::Triplet<Complex, int>> ts;
    for (std::uint64_t i = 1; i < n; ++i) {
        for (const YEntry& e : net.ybus.row_lists[i]) {
            if (e.col != 0) {
                ts.emplace_back(static_cast<int>(i - 1), static_cast<int>(e.col - 1), e.value);
            }
        }
    }
    Eigen::SparseMatrix<Complex, Eigen::ColMajor, int> y(static_cast<int>(n - 1),
                                                         static_cast<int>(n - 1));
    y.setFromTriplets(ts.begin(), ts.end());
    y.makeCompressed();
    Eigen::SparseLU<Eigen::SparseMatrix<Complex, Eigen::ColMajor, int>, Eigen::COLAMDOrdering<int>>
        plain;
    plain.compute(y);
    ASSERT_EQ(plain.info(), Eigen::Success);
    const auto yardstick = static_cast<std::uint64_t>(plain.nnzL());
    EXPECT_LE(10 * system->lower_entries(), 11 * yardstick)
        << "fill " << system->lower_entries() << ", plain COLAMD " << yardstick;
}

// A PQ bus joined to the fed island only by two lines whose admittances cancel (four zero
// entries) has a row of zeros, and with zero injection A is singular: no bus changes, as with
// the one-shot guess. The failed factorisation leaves nothing behind: once the bus draws power
// the kept system gives the one-shot guess again.
TEST(KeptGuessFailure, SingularSystemLeavesEveryBusAloneAndRecovers) {
    std::vector<Line> lines = cancelling_lines(1, 2);
    lines.push_back(line(0, 1, 0.0, 0.1));
    Net net = numbered({bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.5, -0.2), bus(BusType::PQ)},
                       ybus_of(3, lines));
    std::optional<InitialGuessSystem> slot;
    std::vector<Bus> buses = net.buses;
    linear_initial_guess_cached(buses, net.ybus, slot);
    ASSERT_TRUE(slot.has_value());
    ASSERT_EQ(slot->order(), 2u);
    expect_same_bits(buses, net.buses);
    expect_same_bits(fresh_guess(net), net.buses);

    net.buses[2].p_spec = -0.1;
    std::vector<Bus> loaded = net.buses;
    EXPECT_TRUE(slot->apply(loaded));
    expect_same_bits(loaded, fresh_guess(net));
    EXPECT_NE(loaded[2].voltage_mag, 1.0);
}

// A non-finite solution (a NaN injection) is refused like the one-shot guess refuses it.
TEST(KeptGuessFailure, NonFiniteSolutionLeavesEveryBusAlone) {
    Net net = numbered({bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.5, -0.2)},
                       ybus_of(2, {line(0, 1, 0.0, 0.1)}));
    net.buses[1].q_spec = std::numeric_limits<double>::quiet_NaN();
    std::optional<InitialGuessSystem> slot;
    std::vector<Bus> buses = net.buses;
    linear_initial_guess_cached(buses, net.ybus, slot);
    EXPECT_EQ(buses[1].voltage_mag, 1.0);
    EXPECT_EQ(buses[1].voltage_ang, 0.0);
    EXPECT_EQ(fresh_guess(net)[1].voltage_mag, 1.0);
}

TEST(KeptGuessFailure, NoPqBusGivesAnEmptySystemThatChangesNothing) {
    const Net net = numbered({bus(BusType::Slack), bus(BusType::PV, 1.01, 0.2)},
                             ybus_of(2, {line(0, 1, 0.01, 0.1)}));
    std::optional<InitialGuessSystem> system = InitialGuessSystem::create(net.buses, net.ybus);
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(system->order(), 0u);
    std::vector<Bus> buses = net.buses;
    EXPECT_FALSE(system->apply(buses));
    EXPECT_EQ(buses, net.buses);
    EXPECT_EQ(system->factorizations(), 0u);
}

// A kept system is valid only for the bus types it was made from; other types or another bus
// count are a broken invariant of the caller, never a silent wrong guess.
TEST(KeptGuessFailure, OtherBusTypesOrCountAreAnInternalFault) {
    const Net net = random_network(40, 21, false);
    std::optional<InitialGuessSystem> system = InitialGuessSystem::create(net.buses, net.ybus);
    ASSERT_TRUE(system.has_value());

    std::vector<Bus> pv_to_pq = net.buses;
    pv_to_pq[7].bus_type = BusType::PQ;
    EXPECT_THROW((void)system->apply(pv_to_pq), InternalFault);
    std::vector<Bus> pq_to_pv = net.buses;
    pq_to_pv[1].bus_type = BusType::PV;
    EXPECT_THROW((void)system->apply(pq_to_pv), InternalFault);
    std::vector<Bus> swapped = net.buses; // same PQ count, other PQ buses
    swapped[7].bus_type = BusType::PQ;
    swapped[1].bus_type = BusType::PV;
    EXPECT_THROW((void)system->apply(swapped), InternalFault);
    std::vector<Bus> shorter = net.buses;
    shorter.pop_back();
    EXPECT_THROW((void)system->apply(shorter), InternalFault);

    std::vector<Bus> wrong = net.buses;
    wrong.pop_back();
    EXPECT_THROW((void)InitialGuessSystem::create(wrong, net.ybus), InternalFault);
}

} // namespace
