/*
 * Tests the admittance-matrix assembly. build_ybus turns lines and two-side-switched transformers
 * into an ordered list of (row, column, value) stamps, and stamp_shunts appends bus shunts.
 * YBus::finish then sums the stamps into sorted per-row entry lists, a CSC matrix and island
 * labels. The checks pin the exact stamp order (lines, then transformers, then shunts), each
 * stamp's formula to the last bit, the left-to-right summing order, and how finish handles
 * duplicate, cancelling, empty and out-of-range input. Reference values are recomputed here with
 * explicit arithmetic rather than taken from the code under test.
 */
#include "fluxweave/network/ybus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/network/analysis.hpp"

#include "../support/grid.hpp"

namespace {

using namespace testgrid;
using fluxweave::network::build_ybus;
using fluxweave::network::stamp_shunts;

// Compares one stamp. With the default tolerance of zero the value must match exactly; otherwise
// each part is checked separately within tol.
void expect_triplet(const ComplexTriplet& t, std::uint64_t row, std::uint64_t col, Complex value,
                    double tol = 0.0) {
    EXPECT_EQ(t.row, row);
    EXPECT_EQ(t.col, col);
    if (tol == 0.0) {
        EXPECT_EQ(t.value, value) << "at (" << row << ", " << col << ")";
    } else {
        EXPECT_NEAR(t.value.real(), value.real(), tol) << "at (" << row << ", " << col << ")";
        EXPECT_NEAR(t.value.imag(), value.imag(), tol) << "at (" << row << ", " << col << ")";
    }
}

// Equal including the sign of a zero part.
bool same_bits(Complex a, Complex b) {
    // Plain == treats +0 and -0 as equal, so the sign bits are compared as well. A NaN part never
    // matches.
    return a == b && std::signbit(a.real()) == std::signbit(b.real()) &&
           std::signbit(a.imag()) == std::signbit(b.imag());
}

// Line fields are from, to, r, x, b, g. A line whose ends are the same bus stamps only g + jb at
// that diagonal: the whole shunt rather than half at each end, and no series term.
TEST(BuildYbusLines, ShuntOnlyLineStampsWholeShuntOnce) {
    const std::vector<Line> lines = {{2, 2, 0.3, 0.4, 0.2, 0.1}};
    const YBus y = build_ybus(3, lines, {});
    EXPECT_EQ(y.n, 3u);
    ASSERT_EQ(y.triplets.size(), 1u);
    expect_triplet(y.triplets[0], 2, 2, {0.1, 0.2});
}

TEST(BuildYbusLines, ShuntOnlyLineIgnoresZeroImpedance) {
    // r = x = 0 would divide by zero on a real branch; a shunt line never uses them.
    const std::vector<Line> lines = {{0, 0, 0.0, 0.0, 0.5, 0.0}};
    const YBus y = build_ybus(1, lines, {});
    ASSERT_EQ(y.triplets.size(), 1u);
    expect_triplet(y.triplets[0], 0, 0, {0.0, 0.5});
}

// Lines stamp in the order from-from, to-to, from-to, to-from. The diagonals hold the series
// admittance plus half the shunt; the off-diagonals hold the negated series admittance.
TEST(BuildYbusLines, TwoBusLineStampsFourEntriesInOrder) {
    const std::vector<Line> lines = {{0, 1, 0.0, 0.5, 0.2, 0.0}};
    const YBus y = build_ybus(2, lines, {});
    ASSERT_EQ(y.triplets.size(), 4u);
    // 1 / 0.5j = -2j; half the shunt is 0.1j.
    expect_triplet(y.triplets[0], 0, 0, {0.0, -1.9}, 1e-15);
    expect_triplet(y.triplets[1], 1, 1, {0.0, -1.9}, 1e-15);
    // The off-diagonal is -(-2j) = 2j with no shunt part, so it compares exactly.
    expect_triplet(y.triplets[2], 0, 1, {0.0, 2.0});
    expect_triplet(y.triplets[3], 1, 0, {0.0, 2.0});
}

// The line runs from bus 1 to bus 0, so the first stamp is at (1, 1) and the third at (1, 0). The
// order follows from/to, not bus number.
TEST(BuildYbusLines, ResistiveLineUsesComplexReciprocal) {
    // 1 / (3 + 4j) = (3 - 4j) / 25.
    const std::vector<Line> lines = {{1, 0, 3.0, 4.0, 0.0, 0.0}};
    const YBus y = build_ybus(2, lines, {});
    ASSERT_EQ(y.triplets.size(), 4u);
    // 3/25 = 0.12 and -4/25 = -0.16; the off-diagonal at index 2 is their exact negation.
    expect_triplet(y.triplets[0], 1, 1, {0.12, -0.16}, 1e-16);
    expect_triplet(y.triplets[2], 1, 0, {-0.12, 0.16}, 1e-16);
}

// The stamps one transformer from bus 3 to bus 1 should make, in order: all four positions when
// both sides are closed, only the closed side's diagonal when one side is, none otherwise. The
// values are computed independently below with std::complex.
struct TransformerCase {
    std::string name;
    // Status 1 is closed and 0 is open. The cases with status 2 expect no stamps at all, not even
    // on the other side, which is closed.
    std::uint8_t from_status;
    std::uint8_t to_status;
    Complex y_shunt;
    Complex tap;
    // Expected stamps in output order. For a closed transformer that order is from-from, from-to,
    // to-from, to-to, unlike a line.
    std::vector<ComplexTriplet> stamps;
};

// Series admittance shared by every case. ysh is the magnetising admittance, split in halves
// between the two sides.
const Complex ys{0.0, -10.0};
const Complex ysh{0.0, -0.2};
// The closed side's value with one side open: ysh/2 + 1 / (1/ys + 2/ysh)
// = -0.1j + 1 / (0.1j + 10j) = -0.1j - j/10.1.
const Complex w_open{0.0, -0.1 - 1.0 / 10.1};
const Complex zero{0.0, 0.0};

// Builds the four stamps of a closed transformer from bus 3 to bus 1, in their output order.
std::vector<ComplexTriplet> four(Complex yff, Complex yft, Complex ytf, Complex ytt) {
    return {{3, 3, yff}, {3, 1, yft}, {1, 3, ytf}, {1, 1, ytt}};
}

// Expected values: from-from is (ys + ysh/2) / |tap|², from-to is -ys / conj(tap), to-from is -ys
// / tap, and to-to is ys + ysh/2. With one side open, that side's half shunt sits in series with
// ys, giving w_open. This value is divided by |tap|² only when the from side is the closed one.
std::vector<TransformerCase> transformer_cases() {
    // |shifted| = 1.05, so the phase-shift case divides its from-from stamp by 1.05² just like the
    // real-tap case.
    const Complex shifted = std::polar(1.05, 0.1);
    return {
        {"closed_unit_tap", 1, 1, ysh, {1.0, 0.0}, four(ys + ysh / 2.0, -ys, -ys, ys + ysh / 2.0)},
        {"closed_tap_1_05",
         1,
         1,
         ysh,
         {1.05, 0.0},
         four((ys + ysh / 2.0) / (1.05 * 1.05), -ys / 1.05, -ys / 1.05, ys + ysh / 2.0)},
        {"closed_phase_shift", 1, 1, ysh, shifted,
         four((ys + ysh / 2.0) / (1.05 * 1.05), -ys / std::conj(shifted), -ys / shifted,
              ys + ysh / 2.0)},
        {"from_only_unit_tap", 1, 0, ysh, {1.0, 0.0}, {{3, 3, w_open}}},
        {"from_only_tap_1_1", 1, 0, ysh, {1.1, 0.0}, {{3, 3, w_open / (1.1 * 1.1)}}},
        {"to_only_tap_1_1_not_divided", 0, 1, ysh, {1.1, 0.0}, {{1, 1, w_open}}},
        // Without magnetising admittance the closed side still gets its (zero) diagonal.
        {"from_only_no_magnetising", 1, 0, zero, {1.1, 0.0}, {{3, 3, zero}}},
        {"to_only_no_magnetising", 0, 1, zero, {1.1, 0.0}, {{1, 1, zero}}},
        {"both_open", 0, 0, ysh, {1.0, 0.0}, {}},
        {"from_status_2", 2, 1, ysh, {1.0, 0.0}, {}},
        {"to_status_2", 1, 2, ysh, {1.0, 0.0}, {}},
    };
}

// Runs one check per TransformerCase; the case names become the test names.
class TransformerStamps : public ::testing::TestWithParam<TransformerCase> {};

TEST_P(TransformerStamps, ClosedSidesStampInFixedOrder) {
    const TransformerCase& c = GetParam();
    Transformer t;
    t.y_series = ys;
    t.y_shunt = c.y_shunt;
    t.tap = c.tap;
    t.from = 3;
    t.to = 1;
    t.from_status = c.from_status;
    t.to_status = c.to_status;
    const std::vector<Transformer> ts = {t};
    // Four buses make bus 3 a valid index. There are no lines, so every stamp comes from the
    // transformer.
    const YBus y = build_ybus(4, {}, ts);
    ASSERT_EQ(y.triplets.size(), c.stamps.size());
    for (std::size_t k = 0; k < c.stamps.size(); ++k) {
        expect_triplet(y.triplets[k], c.stamps[k].row, c.stamps[k].col, c.stamps[k].value, 1e-13);
    }
}

// The name lambda must yield a valid gtest name, so case names use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(BuildYbus, TransformerStamps, ::testing::ValuesIn(transformer_cases()),
                         [](const auto& info) { return info.param.name; });

// The textbook quotient, written out here as the independent reference.
Complex textbook(Complex a, Complex b) {
    // Squared magnitude of the divisor, computed without scaling, so the result carries the plain
    // formula's rounding.
    const double d = b.real() * b.real() + b.imag() * b.imag();
    return {(a.real() * b.real() + a.imag() * b.imag()) / d,
            (a.imag() * b.real() - a.real() * b.imag()) / d};
}

Complex halved(Complex a) {
    return {a.real() / 2.0, a.imag() / 2.0};
}

Complex over_real(Complex a, double d) {
    return {a.real() / d, a.imag() / d};
}

// Generic values (no zero parts, a phase-shifting tap) where a scaled complex division or
// |t|^2 taken as norm(t) would change the last bits: every stamp equals its formula exactly.
TEST(BuildYbus, StampsFollowTheirFormulasBitForBit) {
    // One line and three copies of a transformer (closed, from side only, to side only) give 4 + 4
    // + 1 + 1 = 10 stamps.
    const Line l = line(0, 1, 0.013, 0.071, 0.021, 0.0003);
    Transformer t;
    t.y_series = {1.3, -7.7};
    t.y_shunt = {0.002, -0.013};
    t.tap = std::polar(1.037, 0.13);
    t.from = 1;
    t.to = 2;
    Transformer from_only = t;
    from_only.to_status = 0;
    Transformer to_only = t;
    to_only.from_status = 0;
    const YBus y =
        build_ybus(3, std::vector<Line>{l}, std::vector<Transformer>{t, from_only, to_only});
    ASSERT_EQ(y.triplets.size(), 10u);

    const Complex one{1.0, 0.0};
    const Complex two{2.0, 0.0};
    const Complex series = textbook(one, {l.r, l.x});
    const Complex line_diag = series + halved({l.g, l.b});
    const Complex ys = t.y_series;
    const Complex ysh = t.y_shunt;
    // |tap| is taken with hypot and then squared, the form the stamps must match bit for bit.
    const double tap_abs = std::hypot(t.tap.real(), t.tap.imag());
    // w is half the magnetising admittance plus the reciprocal of 1/ys + 2/ysh: the closed side's
    // diagonal when the other side is open.
    const Complex w = halved(ysh) + textbook(one, textbook(one, ys) + textbook(two, ysh));
    const Complex zero{0.0, 0.0};
    // Order: line diagonals, line off-diagonals, the closed transformer's four stamps, then the
    // from-only stamp at (1, 1) divided by |tap|², then the to-only stamp at (2, 2) undivided.
    const std::vector<Complex> expected = {line_diag,
                                           line_diag,
                                           -series,
                                           -series,
                                           over_real(ys + halved(ysh), tap_abs * tap_abs),
                                           textbook(-ys, std::conj(t.tap)),
                                           textbook(-ys, t.tap),
                                           ys + halved(ysh),
                                           over_real(w, tap_abs * tap_abs),
                                           w};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_TRUE(same_bits(y.triplets[k].value, expected[k]))
            << "stamp " << k << ": " << y.triplets[k].value << " vs " << expected[k];
    }
}

TEST(BuildYbus, StampingOrderIsLinesThenTransformersThenShunts) {
    // Statuses and y_shunt keep their defaults. The four transformer stamps expected below require
    // the defaults to count as closed on both sides.
    Transformer t;
    t.y_series = {1.0, -5.0};
    t.from = 2;
    t.to = 0;
    const std::vector<Transformer> ts = {t};
    const std::vector<Line> lines = {{0, 1, 0.0, 0.1, 0.0, 0.0}, {1, 1, 0.0, 0.0, 0.3, 0.0}};
    // build_ybus returns only line and transformer stamps; shunts are appended afterwards, in the
    // order given.
    YBus y = build_ybus(3, lines, ts);
    const std::vector<ShuntAdm> shunts = {{{0.0, 0.7}, 2}, {{0.5, 0.0}, 0}};
    stamp_shunts(y, shunts);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {0, 0}, {1, 1}, {0, 1}, {1, 0}, // line 0-1
        {1, 1},                         // shunt line at 1
        {2, 2}, {2, 0}, {0, 2}, {0, 0}, // transformer 2-0
        {2, 2}, {0, 0}};                // shunts
    ASSERT_EQ(y.triplets.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(y.triplets[k].row, expected[k].first) << k;
        EXPECT_EQ(y.triplets[k].col, expected[k].second) << k;
    }
    // Shunt values are stamped as given, with no halving or scaling.
    EXPECT_EQ(y.triplets[9].value, Complex(0.0, 0.7));
    EXPECT_EQ(y.triplets[10].value, Complex(0.5, 0.0));

    stamp_shunts(y, {});
    EXPECT_EQ(y.triplets.size(), expected.size());
}

// Reference for finish: every position summed left to right in stamping order.
std::map<std::pair<std::uint64_t, std::uint64_t>, Complex>
summed_in_order(const std::vector<ComplexTriplet>& ts) {
    // Each position starts at +0 + 0j, the same start EverySumStartsFromPositiveZero requires of
    // finish.
    std::map<std::pair<std::uint64_t, std::uint64_t>, Complex> sums;
    for (const ComplexTriplet& t : ts) {
        const auto [it, inserted] = sums.try_emplace({t.row, t.col}, Complex(0.0, 0.0));
        it->second += t.value;
    }
    return sums;
}

// Checks a finished matrix against the in-order reference. Each row's columns must strictly
// increase and each stored value must be bit-equal to the reference sum. The CSC copy must agree
// within a relative 1e-12, and the stored entries must number exactly the distinct positions
// stamped.
void expect_matches_reference(const YBusSparse& y, const std::vector<ComplexTriplet>& ts) {
    const auto ref = summed_in_order(ts);
    std::size_t stored = 0;
    for (std::size_t r = 0; r < y.row_lists.size(); ++r) {
        for (std::size_t k = 0; k < y.row_lists[r].size(); ++k) {
            const auto& e = y.row_lists[r][k];
            // A strict increase also rules out two entries for the same column.
            if (k > 0) {
                EXPECT_LT(y.row_lists[r][k - 1].col, e.col) << "row " << r;
            }
            const auto it = ref.find({r, e.col});
            ASSERT_NE(it, ref.end()) << r << ", " << e.col;
            EXPECT_TRUE(same_bits(e.value, it->second))
                << r << ", " << e.col << ": " << e.value << " vs " << it->second;
            // The matrix holds the same matrix (its summing order is its own).
            const Complex m = y.matrix.csc.coeff(static_cast<int>(r), static_cast<int>(e.col));
            EXPECT_NEAR(std::abs(m - e.value), 0.0, 1e-12 * (1.0 + std::abs(e.value)));
            ++stored;
        }
    }
    EXPECT_EQ(stored, ref.size());
    // Positions whose sum is exactly zero still count here, so finish must keep them stored.
    EXPECT_EQ(static_cast<std::size_t>(y.matrix.csc.nonZeros()), ref.size());
}

TEST(YBusFinish, ParallelLinesGiveOneSummedEntryPerPosition) {
    const std::vector<Line> lines = {{0, 1, 0.01, 0.1, 0.02, 0.0}, {1, 0, 0.02, 0.3, 0.0, 0.0}};
    YBus y = build_ybus(2, lines, {});
    // Copied before the move, since finish consumes y.
    const std::vector<ComplexTriplet> stamps = y.triplets;
    const YBusSparse s = YBus::finish(std::move(y));
    EXPECT_EQ(s.n, 2u);
    ASSERT_EQ(s.row_lists.size(), 2u);
    ASSERT_EQ(s.row_lists[0].size(), 2u);
    ASSERT_EQ(s.row_lists[1].size(), 2u);
    expect_matches_reference(s, stamps);
}

TEST(YBusFinish, SumsFollowStampingOrderNotPositionOrder) {
    // At (0, 0): (1e16 + 1) - 1e16 is 0 in stamping order; any other order gives 1 or 2.
    YBus y;
    y.n = 2;
    // Position (0, 0) receives 1e16, 1 + 1j, -1e16 and 1, in that order. The (1, 1) and (0, 1)
    // stamps between them must not disturb that order.
    y.triplets = {{0, 0, {1e16, 0.0}}, {1, 1, {1.0, 0.0}},   {0, 0, {1.0, 1.0}},
                  {0, 1, {2.0, 0.0}},  {0, 0, {-1e16, 0.0}}, {0, 0, {1.0, 0.0}}};
    const YBusSparse s = YBus::finish(std::move(y));
    ASSERT_EQ(s.row_lists[0].size(), 2u);
    EXPECT_EQ(s.row_lists[0][0].col, 0u);
    // 1e16 + 1 rounds back to 1e16 because doubles near 1e16 are spaced 2 apart. The first three
    // stamps therefore sum to 0, and the last adds 1.
    EXPECT_EQ(s.row_lists[0][0].value, Complex(((1e16 + 1.0) - 1e16) + 1.0, 1.0));
    EXPECT_EQ(s.row_lists[0][0].value, Complex(1.0, 1.0));
}

TEST(YBusFinish, EverySumStartsFromPositiveZero) {
    // A lossless line stamps -y = -0 + 2j off the diagonal; the sum 0 + (-0) is +0, so the
    // finished entry holds +0 + 2j, not the stamp's negative zero.
    const std::vector<Line> lines = {{0, 1, 0.0, 0.5, 0.0, 0.0}};
    YBus y = build_ybus(2, lines, {});
    // Index 2 is the (0, 1) stamp, whose real part is -0 before finishing.
    ASSERT_TRUE(std::signbit(y.triplets[2].value.real()));
    const YBusSparse s = YBus::finish(std::move(y));
    ASSERT_EQ(s.row_lists[0].size(), 2u);
    ASSERT_EQ(s.row_lists[1].size(), 2u);
    EXPECT_TRUE(same_bits(s.row_lists[0][1].value, Complex(0.0, 2.0))) << s.row_lists[0][1].value;
    EXPECT_TRUE(same_bits(s.row_lists[1][0].value, Complex(0.0, 2.0))) << s.row_lists[1][0].value;
    // The diagonal -2j also has a +0 real part.
    EXPECT_TRUE(same_bits(s.row_lists[0][0].value, Complex(0.0, -2.0))) << s.row_lists[0][0].value;
}

TEST(YBusFinish, CancellingStampsKeepAZeroEntry) {
    // A shunt cancelling the line's diagonal exactly at bus 1.
    const std::vector<Line> lines = {{0, 1, 0.0, 0.5, 0.0, 0.0}};
    YBus y = build_ybus(3, lines, {});
    const std::vector<ShuntAdm> shunts = {{{0.0, 2.0}, 1}};
    stamp_shunts(y, shunts);
    const YBusSparse s = YBus::finish(std::move(y));
    ASSERT_EQ(s.row_lists[1].size(), 2u);
    EXPECT_EQ(s.row_lists[1][1].col, 1u);
    // The diagonal -2j plus the shunt 2j is exactly zero, but the entry stays stored.
    EXPECT_EQ(s.row_lists[1][1].value, Complex(0.0, 0.0));
    EXPECT_TRUE(s.row_lists[2].empty()); // bus 2 has no branch and no shunt
    // Four entries make up the full 2x2 block of buses 0 and 1, counting the zero diagonal.
    EXPECT_EQ(s.matrix.csc.nonZeros(), 4);
}

// A transformer not closed on both sides leaves no entry between its buses, and the values of
// every other position are those of the same network without it, bit for bit: a half-open one
// adds its closed side's diagonal only. Bus 0 - bus 1 by a line, the transformer from bus 1 to
// bus 2 with the statuses of each case; bus 2 also carries a shunt.
TEST(YBusFinish, OpenTransformerLeavesNoEntryBetweenItsBuses) {
    Transformer t;
    t.y_series = {1.3, -7.7};
    t.y_shunt = {0.002, -0.013};
    t.tap = std::polar(1.037, 0.13);
    t.from = 1;
    t.to = 2;
    const std::vector<Line> lines = {line(0, 1, 0.013, 0.071, 0.021)};
    const std::vector<ShuntAdm> shunts = {{{0.0, 0.3}, 2}};
    // Builds the same network with the given transformers, stamps the shunt, and finishes it.
    const auto finished = [&](const std::vector<Transformer>& ts) {
        YBus y = build_ybus(3, lines, ts);
        stamp_shunts(y, shunts);
        return YBus::finish(std::move(y));
    };
    const YBusSparse without = finished({});
    const Complex one{1.0, 0.0};
    // The same w as in StampsFollowTheirFormulasBitForBit, compared here only within a tolerance.
    const Complex w = halved(t.y_shunt) +
                      textbook(one, textbook(one, t.y_series) + textbook({2.0, 0.0}, t.y_shunt));
    // norm suffices here because the check below uses a 1e-14 tolerance, not bit equality.
    const double tap_sq = std::norm(t.tap);
    for (const auto& [from_status, to_status] :
         std::vector<std::pair<std::uint8_t, std::uint8_t>>{{1, 0}, {0, 1}, {0, 0}}) {
        SCOPED_TRACE(testing::Message() << int(from_status) << int(to_status));
        Transformer open = t;
        open.from_status = from_status;
        open.to_status = to_status;
        const YBusSparse s = finished({open});
        // Bus 1 already has line entries and bus 2 has the shunt. A half-open transformer's
        // diagonal therefore lands on existing positions and adds no entry.
        ASSERT_EQ(s.matrix.csc.nonZeros(), without.matrix.csc.nonZeros());
        for (std::uint64_t r = 0; r < 3; ++r) {
            ASSERT_EQ(s.row_lists[r].size(), without.row_lists[r].size()) << "row " << r;
            for (std::size_t k = 0; k < s.row_lists[r].size(); ++k) {
                const YEntry& got = s.row_lists[r][k];
                const YEntry& want = without.row_lists[r][k];
                EXPECT_EQ(got.col, want.col);
                // The closed side's own diagonal: bus 1 when the from side is closed, bus 2 when
                // the to side is.
                const bool closed_diagonal =
                    got.col == r && ((r == 1 && from_status == 1) || (r == 2 && to_status == 1));
                if (!closed_diagonal) {
                    EXPECT_TRUE(same_bits(got.value, want.value))
                        << "(" << r << ", " << got.col << ")";
                } else {
                    // The from side is divided by |tap|² and the to side is not, as in the
                    // single-transformer cases.
                    const Complex added = r == 1 ? over_real(w, tap_sq) : w;
                    EXPECT_NEAR(std::abs(got.value - (want.value + added)), 0.0, 1e-14);
                }
            }
        }
    }
}

// Finishing derives the islands once: the components of the finished rows and every bus's label.
TEST(YBusFinish, CarriesTheIslandsOfItsRows) {
    Transformer open;
    open.y_series = {1.0, -10.0};
    open.from = 1;
    open.to = 4;
    // Only the from side is closed, so bus 1 gets a diagonal stamp but no coupling to bus 4. Bus 4
    // is left as an island by itself.
    open.to_status = 0;
    const std::vector<Line> lines = {line(3, 1, 0.0, 0.1), line(0, 2, 0.0, 0.1)};
    const YBusSparse s = YBus::finish(build_ybus(5, lines, std::vector<Transformer>{open}));
    // Components list their buses in ascending order and are ordered by their smallest bus.
    const std::vector<fluxweave::network::Component> want = {{0, 2}, {1, 3}, {4}};
    EXPECT_EQ(s.components, want);
    EXPECT_EQ(s.components, fluxweave::network::connected_components(s));
    // Labels number the components in that same order: buses 0 and 2 are island 0, buses 1 and 3
    // are island 1, and bus 4 is island 2.
    EXPECT_EQ(s.labels.of_bus, (std::vector<std::uint64_t>{0, 1, 0, 1, 2}));
    EXPECT_EQ(s.labels.count, 3u);
}

TEST(YBusFinish, ScrambledStampsMatchInOrderReferenceAndRepeatIdentically) {
    // Many stamps over few positions in a scrambled order, values of very different sizes
    // so that the order of addition shows in the last bits.
    std::vector<ComplexTriplet> stamps;
    std::uint64_t state = 12345;
    // Each random number is taken from the high bits of the generator state. The fixed seed makes
    // the run repeat.
    auto next = [&state]() { return lcg_step(state) >> 33; };
    for (int k = 0; k < 400; ++k) {
        const std::uint64_t r = next() % 7;
        const std::uint64_t c = next() % 7;
        // Scales are powers of two from 2^-30 to 2^29, so additions drop low bits and the summing
        // order shows in the result.
        const double scale = std::ldexp(1.0, static_cast<int>(next() % 60) - 30);
        stamps.push_back({r, c, {scale * 0.37, -scale * 1.13}});
    }
    YBus a;
    a.n = 9; // buses 7 and 8 stay empty
    a.triplets = stamps;
    // A copy with the same stamps. Finishing both must give identical columns and values, bit for
    // bit.
    YBus b = a;
    const YBusSparse sa = YBus::finish(std::move(a));
    const YBusSparse sb = YBus::finish(std::move(b));
    expect_matches_reference(sa, stamps);
    EXPECT_TRUE(sa.row_lists[7].empty());
    EXPECT_TRUE(sa.row_lists[8].empty());
    ASSERT_EQ(sa.row_lists.size(), sb.row_lists.size());
    for (std::size_t r = 0; r < sa.row_lists.size(); ++r) {
        ASSERT_EQ(sa.row_lists[r].size(), sb.row_lists[r].size());
        for (std::size_t k = 0; k < sa.row_lists[r].size(); ++k) {
            EXPECT_EQ(sa.row_lists[r][k].col, sb.row_lists[r][k].col);
            EXPECT_EQ(sa.row_lists[r][k].value, sb.row_lists[r][k].value);
        }
    }
}

TEST(YBusFinish, EmptyYbus) {
    // Zero buses give no rows and a zero-sized matrix, without throwing.
    const YBusSparse s = YBus::finish(build_ybus(0, {}, {}));
    EXPECT_EQ(s.n, 0u);
    EXPECT_TRUE(s.row_lists.empty());
    EXPECT_EQ(s.matrix.n, 0u);
}

TEST(YBusFinish, RowNotBelowNIsAnInternalFault) {
    YBus y;
    y.n = 2;
    // Row 2 equals n, one past the last bus.
    y.triplets = {{0, 0, {1.0, 0.0}}, {2, 0, {1.0, 0.0}}};
    EXPECT_THROW((void)YBus::finish(std::move(y)), InternalFault);
}

TEST(YBusFinish, ColumnNotBelowNIsTheFixedFault) {
    YBus y;
    y.n = 2;
    // Column 5 is beyond n = 2 while the row is valid, so the column check alone raises the fault.
    y.triplets = {{0, 0, {1.0, 0.0}}, {1, 5, {1.0, 0.0}}};
    try {
        (void)YBus::finish(std::move(y));
        FAIL() << "no fault";
    } catch (const InternalFault& e) {
        // The message is compared exactly, so any change to its text fails this test.
        EXPECT_STREQ(e.what(), "Y-bus triplet set should always form a valid sparse matrix");
    }
}

} // namespace
