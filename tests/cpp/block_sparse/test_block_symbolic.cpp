#include "fluxweave/block_sparse/block_symbolic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>

#include "block_cases.hpp"

namespace {

using namespace blockcases;
using fluxweave::InternalFault;

std::vector<BlockEntry> arrow(Index n, Index centre) {
    std::vector<BlockEntry> e;
    for (Index i = 0; i < n; ++i) {
        e.push_back({i, i, {4, 1, 1, 4}});
        if (i != centre) {
            e.push_back({i, centre, {1, 0, 0, 1}});
            e.push_back({centre, i, {1, 0, 0, 1}});
        }
    }
    return e;
}

TEST(BlockSymbolic, EmptyMatrix) {
    const BlockSymbolic s = BlockSymbolic::analyze(adjacency_of(0, {}));
    EXPECT_EQ(s.n, 0u);
    EXPECT_TRUE(s.perm.empty() && s.l_rows.empty() && s.u_rows.empty());
}

TEST(BlockSymbolic, SingleBlock) {
    const BlockSymbolic s = BlockSymbolic::analyze(adjacency_of(1, {{0, 0, {1, 2, 3, 4}}}));
    EXPECT_EQ(s.perm, std::vector<Index>{0});
    EXPECT_EQ(u_lists(s), (Lists{{0}}));
    EXPECT_EQ(l_lists(s), (Lists{{}}));
}

// An arrow whose centre is eliminated first fills every position below it; eliminated last,
// nothing fills. Both by hand, in step numbering.
TEST(BlockSymbolic, ArrowFillDependsOnWhenTheCentreComes) {
    const BlockAdjacency a = adjacency_of(4, arrow(4, 2));
    const BlockSymbolic early = BlockSymbolic::eliminate(a, {2, 0, 1, 3});
    EXPECT_EQ(l_lists(early), (Lists{{1, 2, 3}, {2, 3}, {3}, {}}));
    EXPECT_EQ(u_lists(early), (Lists{{0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}}));
    const BlockSymbolic late = BlockSymbolic::eliminate(a, {0, 1, 3, 2});
    EXPECT_EQ(l_lists(late), (Lists{{3}, {3}, {3}, {}}));
    EXPECT_EQ(u_lists(late), (Lists{{0}, {1}, {2}, {0, 1, 2, 3}}));
    // The fill-reducing order keeps the centre's elimination from filling anything.
    const BlockSymbolic ordered = BlockSymbolic::analyze(a);
    EXPECT_EQ(ordered.l_rows.size() + ordered.u_rows.size(), 4u + 2u * 3u);
}

// A node of many branches (testgrid's hub network: 150 feeders of 5 buses, a hub of 267
// branches) costs L about one row, not a dense block of its neighbours: the order sets it aside.
// Ordered among its neighbours, it couples them all, some k^2 / 2 entries for k branches.
TEST(BlockSymbolic, HubOfManyBranchesDoesNotFill) {
    const Index n = testgrid::hub_bus_count(150, 5);
    std::vector<BlockEntry> e;
    for (Index i = 0; i < n; ++i) {
        e.push_back({i, i, {4, 1, 1, 4}});
    }
    for (const testgrid::Line& l : testgrid::hub_lines(150, 5)) {
        e.push_back({l.from, l.to, {1, 0, 0, 1}});
        e.push_back({l.to, l.from, {1, 0, 0, 1}});
    }
    const BlockSymbolic s = BlockSymbolic::analyze(adjacency_of(n, e));
    EXPECT_LE(s.l_rows.size(), 3 * n);
}

// A meshed grid of 256 buses, most of 20 branches (testgrid's mesh, 16 x 16, radius 2.6,
// numbered in a shuffled order): no bus stands out, so the analysis fills no more than the
// library's COLAMD with its default knobs (which sets aside only columns of more than half the
// order, none here), with 10 % to spare. Setting the typical block column aside leaves most of
// the mesh to be eliminated in its shuffled numbering: several times the fill.
TEST(BlockSymbolic, MeshOfManyBranchBusesFillsAsPlainColamd) {
    const Index n = testgrid::mesh_bus_count(16);
    std::vector<BlockEntry> e;
    std::vector<Eigen::Triplet<double, int>> ts;
    for (Index i = 0; i < n; ++i) {
        e.push_back({i, i, {4, 1, 1, 4}});
        ts.emplace_back(static_cast<int>(i), static_cast<int>(i), 1.0);
    }
    for (const testgrid::Line& l : testgrid::mesh_lines(16, 2.6)) {
        e.push_back({l.from, l.to, {1, 0, 0, 1}});
        e.push_back({l.to, l.from, {1, 0, 0, 1}});
        ts.emplace_back(static_cast<int>(l.from), static_cast<int>(l.to), 1.0);
        ts.emplace_back(static_cast<int>(l.to), static_cast<int>(l.from), 1.0);
    }
    const BlockAdjacency a = adjacency_of(n, e);
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> pattern(static_cast<int>(n),
                                                              static_cast<int>(n));
    pattern.setFromTriplets(ts.begin(), ts.end());
    pattern.makeCompressed();
    Eigen::COLAMDOrdering<int>::PermutationType perm;
    Eigen::COLAMDOrdering<int>()(pattern, perm);
    std::vector<Index> plain(n);
    for (Index c = 0; c < n; ++c) {
        plain[static_cast<Index>(perm.indices()(static_cast<int>(c)))] = c;
    }
    const std::uint64_t fill = BlockSymbolic::analyze(a).l_rows.size();
    const std::uint64_t yardstick = BlockSymbolic::eliminate(a, plain).l_rows.size();
    EXPECT_LE(10 * fill, 11 * yardstick) << "fill " << fill << ", plain COLAMD " << yardstick;
}

// Symbolic elimination against brute-force boolean elimination of the permuted pattern, on
// random patterns, with COLAMD's order and with random orders. Unsymmetric patterns are
// analysed as their symmetrised pattern.
struct PatternCase {
    std::string name;
    Index n;
    double density;
    bool symmetric;
};

class BlockSymbolicBruteForce : public ::testing::TestWithParam<PatternCase> {};

TEST_P(BlockSymbolicBruteForce, PatternsEqualBooleanElimination) {
    const PatternCase c = GetParam();
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        const std::vector<BlockEntry> entries = random_entries(c.n, c.density, c.symmetric, seed);
        const BlockAdjacency a = adjacency_of(c.n, entries);

        const BlockSymbolic s = BlockSymbolic::analyze(a);
        std::vector<Index> sorted = s.perm;
        std::sort(sorted.begin(), sorted.end());
        std::vector<Index> identity(c.n);
        std::iota(identity.begin(), identity.end(), 0);
        ASSERT_EQ(sorted, identity) << "the order names every block once";
        const auto [l, u] = brute_force_patterns(c.n, entries, s.perm);
        EXPECT_EQ(l_lists(s), l);
        EXPECT_EQ(u_lists(s), u);

        std::vector<Index> perm = identity;
        std::uint64_t state = seed * 77;
        for (std::size_t k = perm.size(); k > 1; --k) {
            std::swap(perm[k - 1], perm[testgrid::lcg_step(state) % k]);
        }
        const BlockSymbolic r = BlockSymbolic::eliminate(a, perm);
        const auto [lr, ur] = brute_force_patterns(c.n, entries, perm);
        EXPECT_EQ(l_lists(r), lr);
        EXPECT_EQ(u_lists(r), ur);
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSymbolic, BlockSymbolicBruteForce,
                         ::testing::Values(PatternCase{"two", 2, 1.0, true},
                                           PatternCase{"sparse_12", 12, 0.15, true},
                                           PatternCase{"sparse_60", 60, 0.04, true},
                                           PatternCase{"dense_9", 9, 0.8, true},
                                           PatternCase{"unsymmetric_15", 15, 0.12, false},
                                           PatternCase{"unsymmetric_40", 40, 0.05, false}),
                         [](const auto& info) { return info.param.name; });

struct BadOrderCase {
    std::string name;
    std::vector<Index> perm;
};

class BlockSymbolicBadOrder : public ::testing::TestWithParam<BadOrderCase> {};

TEST_P(BlockSymbolicBadOrder, IsAnInternalFault) {
    EXPECT_THROW((void)BlockSymbolic::eliminate(adjacency_of(3, arrow(3, 0)), GetParam().perm),
                 InternalFault);
}

INSTANTIATE_TEST_SUITE_P(BlockSymbolic, BlockSymbolicBadOrder,
                         ::testing::Values(BadOrderCase{"short", {0, 1}},
                                           BadOrderCase{"long", {0, 1, 2, 0}},
                                           BadOrderCase{"repeated", {0, 1, 1}},
                                           BadOrderCase{"out_of_range", {0, 1, 3}}),
                         [](const auto& info) { return info.param.name; });

} // namespace
