// The native LU: factor, refactor and solve against the matrix itself (P A Q = L U per block,
// residuals against a dense solve), the pivot rule as a table, and the factorisation's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/factor.hpp"
#include "fluxweave/klu_native/kernel.hpp"
#include "fluxweave/klu_native/refactor.hpp"
#include "fluxweave/klu_native/solve.hpp"

#include "lu_fixtures.hpp"
#include "lu_reference.hpp"

namespace {

using namespace fluxweave::klu_native;
using lufix::Dense;
using lufix::Matrix;

// Tests that run the native factor, refactor and solve through wrappers fixed to one pivot
// threshold. Results are checked three ways: against dense products and solves, against the
// invariants of the returned Numeric, and bit for bit against the luref transcription. Random
// block triangular matrices come from lufix::random_btf and hand-made ones come from dense arrays.
// Every refactor needs a Numeric from an earlier factor of the same structure, which it updates in
// place through a RefactorScratch. After each refactor, whether it succeeds or fails, the
// scratch's work vector is expected to be all zeros again.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Pivot threshold used by every factor call here and by the pivot table. The table's cases show a
// preferred row is kept when its magnitude is at least tol times the largest: 0.001 against 1.0 is
// kept, 0.0005 is not.
constexpr double tol = 0.001;

// Factors with the matrix's own values and symbolic analysis. An empty optional means the
// factorisation found no usable pivot somewhere.
std::optional<Numeric> factor_of(const Matrix& m) {
    return factor(m.n, m.col_ptr, m.row_idx, tol, m.values, m.symbolic);
}

// Uses m's structure and symbolic analysis with the given values and overwrites num in place. It
// returns false when a kept pivot fails.
bool refactor_of(const Matrix& m, const std::vector<double>& values, Numeric& num,
                 RefactorScratch& scratch) {
    return refactor(m.n, m.col_ptr, m.row_idx, values, m.symbolic, num, scratch);
}

// The seed is a local copy advanced by the draws, so the caller's seed is untouched. Each entry is
// ten times a draw minus 0.5.
std::vector<double> rhs_of(std::uint64_t n, std::uint64_t seed) {
    std::vector<double> b(n);
    for (double& v : b) {
        v = 10.0 * (testgrid::uniform(seed) - 0.5);
    }
    return b;
}

// max |A x - b| / (max |A| max |x| + max |b|), A dense.
double backward_error(const Dense& a, const std::vector<double>& x, const std::vector<double>& b) {
    // Worked example: a = {{2}}, x = {1}, b = {2.5} gives r = 0.5 and a denominator of 2 * 1 + 2.5
    // = 4.5, so the error is about 0.111. The 1e-300 floor keeps an all-zero A, x and b from
    // dividing by zero.
    const std::vector<double> ax = testgrid::dense_product(a, x);
    double r = 0.0;
    double na = 0.0;
    double nx = 0.0;
    double nb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t j = 0; j < a.size(); ++j) {
            na = std::max(na, std::fabs(a[i][j]));
        }
        r = std::max(r, std::fabs(ax[i] - b[i]));
        nb = std::max(nb, std::fabs(b[i]));
        nx = std::max(nx, std::fabs(x[i]));
    }
    return r / std::max(na * nx + nb, 1e-300);
}

// With equal sizes, inverse[order[p]] == p for every p forces order to be one-to-one. Order is
// then a permutation and inverse is its inverse.
bool is_permutation_pair(const std::vector<std::uint64_t>& order,
                         const std::vector<std::uint64_t>& inverse) {
    if (order.size() != inverse.size()) {
        return false;
    }
    for (std::uint64_t p = 0; p < order.size(); ++p) {
        if (order[p] >= order.size() || inverse[order[p]] != p) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The pivot rule.

struct PivotCase {
    // Test name, also used as the gtest parameter name.
    std::string name;
    // Input rows of the candidates, in the order handed to lpivot.
    std::vector<std::uint64_t> rows;
    // Candidate values, parallel to rows.
    std::vector<double> values;
    // Preferred row. The value 9 matches no candidate, so no preference applies.
    std::uint64_t diag = 0;
    // Expected position in rows of the chosen candidate, not the row number itself. In
    // preferred_row_last_tested_first, row 0 sits at position 1.
    std::uint64_t expected = 0;
};

// Lets gtest print the case by name instead of its bytes.
void PrintTo(const PivotCase& c, std::ostream* os) {
    *os << c.name;
}

class Lpivot : public ::testing::TestWithParam<PivotCase> {};

TEST_P(Lpivot, ChoosesTheCandidateOfTheRule) {
    const PivotCase& c = GetParam();
    // lpivot returns a position into the candidate lists.
    EXPECT_EQ(lpivot(c.rows, c.values, c.diag, tol), c.expected);
}

// Rules read from the table: a preferred row passing the threshold wins, even over a larger value.
// Otherwise the largest magnitude wins, and the earlier candidate takes a tie. A NaN is never
// chosen while a number exists, and a NaN in the preferred row fails the preference. If every
// earlier candidate is NaN, the last is taken. When all values are zero, the preferred row is
// chosen if present, else the first.
INSTANTIATE_TEST_SUITE_P(
    Rule, Lpivot,
    ::testing::Values(
        PivotCase{"single_candidate", {3}, {5.0}, 0, 0},
        PivotCase{"single_nan_candidate", {3}, {nan}, 3, 0},
        PivotCase{"preferred_row_above_threshold_beats_larger", {0, 1}, {0.002, 1.0}, 0, 0},
        PivotCase{"preferred_row_exactly_at_threshold", {0, 1}, {0.001, 1.0}, 0, 0},
        PivotCase{"preferred_row_below_threshold_loses", {0, 1}, {0.0005, 1.0}, 0, 1},
        PivotCase{"preferred_row_last_tested_first", {1, 0}, {1.0, 0.002}, 0, 1},
        PivotCase{"equal_maxima_earliest_wins", {1, 2, 3}, {-2.0, 2.0, 1.0}, 9, 0},
        PivotCase{"last_loses_a_tie", {1, 2}, {2.0, -2.0}, 9, 0},
        PivotCase{"last_wins_when_strictly_largest", {1, 2}, {2.0, -2.5}, 9, 1},
        PivotCase{"nan_never_chosen_by_magnitude", {1, 2, 3}, {nan, 3.0, 1.0}, 9, 1},
        PivotCase{"nan_in_preferred_row_fails_preference", {0, 1, 2}, {nan, 1.0, 0.5}, 0, 1},
        PivotCase{"only_nan_before_last_gives_last", {1, 2, 3}, {nan, nan, 0.0}, 9, 2},
        PivotCase{"nan_last_loses_to_a_number", {1, 2}, {1e-9, nan}, 9, 0},
        PivotCase{"all_zero_takes_the_preferred_row", {1, 0, 2}, {0.0, -0.0, 0.0}, 0, 1},
        PivotCase{"all_zero_without_preferred_takes_first", {1, 2}, {0.0, 0.0}, 9, 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Random block triangular matrices against the matrix itself.

class RandomMatrices : public ::testing::TestWithParam<lufix::RandomSpec> {};

// One matrix per spec goes through factor, the off-diagonal layout check, solve, an identical
// refactor and a refactor with scaled values.
TEST_P(RandomMatrices, FactorsSolvesAndRefactors) {
    const Matrix m = lufix::random_btf(GetParam());
    const Dense a = lufix::dense_of(m);
    const std::optional<Numeric> num = factor_of(m);
    ASSERT_TRUE(num.has_value());

    // pivot_order and pivot_inverse must be mutually inverse permutations of 0..n-1.
    EXPECT_TRUE(is_permutation_pair(num->pivot_order, num->pivot_inverse));
    EXPECT_LT(lufix::block_lu_error(m, *num), 1e-13);

    // The off-diagonal part holds exactly the entries above the blocks, ascending input row.
    const std::vector<std::uint64_t>& bounds = m.symbolic.block_bounds;
    // off_ptr is indexed by pivot position, hence n + 1 pointers.
    ASSERT_EQ(num->off_ptr.size(), m.n + 1);
    // Walks blocks in order. p runs over the pivot positions of block b, and col_order[p] is the
    // input column placed there.
    for (std::uint64_t b = 0; b + 1 < bounds.size(); ++b) {
        for (std::uint64_t p = bounds[b]; p < bounds[b + 1]; ++p) {
            const std::uint64_t c = m.symbolic.col_order[p];
            std::vector<std::uint64_t> rows;
            std::vector<double> vals;
            for (std::uint64_t e = m.col_ptr[c]; e < m.col_ptr[c + 1]; ++e) {
                // pivot_inverse turns an input row into its pivot position. A position before
                // bounds[b] lies above the block, and the expected off list records that position
                // in the column's stored order.
                if (num->pivot_inverse[m.row_idx[e]] < bounds[b]) {
                    rows.push_back(num->pivot_inverse[m.row_idx[e]]);
                    vals.push_back(m.values[e]);
                }
            }
            EXPECT_EQ(std::vector<std::uint64_t>(num->off_rows.begin() + num->off_ptr[p],
                                                 num->off_rows.begin() + num->off_ptr[p + 1]),
                      rows);
            EXPECT_EQ(std::vector<double>(num->off_values.begin() + num->off_ptr[p],
                                          num->off_values.begin() + num->off_ptr[p + 1]),
                      vals);
        }
    }

    const std::vector<double> b = rhs_of(m.n, 3);
    // solve takes b in input order. The dense product in backward_error uses the unpermuted
    // matrix.
    const std::vector<double> x = solve(m.symbolic, *num, b);
    EXPECT_LT(backward_error(a, x, b), 1e-13);
    const std::vector<double> reference = testgrid::dense_solve(a, b);
    for (std::uint64_t i = 0; i < m.n; ++i) {
        // Tolerance is relative for large components and absolute below magnitude one.
        EXPECT_NEAR(x[i], reference[i], 1e-11 * std::max(1.0, std::fabs(reference[i])));
    }

    // Refactoring with the factor's own values reproduces the factors bit for bit.
    Numeric again = *num;
    // A scratch is sized by order n only, so one scratch serves both refactors below.
    RefactorScratch scratch = RefactorScratch::create(m.n);
    ASSERT_TRUE(refactor_of(m, m.values, again, scratch));
    EXPECT_TRUE(lufix::same_bits(again, *num));

    // New values on the same structure, the pivot order kept.
    Matrix scaled = m;
    // Fixed seed, so the scaling factors are the same on every run.
    std::uint64_t state = 99;
    for (double& v : scaled.values) {
        v *= 0.8 + 0.4 * testgrid::uniform(state);
    }
    // Only the values change; again keeps the structure and pivot order from the factor. The check
    // that follows confirms the order was not touched.
    ASSERT_TRUE(refactor_of(m, scaled.values, again, scratch));
    EXPECT_EQ(again.pivot_order, num->pivot_order);
    EXPECT_LT(lufix::block_lu_error(scaled, again), 1e-13);
    const std::vector<double> xs = solve(m.symbolic, again, b);
    EXPECT_LT(backward_error(lufix::dense_of(scaled), xs, b), 1e-13);
    // The work vector must return to zeros after a successful refactor, so the next call can start
    // from it.
    EXPECT_TRUE(
        std::all_of(scratch.work.begin(), scratch.work.end(), [](double w) { return w == 0.0; }));
}

// Each spec's name becomes the test's parameter name.
INSTANTIATE_TEST_SUITE_P(
    Btf, RandomMatrices,
    ::testing::Values(lufix::RandomSpec{"diagonal", 20, 1, 0.0, 0.0, 0.0, 1},
                      lufix::RandomSpec{"one_dense_block", 12, 12, 0.8, 0.0, 0.0, 2},
                      lufix::RandomSpec{"one_sparse_block_with_fill", 80, 80, 0.04, 0.0, 0.0, 3},
                      lufix::RandomSpec{"many_small_blocks", 60, 5, 0.15, 0.2, 0.5, 4},
                      lufix::RandomSpec{"pivoting_off_the_diagonal", 50, 50, 0.06, 0.5, 0.0, 5},
                      lufix::RandomSpec{"tiny_diagonals_passed_over", 50, 25, 0.06, 0.6, 1.0, 6},
                      lufix::RandomSpec{"every_pivot_moved", 40, 40, 0.1, 1.0, 0.5, 7},
                      lufix::RandomSpec{"mixed_large", 300, 60, 0.02, 0.3, 0.5, 8}),
    [](const auto& info) { return info.param.name; });

// Many seeds of one shape: the invariants only.
TEST(RandomMatricesSweep, InvariantsHoldOverManySeeds) {
    // Runs 150 seeds with only the cheap invariants checked, no off-list or refactor checks.
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE(seed);
        // The first two spec fields cycle with the seed. For example, seed 40 gives 1 + 40 % 37 =
        // 4 and 1 + 40 % 13 = 2.
        const lufix::RandomSpec spec{"sweep", 1 + seed % 37, 1 + seed % 13, 0.1, 0.3, 0.5, seed};
        const Matrix m = lufix::random_btf(spec);
        const std::optional<Numeric> num = factor_of(m);
        ASSERT_TRUE(num.has_value());
        EXPECT_TRUE(is_permutation_pair(num->pivot_order, num->pivot_inverse));
        EXPECT_LT(lufix::block_lu_error(m, *num), 1e-13);
        const std::vector<double> b = rhs_of(m.n, seed);
        EXPECT_LT(backward_error(lufix::dense_of(m), solve(m.symbolic, *num, b), b), 1e-13);
    }
}

// ---------------------------------------------------------------------------------------------
// The factorisation's rules on small hand-made matrices.

Matrix one_block(const Dense& a) {
    // An identity analysis with one block spanning all columns: no column reordering across blocks
    // and nothing above a block, so every entry stays in the block factor.
    return lufix::from_dense(a, lufix::identity_symbolic(a.size(), {0, a.size()}));
}

// A default Matrix has order zero. Its factor still carries one off pointer, and refactor and
// solve accept it.
TEST(Factor, EmptyMatrix) {
    const Matrix m;
    std::optional<Numeric> num = factor_of(m);
    ASSERT_TRUE(num.has_value());
    EXPECT_TRUE(num->block_factors.empty());
    EXPECT_EQ(num->off_ptr, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(num->off_rows.empty() && num->off_values.empty() && num->pivot_order.empty());
    RefactorScratch scratch = RefactorScratch::create(0);
    EXPECT_TRUE(refactor_of(m, {}, *num, scratch));
    EXPECT_EQ(num->off_ptr, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(solve(m.symbolic, *num, std::vector<double>{}).empty());
}

// Named matrix whose factorisation is expected to give no result.
struct AbsentCase {
    std::string name;
    Matrix matrix;
};

// Prints only the name, keeping gtest output readable.
void PrintTo(const AbsentCase& c, std::ostream* os) {
    *os << c.name;
}

class FactorAbsent : public ::testing::TestWithParam<AbsentCase> {};

// Each case must yield an empty optional, not a fault.
TEST_P(FactorAbsent, GivesNothing) {
    EXPECT_FALSE(factor_of(GetParam().matrix).has_value());
}

Matrix column_only_above_its_block() {
    // Column 1's only entry lies in row 0, above the block {1}.
    return lufix::from_dense({{1.0, 2.0}, {0.0, 0.0}}, lufix::identity_symbolic(2, {0, 1, 2}));
}

// Built field by field so the stored -0.0 is kept as an entry. Its magnitude is zero, so the only
// pivot is exactly zero.
Matrix stored_zero_one_by_one() {
    Matrix m;
    m.n = 1;
    m.col_ptr = {0, 1};
    m.row_idx = {0};
    m.values = {-0.0};
    m.symbolic = lufix::identity_symbolic(1, {0, 1});
    return m;
}

Matrix stored_zero_column() {
    // Column 1 has stored entries, all zero: its pivot is zero whatever row is chosen.
    Matrix m = one_block({{2.0, 1.0}, {1.0, 1.0}});
    // All four entries are stored column by column, so indices 2 and 3 are column 1's two entries.
    m.values[2] = 0.0;
    m.values[3] = 0.0;
    return m;
}

// In exactly_singular_block, after step 0 the second pivot is 1 - 1 * 1 = 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, FactorAbsent,
    ::testing::Values(AbsentCase{"column_without_candidates", column_only_above_its_block()},
                      AbsentCase{"one_by_one_negative_zero", stored_zero_one_by_one()},
                      AbsentCase{"stored_zero_column", stored_zero_column()},
                      AbsentCase{"exactly_singular_block", one_block({{1.0, 1.0}, {1.0, 1.0}})}),
    [](const auto& info) { return info.param.name; });

// Only an exactly zero pivot rejects a factor. A pivot as small as 1e-300, or a NaN, is kept.
TEST(Factor, TinyAndNonFinitePivotsAreKept) {
    const Matrix tiny = one_block({{1e-300}});
    std::optional<Numeric> num = factor_of(tiny);
    ASSERT_TRUE(num.has_value());
    EXPECT_EQ(num->block_factors[0].u_diag[0], 1e-300);
    // 1e-300 / 1e-300 is exactly 1, so the tiny pivot is used as is, with no rescaling.
    EXPECT_EQ(solve(tiny.symbolic, *num, std::vector<double>{1e-300})[0], 1.0);
    RefactorScratch scratch = RefactorScratch::create(1);
    // Refactor likewise accepts a tiny pivot of the opposite sign.
    EXPECT_TRUE(refactor_of(tiny, {-1e-300}, *num, scratch));
    EXPECT_EQ(num->block_factors[0].u_diag[0], -1e-300);

    Matrix not_a_number = one_block({{1.0}});
    not_a_number.values[0] = nan;
    num = factor_of(not_a_number);
    ASSERT_TRUE(num.has_value());
    EXPECT_TRUE(std::isnan(num->block_factors[0].u_diag[0]));
}

// Step 0 cannot keep its diagonal (|0.0001| < 0.001 * 1) and takes row 1; row 0 then becomes the
// preferred row of step 1, which keeps it: 1 - 1e-4 * 0.5 passes the threshold.
TEST(Factor, DisplacedPreferredRowMovesToTheDisplacingStep) {
    const Matrix m = one_block({{1e-4, 1.0, 0.0}, {1.0, 0.5, 0.0}, {0.0, 0.0, 3.0}});
    const std::optional<Numeric> num = factor_of(m);
    ASSERT_TRUE(num.has_value());
    const BlockFactor& f = num->block_factors[0];
    // With a single block starting at 0, the block-local pivot_rows and the global pivot_order
    // coincide.
    EXPECT_EQ(f.pivot_rows, (std::vector<std::uint64_t>{1, 0, 2}));
    EXPECT_EQ(num->pivot_order, (std::vector<std::uint64_t>{1, 0, 2}));
    EXPECT_EQ(f.u_diag[0], 1.0);
    // L(1, 0) = 1e-4 / 1; U(0, 1) = 0.5; pivot of step 1 = 1 - 1e-4 * 0.5.
    EXPECT_EQ(f.l_val, (std::vector<double>{1e-4}));
    EXPECT_EQ(f.u_val, (std::vector<double>{0.5}));
    EXPECT_EQ(f.u_diag[1], 1.0 - 1e-4 * 0.5);
    EXPECT_EQ(f.u_diag[2], 3.0);
}

// A stored 0.0 belongs to the pattern: it seeds the search and becomes an L entry.
TEST(Factor, StoredZeroStaysInThePattern) {
    // The off-diagonal zeros are stored explicitly by the pattern, unlike a plain from_dense.
    const Matrix m =
        lufix::from_dense_pattern({{2.0, 0.0}, {0.0, 3.0}}, {{true, true}, {true, true}},
                                  lufix::identity_symbolic(2, {0, 2}));
    const std::optional<Numeric> num = factor_of(m);
    ASSERT_TRUE(num.has_value());
    const BlockFactor& f = num->block_factors[0];
    // L column 0 holds the stored zero of row 1, scaled to 0 / 2, and L column 1 is empty. U
    // column 1 holds the stored zero above the diagonal.
    EXPECT_EQ(f.l_ptr, (std::vector<std::uint64_t>{0, 1, 1}));
    EXPECT_EQ(f.u_ptr, (std::vector<std::uint64_t>{0, 0, 1}));
    EXPECT_EQ(f.l_val, (std::vector<double>{0.0}));
}

// Each copy breaks one input contract: a row index of 2 for n = 2, fewer values than row indices,
// a col_order with a repeated column, and block bounds that leave column 0's row 1 below its
// block. These must throw rather than return an empty optional.
TEST(Factor, StructureContractsAreInternalFaults) {
    Matrix m = one_block({{2.0, 1.0}, {1.0, 2.0}});
    Matrix row_out = m;
    row_out.row_idx[1] = 2;
    EXPECT_THROW((void)factor_of(row_out), fluxweave::InternalFault);
    Matrix short_values = m;
    short_values.values.pop_back();
    EXPECT_THROW((void)factor_of(short_values), fluxweave::InternalFault);
    Matrix not_permutation = m;
    not_permutation.symbolic.col_order = {0, 0};
    EXPECT_THROW((void)factor_of(not_permutation), fluxweave::InternalFault);
    // Row 1 lies below the block {0} of column 0.
    Matrix below = m;
    below.symbolic.block_bounds = {0, 1, 2};
    EXPECT_THROW((void)factor_of(below), fluxweave::InternalFault);
}

// ---------------------------------------------------------------------------------------------
// Refactorisation rules.

TEST(Refactor, ZeroPivotFailsLeavesZeroWorkAndNoTrace) {
    // A fixed spec, so the same block structure is met on every run.
    const lufix::RandomSpec spec{"refactor", 30, 10, 0.15, 0.3, 0.5, 11};
    const Matrix m = lufix::random_btf(spec);
    const std::optional<Numeric> num = factor_of(m);
    ASSERT_TRUE(num.has_value());

    // Make the kept pivot of the first step of the last block exactly zero: its column's value
    // in the pivot row becomes 0 and the column holds nothing else in the block above it.
    const std::uint64_t k1 = m.symbolic.block_bounds[m.symbolic.block_bounds.size() - 2];
    const std::uint64_t c = m.symbolic.col_order[k1];
    std::vector<double> zeroed = m.values;
    for (std::uint64_t e = m.col_ptr[c]; e < m.col_ptr[c + 1]; ++e) {
        // pivot_order[k1] is the input row chosen at step k1. Only that entry of column c is
        // zeroed.
        if (m.row_idx[e] == num->pivot_order[k1]) {
            zeroed[e] = 0.0;
        }
    }
    std::vector<double> other = m.values;
    std::uint64_t state = 5;
    for (double& v : other) {
        v *= 0.9 + 0.2 * testgrid::uniform(state);
    }

    Numeric failed = *num;
    RefactorScratch scratch = RefactorScratch::create(m.n);
    // One successful refactor first, so failed holds a successful state before the failing call.
    ASSERT_TRUE(refactor_of(m, other, failed, scratch));
    const std::vector<double> off_before = failed.off_values;
    // The zeroed pivot fails even though the factor order was found with nonzero values.
    EXPECT_FALSE(refactor_of(m, zeroed, failed, scratch));
    EXPECT_TRUE(
        std::all_of(scratch.work.begin(), scratch.work.end(), [](double w) { return w == 0.0; }));
    // A failing refactor leaves the off-diagonal part of the last success in place.
    EXPECT_TRUE(lufix::same_bits(failed.off_values, off_before));
    EXPECT_EQ(failed.pivot_order, num->pivot_order);

    // After the failure, a refactor on the same Numeric and scratch must give exactly what a fresh
    // copy and a new scratch give.
    ASSERT_TRUE(refactor_of(m, other, failed, scratch));
    Numeric fresh = *num;
    RefactorScratch fresh_scratch = RefactorScratch::create(m.n);
    ASSERT_TRUE(refactor_of(m, other, fresh, fresh_scratch));
    EXPECT_TRUE(lufix::same_bits(failed, fresh));
}

// The kept order is never changed: a refactor whose kept pivot is zero fails even though the
// other row would have served.
TEST(Refactor, KeptPivotOrderIsNeverChanged) {
    const Matrix m = one_block({{4.0, 1.0}, {1.0, 3.0}});
    std::optional<Numeric> num = factor_of(m);
    ASSERT_TRUE(num.has_value());
    // Both diagonals pass the threshold, so the factor keeps them in order.
    ASSERT_EQ(num->pivot_order, (std::vector<std::uint64_t>{0, 1}));
    RefactorScratch scratch = RefactorScratch::create(2);
    // Column-major values (0,0) (1,0) (0,1) (1,1): a00 = 0 while a10 = 1 would pivot.
    EXPECT_FALSE(refactor_of(m, {0.0, 1.0, 1.0, 3.0}, *num, scratch));
    // The same Numeric still refactors once the kept pivot is nonzero again.
    EXPECT_TRUE(refactor_of(m, {4.0, 1.0, 1.0, 3.0}, *num, scratch));
}

// A scratch is work space of order n and nothing more: handed a factor of the same structure
// with another pivot order, or another structure of the same order, refactor computes that
// factor's values exactly as with a scratch of its own.
TEST(Refactor, ScratchServesAnyFactorOfItsOrder) {
    const Matrix m = one_block({{4.0, 1.0, 0.0}, {1.0, 3.0, 1.0}, {0.0, 2.0, 5.0}});
    Matrix swapped = m; // the same structure, values that move the first pivot off the diagonal
    // In column order: (0,0) = 1e-6, (1,0) = 1, column 1 = 1, 3, 2, column 2 = 1, 5. Since 1e-6 <
    // 0.001 * 1, row 1 pivots at step 0.
    swapped.values = {1e-6, 1.0, 1.0, 3.0, 2.0, 1.0, 5.0};
    const Matrix other = one_block({{2.0, 0.0, 1.0}, {0.0, 3.0, 0.0}, {1.0, 0.0, 4.0}});
    const std::optional<Numeric> first = factor_of(m);
    const std::optional<Numeric> second = factor_of(swapped);
    const std::optional<Numeric> third = factor_of(other);
    ASSERT_TRUE(first && second && third);
    // Guards the premise: the second factor really has another pivot order.
    ASSERT_NE(first->pivot_order, second->pivot_order);

    RefactorScratch shared = RefactorScratch::create(3);
    Numeric a = *first;
    // The shared scratch serves m once before the loop, so it is not fresh for any later use.
    ASSERT_TRUE(refactor_of(m, m.values, a, shared));
    const std::vector<double> later = {1e-6, 1.5, 1.0, 2.0, 2.5, 1.0, 4.0};
    const std::vector<std::pair<const Matrix*, const Numeric*>> uses = {
        {&swapped, &*second}, {&other, &*third}, {&m, &*first}};
    for (const auto& [matrix, factors] : uses) {
        // later has seven values matching the pattern shared by m and swapped. other has its own
        // five-entry pattern and is refactored with its own values.
        const std::vector<double>& values = matrix == &other ? other.values : later;
        Numeric with_shared = *factors;
        Numeric with_own = *factors;
        RefactorScratch own = RefactorScratch::create(3);
        ASSERT_TRUE(refactor_of(*matrix, values, with_own, own));
        // The scratch-owning refactor runs first, so any leftover in the shared scratch shows up
        // as a difference.
        ASSERT_TRUE(refactor_of(*matrix, values, with_shared, shared));
        EXPECT_TRUE(lufix::same_bits(with_shared, with_own));
        // Builds a matrix with the refactored values to check P A Q = L U against them.
        EXPECT_LT(lufix::block_lu_error(
                      Matrix{matrix->n, matrix->col_ptr, matrix->row_idx, values, matrix->symbolic},
                      with_shared),
                  1e-14);
    }
}

TEST(Refactor, FewerValuesOrAnotherOrderAreInternalFaults) {
    const Matrix m = one_block({{4.0, 1.0}, {1.0, 3.0}});
    std::optional<Numeric> num = factor_of(m);
    ASSERT_TRUE(num.has_value());
    RefactorScratch scratch = RefactorScratch::create(2);
    // Three values for four stored entries.
    EXPECT_THROW((void)refactor_of(m, {4.0, 1.0, 1.0}, *num, scratch), fluxweave::InternalFault);
    RefactorScratch wrong = RefactorScratch::create(3);
    // A scratch of order 3 for a factor of order 2.
    EXPECT_THROW((void)refactor_of(m, m.values, *num, wrong), fluxweave::InternalFault);
    // An order whose pointer count n + 1 wraps to 0 must not pass for one that fits col_ptr.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    EXPECT_THROW((void)refactor(huge, m.col_ptr, m.row_idx, m.values, m.symbolic, *num, scratch),
                 fluxweave::InternalFault);
    RefactorScratch unplanned = RefactorScratch::create(2);
    // plan checks the order against col_ptr in the same way refactor does.
    EXPECT_THROW((void)unplanned.plan(huge, m.col_ptr, m.row_idx, m.symbolic, *num),
                 fluxweave::InternalFault);
}

TEST(Solve, RightHandSideOfAnotherLengthIsAnInternalFault) {
    const Matrix m = one_block({{4.0, 1.0}, {1.0, 3.0}});
    const std::optional<Numeric> num = factor_of(m);
    ASSERT_TRUE(num.has_value());
    // For n = 2, both a shorter and a longer right-hand side must throw.
    EXPECT_THROW((void)solve(m.symbolic, *num, std::vector<double>{1.0}), fluxweave::InternalFault);
    EXPECT_THROW((void)solve(m.symbolic, *num, std::vector<double>{1.0, 2.0, 3.0}),
                 fluxweave::InternalFault);
}

// The kernel on its own: entries above the block go to the off lists decoded, in column order.
TEST(FactorBlock, OffListsCarryDecodedRowsInColumnOrder) {
    // Column 0 owns entries 0..2 and column 1 owns entries 3..4.
    const std::vector<std::uint64_t> ptr = {0, 3, 5};
    const std::vector<ColumnEntry> entries = {
        {encode_above(0), 7.0}, {encode_above(4), 8.0}, {0, 2.0}, {1, 1.0}, {encode_above(3), 9.0}};
    OffLists off;
    const std::optional<BlockFactor> f = factor_block(2, BlockColumns{ptr, entries}, tol, off);
    ASSERT_TRUE(f.has_value());
    // Decoded rows in the order met, column by column. ends holds each column's cumulative end:
    // column 0 gives two rows, column 1 gives one.
    EXPECT_EQ(off.rows, (std::vector<std::uint64_t>{0, 4, 3}));
    EXPECT_EQ(off.values, (std::vector<double>{7.0, 8.0, 9.0}));
    EXPECT_EQ(off.ends, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(encode_above(0), -2);
    EXPECT_EQ(encode_above(1), -3);
    EXPECT_EQ(decode_above(-3), 1U);

    // The most negative index still decodes without overflow (to row 2^63 - 2).
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // -(INT64_MIN) - 2 computed without overflow gives 2^63 - 2.
    EXPECT_EQ(decode_above(lowest), (std::uint64_t{1} << 63) - 2);
    const std::vector<ColumnEntry> far_above = {{lowest, 5.0}, {0, 1.0}};
    const std::vector<std::uint64_t> far_ptr = {0, 2};
    // off is reused. The check that follows shows it holds only this call's entries afterwards.
    ASSERT_TRUE(factor_block(1, BlockColumns{far_ptr, far_above}, tol, off).has_value());
    EXPECT_EQ(off.rows, (std::vector<std::uint64_t>{(std::uint64_t{1} << 63) - 2}));

    // Block index 2 is outside a block of order 1.
    const std::vector<ColumnEntry> bad = {{2, 1.0}};
    const std::vector<std::uint64_t> bad_ptr = {0, 1};
    EXPECT_THROW((void)factor_block(1, BlockColumns{bad_ptr, bad}, tol, off),
                 fluxweave::InternalFault);
}

// ---------------------------------------------------------------------------------------------
// Against the plain transcription of lu_reference.hpp: random patterns through the real
// analysis, values drawn from a small set so that ties, threshold cases, zero pivots and NaN
// come up often, and dense enough stretches for deep searches and symmetric pruning.

struct TranscriptionCase {
    Matrix matrix;
    std::vector<std::vector<double>> later_values; // refactored in turn
};

// pick falls in 0..15. Values 0..10 index the pool; 11 yields NaN on about one draw in ten when
// allowed. Every other pick falls back to eight times a draw minus 0.5. The pool holds exact ties,
// signed zeros and 1e-3 and 5e-4, at and below the threshold ratio against 1.0.
double tie_prone_value(std::uint64_t& state, bool allow_nan) {
    static constexpr double pool[] = {1.0, -1.0, 2.0, -2.0, 0.5, 1e-3, -1e-3, 5e-4, 0.0, -0.0, 4.0};
    const std::uint64_t pick = testgrid::lcg_step(state) % 16;
    if (pick < 11) {
        return pool[pick];
    }
    if (pick == 11 && allow_nan && testgrid::uniform(state) < 0.1) {
        return nan;
    }
    return 8.0 * (testgrid::uniform(state) - 0.5);
}

TranscriptionCase transcription_case(std::uint64_t seed) {
    // Mixes the seed so neighbouring seeds start their generators apart.
    std::uint64_t state = seed * 104729 + 7;
    // Orders reach 160 on every fifth seed and 30 otherwise, always at least 1.
    const std::uint64_t n = 1 + testgrid::lcg_step(state) % (seed % 5 == 0 ? 160 : 30);
    // A density of one to six over n + 2 keeps a few off-diagonal entries per column at every
    // order.
    const double density =
        (1.0 + static_cast<double>(testgrid::lcg_step(state) % 6)) / static_cast<double>(n + 2);
    // On every seventh seed the diagonal is stored with probability 0.7, so the analysis must find
    // pivots off it.
    const double diagonal = seed % 7 == 0 ? 0.7 : 1.0;
    // NaN may appear only on every eleventh seed.
    const bool allow_nan = seed % 11 == 0;
    Matrix m;
    m.n = n;
    // Builds column by column with rows ascending, appending each column's end to col_ptr.
    for (std::uint64_t c = 0; c < n; ++c) {
        for (std::uint64_t r = 0; r < n; ++r) {
            const bool stored =
                r == c ? testgrid::uniform(state) < diagonal : testgrid::uniform(state) < density;
            if (stored) {
                m.row_idx.push_back(r);
                m.values.push_back(tie_prone_value(state, allow_nan));
            }
        }
        m.col_ptr.push_back(m.row_idx.size());
    }
    // The real analysis supplies the block bounds and column order.
    m.symbolic = analyze(n, m.col_ptr, m.row_idx);
    TranscriptionCase tc{m, {}};
    // The first round repeats the factor's own values and the last round returns to them after the
    // perturbed rounds.
    tc.later_values.push_back(m.values);
    for (int round = 0; round < 4; ++round) {
        std::vector<double> v = m.values;
        for (double& x : v) {
            // Mostly perturbed; now and then exactly zero, so a kept pivot can vanish.
            x = testgrid::uniform(state) < 0.05 ? 0.0 : x * (0.5 + testgrid::uniform(state));
            if (testgrid::uniform(state) < 0.2) {
                x = tie_prone_value(state, allow_nan);
            }
        }
        tc.later_values.push_back(std::move(v));
    }
    tc.later_values.push_back(m.values);
    return tc;
}

// Runs 600 seeds through factor, a chain of refactors and solve, each compared bit for bit with
// luref.
TEST(Transcription, FactorRefactorAndSolveMatchBitForBit) {
    std::uint64_t factored = 0;
    std::uint64_t failed_refactors = 0;
    for (std::uint64_t seed = 1; seed <= 600; ++seed) {
        SCOPED_TRACE(seed);
        const TranscriptionCase tc = transcription_case(seed);
        const Matrix& m = tc.matrix;
        const std::optional<Numeric> num = factor_of(m);
        std::optional<luref::Factors> ref =
            luref::factor(m.n, m.col_ptr, m.row_idx, tol, m.values, m.symbolic);
        // Both implementations must agree on whether a factor exists.
        ASSERT_EQ(num.has_value(), ref.has_value());
        if (!num) {
            continue;
        }
        ++factored;
        ASSERT_TRUE(lufix::same_bits(*num, luref::numeric_of(*ref)));

        // shipped and ref are refactored in turn through all rounds. Each round starts from the
        // previous round's result, including a failed one.
        Numeric shipped = *num;
        RefactorScratch scratch = RefactorScratch::create(m.n);
        // ref_work plays the role of scratch.work and must match it after every call.
        std::vector<double> ref_work(m.n, 0.0);
        std::uint64_t b_seed = seed;
        for (const std::vector<double>& values : tc.later_values) {
            const bool ok = refactor_of(m, values, shipped, scratch);
            ASSERT_EQ(
                ok, luref::refactor(m.n, m.col_ptr, m.row_idx, values, m.symbolic, *ref, ref_work));
            // Also after a failure: the values written so far and the off-diagonal part of
            // the last success.
            ASSERT_TRUE(lufix::same_bits(shipped, luref::numeric_of(*ref)));
            ASSERT_TRUE(lufix::same_bits(scratch.work, ref_work));
            if (!ok) {
                ++failed_refactors;
                continue;
            }
            // A new right-hand side for each successful round.
            const std::vector<double> b = rhs_of(m.n, ++b_seed);
            ASSERT_TRUE(
                lufix::same_bits(solve(m.symbolic, shipped, b), luref::solve(m.symbolic, *ref, b)));
        }
    }
    // The sweep must exercise both roads.
    EXPECT_GT(factored, 150U);
    EXPECT_GT(failed_refactors, 20U);
}

// The per-block refactorisation kernel on its own (refactor runs the same steps from its
// scatter plan): block columns carrying pivot positions, the entries above the block decoded
// into the off lists in column order, the work vector zero again, also after a zero pivot.
TEST(Transcription, BlockRefactorKernelMatchesBitForBit) {
    // Feeds refactor_block_in_place one block at a time with columns built here. The result is
    // compared with luref's block kernel for 300 seeds.
    std::uint64_t blocks = 0;
    std::uint64_t failures = 0;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        const TranscriptionCase tc = transcription_case(seed);
        const Matrix& m = tc.matrix;
        const std::optional<Numeric> num = factor_of(m);
        const std::optional<luref::Factors> ref =
            luref::factor(m.n, m.col_ptr, m.row_idx, tol, m.values, m.symbolic);
        if (!num || !ref) {
            continue;
        }
        for (const std::vector<double>& values : tc.later_values) {
            // Fresh copies for each set of values, so a failure in one round does not carry into
            // the next.
            Numeric shipped = *num;
            luref::Factors expected = *ref;
            // One work vector serves all blocks of a round, so each block must leave it at zero
            // for the next.
            std::vector<double> work(m.n, 0.0);
            std::vector<double> ref_work(m.n, 0.0);
            const std::vector<std::uint64_t>& bounds = m.symbolic.block_bounds;
            for (std::uint64_t b = 0; b + 1 < bounds.size(); ++b) {
                const std::uint64_t k1 = bounds[b];
                const std::uint64_t nk = bounds[b + 1] - k1;
                std::vector<std::uint64_t> ptr{0};
                std::vector<ColumnEntry> entries;
                std::vector<std::vector<luref::Entry>> cols(nk);
                for (std::uint64_t k = 0; k < nk; ++k) {
                    const std::uint64_t c = m.symbolic.col_order[k1 + k];
                    for (std::uint64_t e = m.col_ptr[c]; e < m.col_ptr[c + 1]; ++e) {
                        const std::uint64_t r = m.row_idx[e];
                        // q is the pivot position of input row r. Rows above the block are encoded
                        // from the input row, and the others become positions local to the block.
                        const std::uint64_t q = num->pivot_inverse[r];
                        const std::int64_t index =
                            q < k1 ? encode_above(r) : static_cast<std::int64_t>(q - k1);
                        entries.push_back({index, values[e]});
                        cols[k].emplace_back(index, values[e]);
                    }
                    ptr.push_back(entries.size());
                }
                OffLists off;
                std::vector<luref::Column> ref_off(nk);
                const bool ok = refactor_block_in_place(nk, shipped.block_factors[b], work,
                                                        BlockColumns{ptr, entries}, off);
                ASSERT_EQ(ok, luref::refactor_block_in_place(nk, expected.blocks[b], ref_work, cols,
                                                             ref_off));
                ++blocks;
                ASSERT_TRUE(
                    lufix::same_bits(shipped.block_factors[b], luref::flatten(expected.blocks[b])));
                ASSERT_TRUE(lufix::same_bits(work, ref_work));
                // After a failed block, the rest of that round's blocks are skipped.
                if (!ok) {
                    ++failures;
                    break;
                }
                std::vector<std::uint64_t> rows;
                std::vector<double> vals;
                std::vector<std::uint64_t> ends;
                // Flattens luref's per-column off lists into rows, values and cumulative ends, as
                // OffLists stores them.
                for (const luref::Column& column : ref_off) {
                    for (const auto& [r, v] : column) {
                        rows.push_back(r);
                        vals.push_back(v);
                    }
                    ends.push_back(rows.size());
                }
                ASSERT_EQ(off.rows, rows);
                ASSERT_TRUE(lufix::same_bits(off.values, vals));
                ASSERT_EQ(off.ends, ends);
            }
        }
    }
    // Minimum counts make sure the sweep reached many blocks and some zero-pivot failures.
    EXPECT_GT(blocks, 1000U);
    EXPECT_GT(failures, 10U);
}

} // namespace
