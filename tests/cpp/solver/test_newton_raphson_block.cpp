#include "fluxweave/solver/newton_raphson_block.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "newton_cases.hpp"

namespace {

using fluxweave::block_sparse::BlockSymbolic;
using fluxweave::solver::BlockNewtonWorkspace;
using fluxweave::solver::newton_raphson_block_cached;
using fluxweave::solver::SolveOutcome;
using fluxweave::solver::SolveStats;
using namespace testnet;
using testnet::inf;
using testnet::nan;

struct BlockRun {
    SolveStats stats;
    std::optional<BlockSymbolic> symbolic;
};

BlockRun run_block(Network& net, std::uint64_t max_iter, double tol) {
    BlockRun r;
    r.stats = newton_raphson_block_cached(net.buses, net.ybus, max_iter, tol, r.symbolic);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Generated networks: a random tree (every bus hangs from an earlier one) or that tree with
// loop-closing lines, with PV generators, constant-power loads and voltage-dependent terms of
// all three kinds, and a second island with its own Slack bus.

Network generated(std::size_t n, bool meshed, std::uint64_t seed) {
    std::uint64_t state = seed;
    std::vector<Bus> buses;
    std::vector<Line> lines;
    const auto add_island = [&](std::size_t size) {
        const std::size_t first = buses.size();
        for (std::size_t k = 0; k < size; ++k) {
            const double u = testgrid::uniform(state);
            if (k == 0) {
                buses.push_back(bus(BusType::Slack, 1.02));
            } else if (k % 5 == 0) {
                buses.push_back(bus(BusType::PV, 1.0 + 0.02 * u, 0.3 * u));
            } else {
                Bus b = bus(BusType::PQ, 1.0, -0.2 * (0.5 + u), -0.05 * (0.5 + u));
                if (k % 3 == 0) {
                    b.zip_terms = {{-0.05 * u, -0.02 * u, ZipKind::ConstantImpedance},
                                   {-0.03, 0.01 * u, ZipKind::ConstantCurrent},
                                   {0.01, -0.01, ZipKind::ConstantPower}};
                }
                buses.push_back(b);
            }
            if (k > 0) {
                const std::size_t parent =
                    first + static_cast<std::size_t>(testgrid::uniform(state) * k);
                lines.push_back(line(parent, first + k, 0.002 + 0.01 * testgrid::uniform(state),
                                     0.01 + 0.03 * testgrid::uniform(state), 0.002));
                if (meshed && k % 4 == 0 && k > 4) {
                    const std::size_t other =
                        first + static_cast<std::size_t>(testgrid::uniform(state) * (k - 1));
                    lines.push_back(line(other, first + k, 0.01, 0.05, 0.004));
                }
            }
        }
    };
    add_island(n);
    add_island(n / 4 + 2);
    return testnet::make(std::move(buses), lines);
}

struct GeneratedCase {
    std::string name;
    std::size_t n;
    bool meshed;
    std::uint64_t seed;
};

class BlockAgainstScalar : public ::testing::TestWithParam<GeneratedCase> {};

// The block iteration makes the scalar iteration's Newton steps: the same count, the same
// first norm (both evaluate the same numbers at the same start; a PV bus's 0.0 never raises
// the norm) and voltages equal to rounding. PV magnitudes and Slack buses never move.
TEST_P(BlockAgainstScalar, SameStepsAndVoltages) {
    const GeneratedCase c = GetParam();
    const Network start = generated(c.n, c.meshed, c.seed);
    Network scalar = start;
    Network block = start;
    const SolveStats s = run_scalar(scalar, 20, 1e-10).stats;
    const BlockRun b = run_block(block, 20, 1e-10);
    ASSERT_EQ(s.outcome, SolveOutcome::Converged);
    EXPECT_EQ(b.stats.outcome, SolveOutcome::Converged);
    ASSERT_EQ(b.stats.mismatch_history.size(), s.mismatch_history.size());
    EXPECT_GE(s.mismatch_history.size(), 3u);
    EXPECT_EQ(b.stats.mismatch_history.front(), s.mismatch_history.front());
    for (std::size_t i = 0; i < start.buses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(block.buses[i].voltage_mag, scalar.buses[i].voltage_mag, 1e-9);
        EXPECT_NEAR(block.buses[i].voltage_ang, scalar.buses[i].voltage_ang, 1e-9);
        if (start.buses[i].bus_type != BusType::PQ) {
            EXPECT_EQ(block.buses[i].voltage_mag, start.buses[i].voltage_mag);
        }
        if (start.buses[i].bus_type == BusType::Slack) {
            EXPECT_EQ(block.buses[i].voltage_ang, start.buses[i].voltage_ang);
        }
    }
    // Counting: a run stopped one update short records the history without its last entry and
    // leaves the voltages that the converged run's last evaluation saw.
    Network cut = start;
    const BlockRun stopped = run_block(cut, b.stats.mismatch_history.size() - 1, 1e-10);
    EXPECT_EQ(stopped.stats.outcome, SolveOutcome::MaxIterations);
    EXPECT_EQ(
        stopped.stats.mismatch_history,
        std::vector<double>(b.stats.mismatch_history.begin(), b.stats.mismatch_history.end() - 1));
    EXPECT_EQ(cut.buses, block.buses);
}

INSTANTIATE_TEST_SUITE_P(BlockNewton, BlockAgainstScalar,
                         ::testing::Values(GeneratedCase{"radial_12", 12, false, 1},
                                           GeneratedCase{"radial_150", 150, false, 2},
                                           GeneratedCase{"meshed_40", 40, true, 3},
                                           GeneratedCase{"meshed_300", 300, true, 4}),
                         [](const auto& info) { return info.param.name; });

TEST(BlockNewton, MeshedMatchesDenseNewton) {
    for (const bool zip : {false, true}) {
        SCOPED_TRACE(zip);
        Network net = testnet::meshed(zip);
        const std::vector<Bus> expected = testnet::dense_newton(net.buses, net.ybus);
        const BlockRun r = run_block(net, 30, 1e-12);
        ASSERT_EQ(r.stats.outcome, SolveOutcome::Converged);
        expect_voltages_near(net.buses, expected, 1e-9);
        EXPECT_EQ(net.buses[1].voltage_mag, 1.01); // PV
    }
}

// ---------------------------------------------------------------------------------------------
// The rules of a run (the common rows and the checks in newton_cases.hpp), and the block
// backend's own (no test of the solution, so an infinite or NaN mismatch reaches the voltages).
// The slot is the analysis.

class BlockNewtonRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(BlockNewtonRules, Run) {
    const RuleCase c = GetParam();
    Network net = c.network();
    const std::vector<Bus> before = net.buses;
    const BlockRun r = run_block(net, c.max_iter, c.tol);
    expect_rule_run(c, r.stats, r.symbolic.has_value(), before, net.buses);
    // Every field, not only the voltages.
    EXPECT_EQ(net.buses == before, c.buses_unchanged);
}

INSTANTIATE_TEST_SUITE_P(
    BlockNewton, BlockNewtonRules,
    ::testing::ValuesIn(rule_cases_with({
        // The non-finite correction is applied untested; at the voltages it leaves, the
        // mismatch is NaN and so are the blocks, whose pivot then fails.
        RuleCase{"infinite_mismatch",
                 [] { return with_p_spec(inf); },
                 3,
                 1e300,
                 SolveOutcome::Singular,
                 {inf, nan},
                 true,
                 false},
        RuleCase{"nan_mismatch",
                 [] { return with_p_spec(nan); },
                 3,
                 1e300,
                 SolveOutcome::Singular,
                 {nan, nan},
                 true,
                 false},
        // Two PQ buses joined only to each other: the second pivot is zero after elimination.
        RuleCase{"no_angle_reference",
                 no_reference,
                 20,
                 1e-6,
                 SolveOutcome::Singular,
                 {0.2},
                 true,
                 true},
    })),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The analysis slot.

// A run ending Singular leaves the analysis it made; the next run uses it as it is.
TEST(BlockNewton, SingularRunLeavesTheSlotFilledForTheNext) {
    Network net = zero_admittance_load();
    std::optional<BlockSymbolic> slot;
    const SolveStats first = newton_raphson_block_cached(net.buses, net.ybus, 20, 1e-6, slot);
    EXPECT_EQ(first.outcome, SolveOutcome::Singular);
    ASSERT_TRUE(slot.has_value());
    const std::uint64_t* perm = slot->perm.data();
    const SolveStats second = newton_raphson_block_cached(net.buses, net.ybus, 20, 1e-6, slot);
    EXPECT_EQ(second, first);
    EXPECT_EQ(slot->perm.data(), perm);
}

// Two runs over one network have one block structure: a run with the analysis of the first,
// and with storage reused from another network's run, gives the same bits.
TEST(BlockNewton, CachedAnalysisAndReusedStorageGiveTheSameBits) {
    const Network start = generated(60, true, 9);
    Network a = start;
    std::optional<BlockSymbolic> slot;
    const SolveStats first = newton_raphson_block_cached(a.buses, a.ybus, 20, 1e-10, slot);
    ASSERT_EQ(first.outcome, SolveOutcome::Converged);
    const std::vector<std::uint64_t> perm = slot->perm;

    BlockNewtonWorkspace workspace;
    Network other = generated(25, false, 4);
    std::optional<BlockSymbolic> other_slot;
    (void)newton_raphson_block_cached(other.buses, other.ybus, 20, 1e-10, other_slot, workspace);

    Network b = start;
    const SolveStats second =
        newton_raphson_block_cached(b.buses, b.ybus, 20, 1e-10, slot, workspace);
    EXPECT_EQ(second, first);
    EXPECT_EQ(b.buses, a.buses);
    EXPECT_EQ(slot->perm, perm);
}

// Y-bus elements to Slack buses give no block: two PQ buses hanging from a Slack bus, joined
// to each other, make a 2-block system with both off-diagonal blocks.
TEST(BlockNewton, SlackBusesHaveNoBlocks) {
    Network net = testnet::make(
        {bus(BusType::PQ, 1.0, -0.1), bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.2)},
        {line(1, 0, 0.01, 0.1), line(1, 2, 0.01, 0.1), line(0, 2, 0.02, 0.2)});
    const BlockRun r = run_block(net, 20, 1e-10);
    ASSERT_EQ(r.stats.outcome, SolveOutcome::Converged);
    ASSERT_TRUE(r.symbolic.has_value());
    EXPECT_EQ(r.symbolic->n, 2u);
    EXPECT_EQ(r.symbolic->l_rows.size() + r.symbolic->u_rows.size(), 4u);
}

// A Y-bus element whose admittance sums to zero still gives its blocks: two lines whose
// admittances cancel between two PQ buses (four zero entries) make the 2-block system full, and
// the run solves like one without that element.
TEST(BlockNewton, ZeroValuedYBusElementsGiveBlocks) {
    const std::vector<Bus> buses = {bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.1, -0.05),
                                    bus(BusType::PQ, 1.0, -0.2, -0.1)};
    const std::vector<Line> lines = {line(0, 1, 0.01, 0.1), line(0, 2, 0.02, 0.2)};
    std::vector<Line> with_cancelling = lines;
    for (const Line& l : testnet::cancelling_lines(1, 2)) {
        with_cancelling.push_back(l);
    }
    Network joined = testnet::make(buses, with_cancelling);
    Network apart = testnet::make(buses, lines);
    ASSERT_EQ(joined.ybus.row_lists[1].size(), 3u);
    const BlockRun with_zero = run_block(joined, 20, 1e-10);
    const BlockRun without = run_block(apart, 20, 1e-10);
    ASSERT_EQ(with_zero.stats.outcome, SolveOutcome::Converged);
    EXPECT_EQ(with_zero.symbolic->l_rows.size() + with_zero.symbolic->u_rows.size(), 4u);
    EXPECT_EQ(without.symbolic->l_rows.size() + without.symbolic->u_rows.size(), 2u);
    EXPECT_EQ(with_zero.stats.mismatch_history.size(), without.stats.mismatch_history.size());
    expect_voltages_near(joined.buses, apart.buses, 1e-12);
}

// The blocks as bits: signed zeros and NaN signs count.
bool same_bits(const std::vector<fluxweave::block_sparse::Block>& a,
               const std::vector<fluxweave::block_sparse::Block>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// The block lists of a first step at the buses' voltages: a fresh fill, then the finish.
fluxweave::block_sparse::BlockAdjacency fresh_adjacency(const Network& net,
                                                        const fluxweave::network::Injections& inj) {
    BlockNewtonWorkspace fresh;
    fluxweave::solver::set_block_unknowns(net.buses, net.ybus, fresh);
    fluxweave::solver::fill_block_jacobian(net.buses, net.ybus, inj, fresh);
    return fluxweave::block_sparse::BlockMatrix::finish(std::move(fresh.matrix));
}

// Later steps write their blocks straight into the finished lists: at any voltages, the refilled
// adjacency equals a fresh fill and finish, bit for bit, in both lists.
TEST(BlockNewton, RefillInPlaceEqualsAFreshFinish) {
    Network net = generated(80, true, 5);
    std::optional<BlockSymbolic> slot;
    BlockNewtonWorkspace refilled;
    (void)newton_raphson_block_cached(net.buses, net.ybus, 2, 0.0, slot, refilled);
    ASSERT_FALSE(refilled.col_slot.empty());

    std::uint64_t state = 3;
    for (Bus& b : net.buses) {
        if (b.bus_type != BusType::Slack) {
            b.voltage_ang += 0.05 * (testgrid::uniform(state) - 0.5);
            b.voltage_mag += 0.05 * (testgrid::uniform(state) - 0.5);
        }
    }
    const fluxweave::network::Injections inj =
        fluxweave::network::power_injections(net.buses, net.ybus);
    ASSERT_TRUE(fluxweave::solver::refill_block_adjacency(net.buses, net.ybus, inj, refilled));

    const fluxweave::block_sparse::BlockAdjacency expected = fresh_adjacency(net, inj);
    EXPECT_EQ(refilled.adjacency.row_cols, expected.row_cols);
    EXPECT_TRUE(same_bits(refilled.adjacency.row_blocks, expected.row_blocks));
    EXPECT_EQ(refilled.adjacency.col_rows, expected.col_rows);
    EXPECT_TRUE(same_bits(refilled.adjacency.col_blocks, expected.col_blocks));

    // Lists of another structure are not refilled: the same bus count, one line moved.
    Network moved = generated(80, true, 6);
    ASSERT_EQ(moved.buses.size(), net.buses.size());
    fluxweave::solver::set_block_unknowns(moved.buses, moved.ybus, refilled);
    EXPECT_FALSE(fluxweave::solver::refill_block_adjacency(
        moved.buses, moved.ybus, fluxweave::network::power_injections(moved.buses, moved.ybus),
        refilled));
}

// Every off-diagonal block takes the sine and cosine of its own angle difference, also where
// the difference is zero (theta_i - theta_j and theta_j - theta_i are both +0, so a negated
// mirror sine would be -0 and flip the sign of a zero derivative of a lossless element, whose
// G is -0), NaN or infinite, or the angles huge: the refilled lists equal a fresh fill and
// finish bit for bit.
struct AngleCase {
    std::string name;
    double theta1;
    double theta2;
};

void PrintTo(const AngleCase& c, std::ostream* os) {
    *os << c.name;
}

class BlockRefillAngles : public ::testing::TestWithParam<AngleCase> {};

TEST_P(BlockRefillAngles, RefilledBlocksEqualAFreshFillBitForBit) {
    // Slack 0 feeding PQ buses 1 and 2, which a lossless element (G = -0) joins.
    const Complex y01{2.0, -20.0};
    const Complex y12{-0.0, 10.0};
    Network net = make_from_rows(
        {bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.3, -0.1),
         bus(BusType::PQ, 1.0, -0.2, -0.05)},
        {{{0, y01}, {1, -y01}}, {{0, -y01}, {1, y01 - y12}, {2, y12}}, {{1, y12}, {2, -y12}}});
    BlockNewtonWorkspace w;
    std::optional<BlockSymbolic> slot;
    (void)newton_raphson_block_cached(net.buses, net.ybus, 2, 0.0, slot, w);

    const AngleCase c = GetParam();
    net.buses[1].voltage_ang = c.theta1;
    net.buses[2].voltage_ang = c.theta2;
    net.buses[1].voltage_mag = 1.01;
    net.buses[2].voltage_mag = 0.98;
    const fluxweave::network::Injections inj =
        fluxweave::network::power_injections(net.buses, net.ybus);
    ASSERT_TRUE(fluxweave::solver::refill_block_adjacency(net.buses, net.ybus, inj, w));

    const fluxweave::block_sparse::BlockAdjacency expected = fresh_adjacency(net, inj);
    ASSERT_EQ(w.adjacency.row_cols, expected.row_cols);
    EXPECT_TRUE(same_bits(w.adjacency.row_blocks, expected.row_blocks));
    EXPECT_TRUE(same_bits(w.adjacency.col_blocks, expected.col_blocks));

    // Block (1, 0), buses 2 and 1, from its own sine and cosine: an independent evaluation of
    // dP_2/dV_1 = V_2 (B s + G c) with s, c of theta_2 - theta_1.
    double s = 0.0;
    double cs = 0.0;
    ::sincos(c.theta2 - c.theta1, &s, &cs);
    const double dp_dv = 0.98 * (y12.imag() * s + y12.real() * cs);
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    ASSERT_EQ(w.adjacency.row_cols[2], 0u);
    EXPECT_EQ(bits(w.adjacency.row_blocks[2][1]), bits(dp_dv))
        << w.adjacency.row_blocks[2][1] << " vs " << dp_dv;
}

INSTANTIATE_TEST_SUITE_P(
    BlockNewton, BlockRefillAngles,
    ::testing::Values(AngleCase{"equal", 0.1, 0.1}, AngleCase{"both_zero", 0.0, 0.0},
                      AngleCase{"both_negative_zero", -0.0, -0.0}, AngleCase{"huge", 1e22, -3.5e21},
                      AngleCase{"nan", 0.1, nan}, AngleCase{"infinite", inf, 0.2}),
    [](const auto& info) { return info.param.name; });

// A Y-bus with a one-sided element (row 3 names bus 2, row 2 does not name bus 3), a shape
// loading never makes: the block pattern is structurally unsymmetric, the analysis takes its
// symmetrised pattern, and the run makes the scalar iteration's steps.
TEST(BlockNewton, OneSidedYBusElementSolvesLikeTheScalarIteration) {
    const Complex y01{2.0, -20.0};
    const Complex y12{1.5, -15.0};
    const Complex y23{1.0, -10.0};
    const Network start =
        make_from_rows({bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.3, -0.1),
                        bus(BusType::PQ, 1.0, -0.2, -0.05), bus(BusType::PQ, 1.0, -0.1, -0.02)},
                       {{{0, y01}, {1, -y01}},
                        {{0, -y01}, {1, y01 + y12}, {2, -y12}},
                        {{1, -y12}, {2, y12 + y23}},
                        {{2, -y23}, {3, y23}}});
    Network scalar = start;
    Network block = start;
    const SolveStats s = run_scalar(scalar, 20, 1e-10).stats;
    BlockNewtonWorkspace w;
    std::optional<BlockSymbolic> slot;
    const SolveStats b = newton_raphson_block_cached(block.buses, block.ybus, 20, 1e-10, slot, w);
    ASSERT_EQ(s.outcome, SolveOutcome::Converged);
    EXPECT_EQ(b.outcome, SolveOutcome::Converged);
    EXPECT_EQ(b.mismatch_history.size(), s.mismatch_history.size());
    expect_voltages_near(block.buses, scalar.buses, 1e-9);
    // Block (2, 1) (buses 3 and 2) is one-sided; the symmetrised analysis holds both sides.
    EXPECT_EQ(slot->u_rows.size() + slot->l_rows.size(), 3u + 2u * 2u);
}

// A Y-bus row that stores one column twice, a shape loading never makes: both elements give a
// block, and the finish adds the two at their position, so the run makes the steps of the
// Y-bus that holds their sum.
TEST(BlockNewton, RepeatedYBusColumnsAreAddedByTheFinish) {
    const Complex y01{2.0, -20.0};
    const Complex half{0.75, -7.5};
    const Complex y12 = half + half;
    const std::vector<Bus> buses = {bus(BusType::Slack), bus(BusType::PQ, 1.0, -0.3, -0.1),
                                    bus(BusType::PV, 1.02, 0.2)};
    const Network merged = make_from_rows(
        buses,
        {{{0, y01}, {1, -y01}}, {{0, -y01}, {1, y01 + y12}, {2, -y12}}, {{1, -y12}, {2, y12}}});
    const Network split =
        make_from_rows(buses, {{{0, y01}, {1, -y01}},
                               {{0, -y01}, {1, y01 + y12}, {2, -half}, {2, -half}},
                               {{1, -half}, {1, -half}, {2, y12}}});
    BlockNewtonWorkspace w;
    std::optional<BlockSymbolic> merged_slot;
    Network a = merged;
    const SolveStats sa = newton_raphson_block_cached(a.buses, a.ybus, 20, 1e-10, merged_slot, w);
    ASSERT_EQ(sa.outcome, SolveOutcome::Converged);
    std::optional<BlockSymbolic> split_slot;
    for (int run = 0; run < 2; ++run) { // after the merged run, then after its own
        Network b = split;
        const SolveStats sb =
            newton_raphson_block_cached(b.buses, b.ybus, 20, 1e-10, split_slot, w);
        EXPECT_EQ(sb.outcome, SolveOutcome::Converged);
        EXPECT_EQ(sb.mismatch_history.size(), sa.mismatch_history.size());
        expect_voltages_near(b.buses, a.buses, 1e-12);
    }
}

TEST(BlockNewton, AnalysisOfOtherBusTypesIsRefused) {
    Network net = testnet::meshed(false);
    Network small = testnet::two_bus(0.1, 0.0, 0.1);
    std::optional<BlockSymbolic> slot;
    (void)newton_raphson_block_cached(small.buses, small.ybus, 5, 1e-8, slot);
    ASSERT_TRUE(slot.has_value());
    EXPECT_THROW((void)newton_raphson_block_cached(net.buses, net.ybus, 5, 1e-8, slot),
                 fluxweave::InternalFault);
}

} // namespace
