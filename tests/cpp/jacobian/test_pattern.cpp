#include "fluxweave/jacobian/pattern.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/network/analysis.hpp"

#include "../support/grid.hpp"

namespace {

using namespace testgrid;
using fluxweave::jacobian::Entry;
using fluxweave::jacobian::EntryKind;
using fluxweave::jacobian::JacobianPattern;
using fluxweave::network::Injections;
using fluxweave::network::power_injections;

std::vector<double> fill_of(const JacobianPattern& pattern, const std::vector<Bus>& buses,
                            const YBusSparse& y) {
    const Injections inj = power_injections(buses, y);
    std::vector<double> values;
    pattern.fill(buses, inj.p, inj.q, values);
    return values;
}

// Six buses of every type, meshed, with a phase-shifting transformer (a non-symmetric Y-bus)
// and two lines whose admittances cancel (zero-valued entries between buses 3 and 5).
struct Meshed {
    YBusSparse y;
    std::vector<Bus> buses;
};

Meshed meshed() {
    Transformer shifter;
    shifter.y_series = {0.9, -11.0};
    shifter.y_shunt = {0.002, -0.03};
    shifter.tap = std::polar(1.03, 0.08);
    shifter.from = 4;
    shifter.to = 2;
    std::vector<Line> lines = {{0, 1, 0.02, 0.06, 0.03, 0.0}, {0, 2, 0.08, 0.24, 0.025, 0.0},
                               {1, 2, 0.06, 0.18, 0.02, 0.0}, {1, 3, 0.06, 0.18, 0.02, 0.0},
                               {2, 3, 0.01, 0.03, 0.01, 0.0}, {5, 2, 0.03, 0.12, 0.0, 0.0}};
    for (const Line& l : cancelling_lines(5, 3)) {
        lines.push_back(l);
    }
    const std::vector<Transformer> transformers = {shifter};
    Meshed m{ybus_of(6, lines, transformers), buses_of({BusType::Slack, BusType::PV, BusType::PQ,
                                                        BusType::PQ, BusType::PV, BusType::PQ})};
    const double mags[] = {1.06, 1.045, 0.97, 1.01, 1.02, 0.93};
    const double angs[] = {0.0, -0.05, -0.11, -0.14, 0.07, -0.2};
    for (std::size_t i = 0; i < 6; ++i) {
        m.buses[i].voltage_mag = mags[i];
        m.buses[i].voltage_ang = angs[i];
    }
    return m;
}

TEST(JacobianPatternFill, MatchesCentralDifferencesOfTheInjections) {
    const Meshed m = meshed();
    const JacobianPattern pattern = JacobianPattern::analyze(m.buses, m.y);
    // Unknowns: angles of non-slack buses [1, 2, 3, 4, 5], magnitudes of PQ buses [2, 3, 5].
    const std::vector<std::size_t> non_slack = {1, 2, 3, 4, 5};
    const std::vector<std::size_t> pq = {2, 3, 5};
    const std::size_t a = non_slack.size();
    const std::size_t n = a + pq.size();
    ASSERT_EQ(pattern.n, n);

    const std::vector<double> values = fill_of(pattern, m.buses, m.y);
    const std::vector<RealTriplet> triplets = pattern.to_triplets(values);
    ASSERT_EQ(triplets.size(), pattern.entries.size());
    std::vector<std::vector<double>> jac(n, std::vector<double>(n, 0.0));
    std::vector<std::vector<bool>> stored(n, std::vector<bool>(n, false));
    for (const RealTriplet& t : triplets) {
        ASSERT_LT(t.row, n);
        ASSERT_LT(t.col, n);
        ASSERT_FALSE(stored[t.row][t.col]) << "repeated (" << t.row << ", " << t.col << ")";
        stored[t.row][t.col] = true;
        jac[t.row][t.col] = t.value;
    }

    // Row r's quantity: P of the r-th non-slack bus, then Q of the PQ buses.
    const auto residual_row = [&](const Injections& inj, std::size_t r) {
        return r < a ? inj.p[non_slack[r]] : inj.q[pq[r - a]];
    };
    const double h = 1e-6;
    for (std::size_t c = 0; c < n; ++c) {
        std::vector<Bus> plus = m.buses;
        std::vector<Bus> minus = m.buses;
        if (c < a) {
            plus[non_slack[c]].voltage_ang += h;
            minus[non_slack[c]].voltage_ang -= h;
        } else {
            plus[pq[c - a]].voltage_mag += h;
            minus[pq[c - a]].voltage_mag -= h;
        }
        const Injections ip = power_injections(plus, m.y);
        const Injections im = power_injections(minus, m.y);
        for (std::size_t r = 0; r < n; ++r) {
            const double fd = (residual_row(ip, r) - residual_row(im, r)) / (2.0 * h);
            EXPECT_NEAR(jac[r][c], fd, 1e-7 * (1.0 + std::abs(fd))) << "(" << r << ", " << c << ")";
            if (!stored[r][c]) {
                EXPECT_NEAR(fd, 0.0, 1e-8) << "missing entry (" << r << ", " << c << ")";
            }
        }
    }
    // The cancelling lines' zero entries still take part: Q row of bus 3 (row a + 1) has an
    // angle entry of bus 5 (column 4) with value 0.
    EXPECT_TRUE(stored[a + 1][4]);
    EXPECT_EQ(jac[a + 1][4], 0.0);
}

// Every value is the fixed formula of its kind evaluated in the fixed order, bit for bit:
// V_i V_i before the product with G or B, V_i V_j (or (-V_i) V_j) before the product with the
// bracket, s and c from one joint evaluation of the angle difference.
// The value of entry k by its kind's formula, evaluated on its own: s and c from one joint
// evaluation of this entry's own angle difference (row bus minus column bus).
double formula_value(const JacobianPattern& pattern, std::size_t k, const std::vector<Bus>& buses,
                     const Injections& inj) {
    const Entry& e = pattern.entries[k];
    const double g = e.y.real();
    const double b = e.y.imag();
    const double vi = buses[e.row_bus].voltage_mag;
    const double vj = buses[e.col_bus].voltage_mag;
    const double p = inj.p[e.row_bus];
    const double q = inj.q[e.row_bus];
    double s = 0.0;
    double c = 0.0;
    ::sincos(buses[e.row_bus].voltage_ang - buses[e.col_bus].voltage_ang, &s, &c);
    switch (e.kind) {
    case EntryKind::PThetaDiag:
        return -q - (vi * vi) * b;
    case EntryKind::PVmDiag:
        return g * vi + p / vi;
    case EntryKind::PThetaOff:
        return (g * s - b * c) * (vi * vj);
    case EntryKind::PVmOff:
        return vi * (b * s + g * c);
    case EntryKind::QThetaDiag:
        return p - (vi * vi) * g;
    case EntryKind::QVmDiag:
        return q / vi - b * vi;
    case EntryKind::QThetaOff:
        return (b * s + g * c) * ((-vi) * vj);
    case EntryKind::QVmOff:
        return (g * s - b * c) * vi;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// Every value is the fixed formula of its kind evaluated in the fixed order, bit for bit:
// V_i V_i before the product with G or B, V_i V_j (or (-V_i) V_j) before the product with the
// bracket, s and c from one joint evaluation of the angle difference.
TEST(JacobianPatternFill, EachKindFollowsItsFormulaBitForBit) {
    const Meshed m = meshed();
    const JacobianPattern pattern = JacobianPattern::analyze(m.buses, m.y);
    const Injections inj = power_injections(m.buses, m.y);
    std::vector<double> values;
    pattern.fill(m.buses, inj.p, inj.q, values);
    ASSERT_EQ(values.size(), pattern.entries.size());
    std::set<EntryKind> seen;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const Entry& e = pattern.entries[k];
        seen.insert(e.kind);
        EXPECT_EQ(values[k], formula_value(pattern, k, m.buses, inj))
            << "entry " << k << " kind " << static_cast<int>(e.kind);
    }
    EXPECT_EQ(seen.size(), 8u);
}

// fill_by_pairs visits each pair of buses once for both directions, taking the reverse
// direction's sine and cosine from the forward one. At every voltage state below its values
// equal, bit for bit (NaN payloads and signed zeros included), each entry's formula with a sine
// and cosine of its own difference: equal angles (whose two differences are both +0), signed
// zero angles, differences beyond the range where the negation is taken, non-finite angles and
// magnitudes. The meshed network has a phase shifter (the two directions of a pair carry
// different Y-bus values), zero-valued elements, Slack neighbours and PV buses.
struct PairFillCase {
    std::string name;
    std::vector<double> mags;
    std::vector<double> angs;
};

class PairFill : public ::testing::TestWithParam<PairFillCase> {};

TEST_P(PairFill, EqualsEachEntrysFormulaBitForBit) {
    Meshed m = meshed();
    for (std::size_t i = 0; i < m.buses.size(); ++i) {
        if (!GetParam().mags.empty()) {
            m.buses[i].voltage_mag = GetParam().mags[i];
        }
        if (!GetParam().angs.empty()) {
            m.buses[i].voltage_ang = GetParam().angs[i];
        }
    }
    const JacobianPattern pattern = JacobianPattern::analyze(m.buses, m.y);
    ASSERT_EQ(pattern.plan.entry_count, pattern.entries.size());
    ASSERT_FALSE(pattern.plan.pairs.empty());
    const Injections inj = power_injections(m.buses, m.y);
    fluxweave::jacobian::FillScratch scratch;
    std::vector<double> values = {7.0};       // emptied and refilled
    for (int round = 0; round < 2; ++round) { // a kept scratch and value list give the same
        pattern.fill_by_pairs(m.buses, inj.p, inj.q, values, scratch);
        ASSERT_EQ(values.size(), pattern.entries.size());
        for (std::size_t k = 0; k < values.size(); ++k) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(values[k]),
                      std::bit_cast<std::uint64_t>(formula_value(pattern, k, m.buses, inj)))
                << "entry " << k << " kind " << static_cast<int>(pattern.entries[k].kind) << ": "
                << values[k];
        }
    }
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    JacobianPattern, PairFill,
    ::testing::Values(
        PairFillCase{"solved_like", {}, {}},
        PairFillCase{"flat_start", {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
        PairFillCase{"equal_nonzero_angles", {}, {0.0, -0.3, -0.3, -0.3, 0.2, -0.3}},
        PairFillCase{"signed_zero_angles", {}, {0.0, -0.0, 0.0, -0.0, -0.0, 0.0}},
        PairFillCase{"tiny_differences", {}, {0.0, 1e-300, -1e-300, 5e-324, -2e-17, 3e-9}},
        PairFillCase{"medium_differences", {}, {0.0, 0.9, -0.85, 1.5, -0.4, 0.7}},
        PairFillCase{"large_differences", {}, {0.0, 2.1, -1.9, 3.3, -4.0, 1e6}},
        PairFillCase{"huge_differences", {}, {0.0, 1e22, -3e17, 7.5e9, 2.0, -1e300}},
        PairFillCase{"nan_angle", {}, {0.0, -0.05, nan, -0.14, 0.07, -0.2}},
        PairFillCase{"infinite_angle", {}, {0.0, -0.05, -0.11, inf, -inf, -0.2}},
        PairFillCase{"nan_and_zero_magnitudes", {1.06, 0.0, nan, 1.01, inf, 0.0}, {}}),
    [](const ::testing::TestParamInfo<PairFillCase>& info) { return info.param.name; });

// Random angle differences across the range where the reverse direction negates the forward
// sine, many pairs per draw.
TEST(JacobianPatternFillByPairs, RandomAnglesEqualEachEntrysFormulaBitForBit) {
    Meshed m = meshed();
    const JacobianPattern pattern = JacobianPattern::analyze(m.buses, m.y);
    fluxweave::jacobian::FillScratch scratch;
    std::vector<double> values;
    std::uint64_t state = 12345;
    const auto uniform = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (int draw = 0; draw < 2000; ++draw) {
        for (Bus& bus : m.buses) {
            bus.voltage_ang = (uniform() - 0.5) * (draw % 2 == 0 ? 2.0 : 0.02);
            bus.voltage_mag = 0.8 + 0.4 * uniform();
        }
        const Injections inj = power_injections(m.buses, m.y);
        pattern.fill_by_pairs(m.buses, inj.p, inj.q, values, scratch);
        for (std::size_t k = 0; k < values.size(); ++k) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(values[k]),
                      std::bit_cast<std::uint64_t>(formula_value(pattern, k, m.buses, inj)))
                << "draw " << draw << " entry " << k;
        }
    }
}

// A pattern without a plan covering its entries (made by hand) is filled entry by entry.
TEST(JacobianPatternFillByPairs, WithoutAPlanWalksTheEntries) {
    const Meshed m = meshed();
    JacobianPattern pattern = JacobianPattern::analyze(m.buses, m.y);
    pattern.plan = {};
    const Injections inj = power_injections(m.buses, m.y);
    fluxweave::jacobian::FillScratch scratch;
    std::vector<double> by_pairs;
    pattern.fill_by_pairs(m.buses, inj.p, inj.q, by_pairs, scratch);
    EXPECT_EQ(by_pairs, fill_of(pattern, m.buses, m.y));

    const std::vector<double> short_p(inj.p.begin(), inj.p.end() - 1);
    const JacobianPattern planned = JacobianPattern::analyze(m.buses, m.y);
    EXPECT_THROW(planned.fill_by_pairs(m.buses, short_p, inj.q, by_pairs, scratch), InternalFault);
}

TEST(JacobianPatternAnalyze, ThreeBusEntryOrder) {
    const YBusSparse y = ybus_of(
        3, {{0, 1, 0.01, 0.1, 0.0, 0.0}, {1, 2, 0.01, 0.1, 0.0, 0.0}, {0, 2, 0.01, 0.1, 0.0, 0.0}});
    const auto buses = buses_of({BusType::Slack, BusType::PV, BusType::PQ});
    const JacobianPattern p = JacobianPattern::analyze(buses, y);
    EXPECT_EQ(p.n, 3u);
    using K = EntryKind;
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, K, std::uint32_t, std::uint32_t>>
        expected = {
            {0, 0, K::PThetaDiag, 1, 1}, {0, 1, K::PThetaOff, 1, 2},  {0, 2, K::PVmOff, 1, 2},
            {1, 0, K::PThetaOff, 2, 1},  {1, 1, K::PThetaDiag, 2, 2}, {1, 2, K::PVmDiag, 2, 2},
            {2, 0, K::QThetaOff, 2, 1},  {2, 1, K::QThetaDiag, 2, 2}, {2, 2, K::QVmDiag, 2, 2}};
    ASSERT_EQ(p.entries.size(), expected.size());
    ASSERT_EQ(p.row_idx.size(), expected.size());
    ASSERT_EQ(p.col_idx.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const auto& [row, col, kind, i, j] = expected[k];
        EXPECT_EQ(p.row_idx[k], row) << k;
        EXPECT_EQ(p.col_idx[k], col) << k;
        EXPECT_EQ(p.entries[k].kind, kind) << k;
        EXPECT_EQ(p.entries[k].row_bus, i) << k;
        EXPECT_EQ(p.entries[k].col_bus, j) << k;
        EXPECT_EQ(p.entries[k].y, y.row_lists[i][j].value) << k;
    }
}

TEST(JacobianPatternAnalyze, OnlySlackBusesGiveAnEmptyPattern) {
    const YBusSparse y = ybus_of(2, {{0, 1, 0.01, 0.1, 0.0, 0.0}});
    const JacobianPattern p =
        JacobianPattern::analyze(buses_of({BusType::Slack, BusType::Slack}), y);
    EXPECT_EQ(p.n, 0u);
    EXPECT_TRUE(p.entries.empty());
    EXPECT_TRUE(p.row_idx.empty());
    EXPECT_TRUE(p.to_triplets({}).empty());
}

TEST(JacobianPatternAnalyze, ColumnNotBelowBusCountIsAnInternalFault) {
    YBusSparse y;
    y.n = 2;
    y.row_lists = {{{0, {1.0, 0.0}}}, {{1, {1.0, 0.0}}, {7, {1.0, 0.0}}}};
    EXPECT_THROW((void)JacobianPattern::analyze(buses_of({BusType::Slack, BusType::PQ}), y),
                 InternalFault);
}

TEST(JacobianPatternFill, HandValuesAtFlatStart) {
    // Y_01 = Y_10 = 1 - 10j, Y_00 = Y_11 = 2 - 20j; both buses PQ, flat start. P and Q are
    // passed as zero so the diagonal values show the admittance terms alone.
    const Complex off{1.0, -10.0};
    const Complex diag{2.0, -20.0};
    const YBusSparse y = ybus_from_rows({{{0, diag}, {1, off}}, {{0, off}, {1, diag}}});
    const auto buses = buses_of({BusType::PQ, BusType::PQ});
    const JacobianPattern p = JacobianPattern::analyze(buses, y);
    ASSERT_EQ(p.n, 4u);
    std::vector<double> values;
    const std::vector<double> zero = {0.0, 0.0};
    p.fill(buses, zero, zero, values);
    ASSERT_EQ(values.size(), p.entries.size());
    std::set<EntryKind> seen;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (p.entries[k].row_bus != 0) {
            continue;
        }
        seen.insert(p.entries[k].kind);
        switch (p.entries[k].kind) {
        case EntryKind::PThetaOff:
            EXPECT_EQ(values[k], 10.0);
            break;
        case EntryKind::PVmOff:
            EXPECT_EQ(values[k], 1.0);
            break;
        case EntryKind::QThetaOff:
            EXPECT_EQ(values[k], -1.0);
            break;
        case EntryKind::QVmOff:
            EXPECT_EQ(values[k], 10.0);
            break;
        case EntryKind::PThetaDiag:
            EXPECT_EQ(values[k], 20.0);
            break;
        case EntryKind::PVmDiag:
            EXPECT_EQ(values[k], 2.0);
            break;
        case EntryKind::QThetaDiag:
            EXPECT_EQ(values[k], -2.0);
            break;
        case EntryKind::QVmDiag:
            EXPECT_EQ(values[k], 20.0);
            break;
        }
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(JacobianPatternAnalyze, PvBusHasNoReactiveRowAndNoMagnitudeColumn) {
    const YBusSparse y = ybus_of(3, {{0, 1, 0.01, 0.1, 0.0, 0.0}, {1, 2, 0.01, 0.1, 0.0, 0.0}});
    const JacobianPattern p =
        JacobianPattern::analyze(buses_of({BusType::PQ, BusType::PV, BusType::Slack}), y);
    // Non-slack [0, 1], PQ [0]: rows 0, 1 (P), 2 (Q of bus 0); columns 0, 1 (angles), 2 (|V0|).
    EXPECT_EQ(p.n, 3u);
    for (std::size_t k = 0; k < p.entries.size(); ++k) {
        const Entry& e = p.entries[k];
        EXPECT_NE(e.kind == EntryKind::PVmDiag && e.row_bus == 1, true);
        if (p.row_idx[k] == 2) {
            EXPECT_EQ(e.row_bus, 0u);
        }
        if (p.col_idx[k] == 2) {
            EXPECT_EQ(e.col_bus, 0u);
        }
        EXPECT_NE(e.row_bus, 2u); // the slack bus has no row
        EXPECT_FALSE(e.col_bus == 2u && e.row_bus != 2u) << "slack neighbour gave an entry";
    }
    // Row 1 (bus 1, PV): PThetaOff to bus 0, PVmOff to |V0|, PThetaDiag; nothing to bus 2.
    std::size_t row1 = 0;
    for (const std::uint32_t r : p.row_idx) {
        row1 += r == 1 ? 1 : 0;
    }
    EXPECT_EQ(row1, 3u);
}

TEST(JacobianPatternFill, ZeroAdmittanceBetweenPqBusesGivesFourZeroEntries) {
    const YBusSparse y =
        ybus_from_rows({{{0, {1.0, -5.0}}, {1, {0.0, 0.0}}}, {{0, {0.0, 0.0}}, {1, {1.0, -5.0}}}});
    auto buses = buses_of({BusType::PQ, BusType::PQ});
    buses[0].voltage_ang = 0.3;
    buses[1].voltage_mag = 0.9;
    const JacobianPattern p = JacobianPattern::analyze(buses, y);
    const std::vector<double> values = fill_of(p, buses, y);
    std::size_t off = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (p.entries[k].row_bus != p.entries[k].col_bus) {
            ++off;
            EXPECT_EQ(values[k], 0.0) << k;
        }
    }
    EXPECT_EQ(off, 8u); // four per direction
}

TEST(JacobianPatternFill, ReusesTheValueListAndChecksItsInputs) {
    const Meshed m = meshed();
    const JacobianPattern p = JacobianPattern::analyze(m.buses, m.y);
    const Injections inj = power_injections(m.buses, m.y);
    std::vector<double> values = {1.0, 2.0}; // emptied and refilled
    p.fill(m.buses, inj.p, inj.q, values);
    ASSERT_EQ(values.size(), p.entries.size());
    const std::vector<double> first = values;
    const double* data = values.data();
    p.fill(m.buses, inj.p, inj.q, values);
    EXPECT_EQ(values.data(), data);
    EXPECT_EQ(values, first);

    const std::vector<double> short_p(inj.p.begin(), inj.p.end() - 1);
    EXPECT_THROW(p.fill(m.buses, short_p, inj.q, values), InternalFault);
    EXPECT_THROW(p.fill(m.buses, inj.p, short_p, values), InternalFault);
    const std::vector<Bus> short_buses(m.buses.begin(), m.buses.end() - 1);
    EXPECT_THROW(p.fill(short_buses, inj.p, inj.q, values), InternalFault);
}

// A scratch kept across fills (as the Newton loop keeps it) gives, at every fill, the values of
// a fill with a scratch of its own, whose values follow the formulas bit for bit (above). A
// pattern whose reactive-power pairs do not come in the order of the active-power ones (made by
// hand, reversed here) computes the pairs it cannot reuse and gives the same values too.
TEST(JacobianPatternFill, KeptScratchGivesTheSameValuesAtEveryFill) {
    const Meshed m = meshed();
    const JacobianPattern p = JacobianPattern::analyze(m.buses, m.y);
    JacobianPattern reversed = p;
    // The reactive-power rows follow all active-power rows; entry kinds 4 to 7 are theirs.
    std::size_t first_q = 0;
    while (first_q < p.entries.size() &&
           static_cast<int>(p.entries[first_q].kind) < static_cast<int>(EntryKind::QThetaDiag)) {
        ++first_q;
    }
    ASSERT_LT(first_q, p.entries.size());
    std::reverse(reversed.entries.begin() + static_cast<std::ptrdiff_t>(first_q),
                 reversed.entries.end());
    std::reverse(reversed.row_idx.begin() + static_cast<std::ptrdiff_t>(first_q),
                 reversed.row_idx.end());
    std::reverse(reversed.col_idx.begin() + static_cast<std::ptrdiff_t>(first_q),
                 reversed.col_idx.end());

    fluxweave::jacobian::FillScratch scratch;
    fluxweave::jacobian::FillScratch reversed_scratch;
    std::vector<Bus> buses = m.buses;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (std::size_t i = 0; i < buses.size(); ++i) {
            if (buses[i].bus_type != BusType::Slack) {
                buses[i].voltage_ang += 0.01 * static_cast<double>(round + i);
            }
            if (buses[i].bus_type == BusType::PQ) {
                buses[i].voltage_mag -= 0.005 * static_cast<double>(round);
            }
        }
        const Injections inj = power_injections(buses, m.y);
        std::vector<double> own;
        p.fill(buses, inj.p, inj.q, own);
        std::vector<double> kept;
        p.fill(buses, inj.p, inj.q, kept, scratch);
        EXPECT_EQ(kept, own);
        EXPECT_FALSE(scratch.angles.empty());

        std::vector<double> from_reversed;
        reversed.fill(buses, inj.p, inj.q, from_reversed, reversed_scratch);
        ASSERT_EQ(from_reversed.size(), own.size());
        std::reverse(from_reversed.begin() + static_cast<std::ptrdiff_t>(first_q),
                     from_reversed.end());
        EXPECT_EQ(from_reversed, own);
    }
}

TEST(JacobianPatternFill, UnknownKindIsTheFixedFault) {
    JacobianPattern p;
    p.n = 1;
    p.bus_count = 1;
    p.row_idx = {0};
    p.col_idx = {0};
    p.entries = {{{1.0, 0.0}, 0, 0, static_cast<EntryKind>(9)}};
    const auto buses = buses_of({BusType::PQ});
    const std::vector<double> zero = {0.0};
    std::vector<double> values;
    try {
        p.fill(buses, zero, zero, values);
        FAIL() << "no fault";
    } catch (const InternalFault& e) {
        EXPECT_STREQ(e.what(), "diagonal kinds handled above");
    }
}

TEST(JacobianPatternToTriplets, PairsPositionsUpToTheShorterList) {
    const Meshed m = meshed();
    const JacobianPattern p = JacobianPattern::analyze(m.buses, m.y);
    const std::size_t count = p.entries.size();
    std::vector<double> values(count + 3);
    for (std::size_t k = 0; k < values.size(); ++k) {
        values[k] = 0.5 * static_cast<double>(k);
    }
    const auto all = p.to_triplets(values);
    ASSERT_EQ(all.size(), count);
    for (std::size_t k = 0; k < count; ++k) {
        EXPECT_EQ(all[k], (RealTriplet{p.row_idx[k], p.col_idx[k], values[k]})) << k;
    }
    const std::span<const double> fewer(values.data(), count - 4);
    EXPECT_EQ(p.to_triplets(fewer).size(), count - 4);
}

} // namespace
