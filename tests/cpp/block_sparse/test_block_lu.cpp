#include "fluxweave/block_sparse/block_lu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "block_cases.hpp"

namespace {

using namespace blockcases;
using fluxweave::InternalFault;
using fluxweave::block_sparse::RefactorWork;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const Block identity{1, 0, 0, 1};

std::optional<BlockLu> factor(Index n, const std::vector<BlockEntry>& entries) {
    const BlockAdjacency a = adjacency_of(n, entries);
    return BlockLu::refactor(BlockSymbolic::analyze(a), a);
}

void expect_message(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no fault, expected: " << message;
    } catch (const InternalFault& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(BlockLu, EmptyMatrix) {
    const std::optional<BlockLu> lu = factor(0, {});
    ASSERT_TRUE(lu.has_value());
    EXPECT_EQ(lu->n, 0u);
    EXPECT_TRUE(BlockLu::solve(*lu, {}).empty());
}

// One block [[a, b], [c, d]]: x = ((d p - b q) / det, (a q - c p) / det), formed with the
// reciprocal of det. The block [[0, 1], [1, 0]] (det -1) needs no pivoting inside the block.
struct OneBlockCase {
    std::string name;
    Block m;
};

class BlockLuOneBlock : public ::testing::TestWithParam<OneBlockCase> {};

TEST_P(BlockLuOneBlock, ClosedForm) {
    const auto [a, b, c, d] = GetParam().m;
    const std::optional<BlockLu> lu = factor(1, {{0, 0, GetParam().m}});
    ASSERT_TRUE(lu.has_value());
    EXPECT_EQ(lu->u_blocks, std::vector<Block>{GetParam().m});
    EXPECT_TRUE(lu->l_blocks.empty());
    const double p = 0.7;
    const double q = -1.3;
    const std::vector<Pair> x = BlockLu::solve(*lu, std::vector<Pair>{{p, q}});
    const double det = a * d - b * c;
    const double r = 1.0 / det;
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0][0], (d * r) * p + (-b * r) * q);
    EXPECT_EQ(x[0][1], (-c * r) * p + (a * r) * q);
    EXPECT_NEAR(x[0][0], (d * p - b * q) / det, 1e-14 * std::fabs(x[0][0]) + 1e-300);
    EXPECT_NEAR(x[0][1], (a * q - c * p) / det, 1e-14 * std::fabs(x[0][1]) + 1e-300);
}

INSTANTIATE_TEST_SUITE_P(BlockLu, BlockLuOneBlock,
                         ::testing::Values(OneBlockCase{"general", {2, 1, -3, 4}},
                                           OneBlockCase{"swap", {0, 1, 1, 0}},
                                           OneBlockCase{"negative_det", {1, 3, 2, 1}},
                                           OneBlockCase{"det_exactly_bound", {1e-300, 0, 0, 1}},
                                           OneBlockCase{"det_minus_bound", {0, 1e-300, 1, 0}}),
                         [](const auto& info) { return info.param.name; });

// The pivot test: a determinant below 1e-300 in magnitude, zero, infinite or NaN refuses.
struct RefusedCase {
    std::string name;
    Block m;
};

class BlockLuRefusedPivot : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(BlockLuRefusedPivot, GivesAbsent) {
    EXPECT_FALSE(factor(1, {{0, 0, GetParam().m}}).has_value());
    // Also as the second pivot, after a first one that passes.
    EXPECT_FALSE(factor(2, {{0, 0, identity}, {1, 1, GetParam().m}}).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    BlockLu, BlockLuRefusedPivot,
    ::testing::Values(
        RefusedCase{"below_bound", {0x1.fffffffffffffp-998 / 2.0, 0, 0, 1}},
        RefusedCase{"next_below_bound", {std::nextafter(1e-300, 0.0), 0, 0, 1}},
        RefusedCase{"negative_next_below_bound", {0, std::nextafter(1e-300, 0.0), 1, 0}},
        RefusedCase{"half_bound", {5e-301, 0, 0, 1}}, RefusedCase{"zero_block", {0, 0, 0, 0}},
        RefusedCase{"rank_one", {1, 2, 2, 4}}, RefusedCase{"infinite", {inf, 0, 0, 1}},
        RefusedCase{"infinite_times_zero_is_nan", {inf, 0, 1, 0}},
        RefusedCase{"nan", {nan, 0, 0, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(BlockLu, DeterminantBoundIsExact) {
    // The refused cases above lie just below the bound; this one is the bound itself.
    EXPECT_LT(0x1.fffffffffffffp-998 / 2.0, 1e-300);
    EXPECT_TRUE(factor(1, {{0, 0, {1e-300, 0, 0, 1}}}).has_value());
}

// [[E, E], [E, E]]: the first pivot passes, the second becomes the zero block only through
// elimination, whatever the order.
TEST(BlockLu, PivotSingularOnlyThroughElimination) {
    const std::vector<BlockEntry> e = {
        {0, 0, identity}, {0, 1, identity}, {1, 0, identity}, {1, 1, identity}};
    const BlockAdjacency a = adjacency_of(2, e);
    for (const std::vector<Index>& perm : {std::vector<Index>{0, 1}, std::vector<Index>{1, 0}}) {
        EXPECT_FALSE(BlockLu::refactor(BlockSymbolic::eliminate(a, perm), a).has_value());
    }
    EXPECT_FALSE(BlockLu::refactor(BlockSymbolic::analyze(a), a).has_value());
}

// An arrow whose centre comes first: the fill positions get blocks in L and U and the solve is
// exact up to rounding.
TEST(BlockLu, FillOfAnArrowWithAnEarlyCentre) {
    const Index n = 5;
    std::uint64_t state = 5;
    std::vector<BlockEntry> e;
    for (Index i = 0; i < n; ++i) {
        e.push_back({i, i, {10.0 + testgrid::uniform(state), 1, -1, 9}});
        if (i != 0) {
            e.push_back({i, 0, random_block(state)});
            e.push_back({0, i, random_block(state)});
        }
    }
    const BlockAdjacency a = adjacency_of(n, e);
    const BlockSymbolic s = BlockSymbolic::eliminate(a, {0, 1, 2, 3, 4});
    EXPECT_EQ(s.l_rows.size(), n * (n - 1) / 2); // every position below the diagonal
    const std::optional<BlockLu> lu = BlockLu::refactor(s, a);
    ASSERT_TRUE(lu.has_value());
    EXPECT_EQ(lu->l_blocks.size(), s.l_rows.size());
    EXPECT_EQ(lu->u_blocks.size(), s.u_rows.size());
    const std::vector<Pair> rhs = random_rhs(n, 8);
    const std::vector<Pair> x = BlockLu::solve(*lu, rhs);
    const std::vector<Pair> ref = dense_solution(n, e, rhs);
    for (Index k = 0; k < n; ++k) {
        EXPECT_NEAR(x[k][0], ref[k][0], 1e-13);
        EXPECT_NEAR(x[k][1], ref[k][1], 1e-13);
    }
}

// Random patterns against the dense solve: residual and solution, with COLAMD's order; the
// factors satisfy P A P^T = L U. Unsymmetric patterns are factored exactly too (their
// symmetrised pattern is analysed).
struct SolveCase {
    std::string name;
    Index n;
    double density;
    bool symmetric;
};

class BlockLuAgainstDense : public ::testing::TestWithParam<SolveCase> {};

TEST_P(BlockLuAgainstDense, SolvesLikeTheDenseReference) {
    const SolveCase c = GetParam();
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        const std::vector<BlockEntry> entries = random_entries(c.n, c.density, c.symmetric, seed);
        const std::optional<BlockLu> lu = factor(c.n, entries);
        ASSERT_TRUE(lu.has_value());
        const std::vector<Pair> rhs = random_rhs(c.n, seed + 100);
        const std::vector<Pair> x = BlockLu::solve(*lu, rhs);
        ASSERT_EQ(x.size(), c.n);
        EXPECT_LT(relative_residual(c.n, entries, x, rhs), 1e-13);
        const std::vector<Pair> ref = dense_solution(c.n, entries, rhs);
        for (Index k = 0; k < c.n; ++k) {
            EXPECT_NEAR(x[k][0], ref[k][0], 1e-12);
            EXPECT_NEAR(x[k][1], ref[k][1], 1e-12);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BlockLu, BlockLuAgainstDense,
                         ::testing::Values(SolveCase{"one", 1, 0.0, true},
                                           SolveCase{"diagonal_6", 6, 0.0, true},
                                           SolveCase{"sparse_20", 20, 0.1, true},
                                           SolveCase{"sparse_80", 80, 0.03, true},
                                           SolveCase{"dense_10", 10, 0.9, true},
                                           SolveCase{"unsymmetric_25", 25, 0.08, false},
                                           SolveCase{"unsymmetric_dense_8", 8, 0.7, false}),
                         [](const auto& info) { return info.param.name; });

// One analysis, refactored with other values of the same pattern: the factorisation of the new
// values, the analysis unchanged, and refactor_into into used storage equal to a fresh one.
TEST(BlockLu, RefactorWithNewValuesKeepsTheAnalysis) {
    const Index n = 30;
    const std::vector<BlockEntry> first = random_entries(n, 0.1, true, 7);
    std::vector<BlockEntry> second = first;
    std::uint64_t state = 11;
    for (BlockEntry& e : second) {
        for (double& v : e.block) {
            v = v * (1.0 + testgrid::uniform(state));
        }
    }
    const BlockAdjacency a1 = adjacency_of(n, first);
    const BlockAdjacency a2 = adjacency_of(n, second);
    const BlockSymbolic s = BlockSymbolic::analyze(a1);
    const BlockSymbolic copy = s;

    BlockLu lu;
    RefactorWork work;
    ASSERT_TRUE(BlockLu::refactor_into(s, a1, lu, work));
    ASSERT_TRUE(BlockLu::refactor_into(s, a2, lu, work));
    const std::optional<BlockLu> fresh = BlockLu::refactor(s, a2);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(lu.l_blocks, fresh->l_blocks);
    EXPECT_EQ(lu.u_blocks, fresh->u_blocks);
    EXPECT_EQ(s.perm, copy.perm);
    EXPECT_EQ(s.l_rows, copy.l_rows);
    EXPECT_EQ(s.u_rows, copy.u_rows);

    const std::vector<Pair> rhs = random_rhs(n, 3);
    EXPECT_LT(relative_residual(n, second, BlockLu::solve(lu, rhs), rhs), 1e-13);
    EXPECT_GT(relative_residual(n, first, BlockLu::solve(lu, rhs), rhs), 1e-6);
}

// Only the first n pairs of rhs are read; NaN in rhs passes into the solution untested.
TEST(BlockLu, SolveReadsNPairsAndTestsNothing) {
    const std::vector<BlockEntry> e = {{0, 0, {2, 0, 0, 2}}, {1, 1, {4, 0, 0, 4}}};
    const std::optional<BlockLu> lu = factor(2, e);
    ASSERT_TRUE(lu.has_value());
    const std::vector<Pair> x = BlockLu::solve(*lu, std::vector<Pair>{{2, 4}, {8, nan}, {1, 1}});
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0], (Pair{1, 2}));
    // The inverse pivot block times (8, NaN): 0 * NaN is NaN, so both numbers are NaN.
    EXPECT_TRUE(std::isnan(x[1][0]) && std::isnan(x[1][1]));
}

// Faults of the solve, each with a factorisation broken by hand, and of the refactorisation
// with an adjacency that does not fit the analysis.
TEST(BlockLu, FaultsForFactorsRefactorCannotMake) {
    const std::vector<BlockEntry> e = random_entries(4, 0.5, true, 3);
    const BlockAdjacency a = adjacency_of(4, e);
    const BlockSymbolic s = BlockSymbolic::analyze(a);
    const BlockLu good = *BlockLu::refactor(s, a);
    const std::vector<Pair> rhs = random_rhs(4, 1);

    BlockLu no_diagonal = good;
    no_diagonal.u_rows.back() = 0; // column 3's last entry names row 0, not 3
    expect_message([&] { (void)BlockLu::solve(no_diagonal, rhs); },
                   "factorize() always records the diagonal entry for column j");

    BlockLu singular = good;
    singular.u_blocks.back() = {0, 0, 0, 0};
    expect_message([&] { (void)BlockLu::solve(singular, rhs); },
                   "diagonal was already validated non-singular during factorize()");

    EXPECT_THROW((void)BlockLu::solve(good, std::vector<Pair>(3)), InternalFault);
    BlockLu bad_index = good;
    bad_index.l_rows.front() = 9;
    EXPECT_THROW((void)BlockLu::solve(bad_index, rhs), InternalFault);

    const BlockAdjacency smaller = adjacency_of(3, random_entries(3, 0.5, true, 3));
    EXPECT_THROW((void)BlockLu::refactor(s, smaller), InternalFault);
}

// An order that names a block twice leaves another block without a step: the refactorisation
// refuses it, also with work storage kept from a larger matrix, whose stale step numbers lie
// beyond this one's work array.
TEST(BlockLu, RefactorRefusesAnOrderNamingABlockTwice) {
    const BlockAdjacency large = adjacency_of(6, random_entries(6, 0.6, true, 5));
    BlockLu lu;
    RefactorWork work;
    ASSERT_TRUE(BlockLu::refactor_into(BlockSymbolic::analyze(large), large, lu, work));

    const std::vector<BlockEntry> e = {
        {0, 0, identity}, {0, 1, identity}, {1, 0, identity}, {1, 1, {2, 0, 0, 2}}};
    const BlockAdjacency a = adjacency_of(2, e);
    BlockSymbolic twice = BlockSymbolic::eliminate(a, {0, 1});
    twice.perm = {0, 0};
    EXPECT_THROW((void)BlockLu::refactor_into(twice, a, lu, work), InternalFault);
    EXPECT_THROW((void)BlockLu::refactor(twice, a), InternalFault);
}

// The solution starts as n zero pairs: storage kept from an earlier solve leaves no trace.
TEST(BlockLu, SolveIntoReusedStorageGivesTheFreshSolution) {
    const std::vector<BlockEntry> e = random_entries(5, 0.5, true, 8);
    const std::optional<BlockLu> lu = factor(5, e);
    ASSERT_TRUE(lu.has_value());
    const std::vector<Pair> rhs = random_rhs(5, 2);
    std::vector<Pair> x(9, Pair{7.0, 7.0});
    std::vector<Pair> y(9, Pair{7.0, 7.0});
    BlockLu::solve_into(*lu, rhs, x, y);
    EXPECT_EQ(x, BlockLu::solve(*lu, rhs));
}

} // namespace
