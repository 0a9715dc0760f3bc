/*
 * Tests SparseMatrix::build, the products mul_vec and mul_vec_into, and solve_complex against the
 * shared dense references. dense_of sums the same triplets into a dense matrix, and dense_product
 * and dense_solve give the expected values. Build must sum repeated positions, keep zero sums as
 * stored entries and refuse indices or orders out of range. solve_complex must give an absent
 * result on singular or non-finite input, throw InternalFault on a short right-hand side and keep
 * calls independent. The parameterised suites use each case's name as the test name.
 */
#include "fluxweave/sparse/sparse_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fluxweave/fault.hpp"

#include "../support/grid.hpp"

namespace {

using namespace testgrid;
using fluxweave::sparse::solve_complex;

// Used both as non-finite inputs that must make a solve absent and as sentinels past n that would
// spoil any sum they entered.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A 6 x 6 non-symmetric complex matrix with repeated positions and a pivot that a solver
// without row exchanges would get wrong (a tiny (0, 0)).
std::vector<ComplexTriplet> meshed_triplets() {
    // Twenty triplets over eighteen positions. After summing, (2, 2) is (4, 0) + (-1, 0.5) = (3,
    // 0.5) and (5, 0) is (-2, 0.5) + (0.5, -0.5) = (-1.5, 0).
    return {
        {0, 0, {1e-12, 0.0}}, {0, 1, {2.0, -1.0}},  {0, 5, {0.5, 0.5}},  {1, 0, {3.0, 1.0}},
        {1, 1, {1.0, 2.0}},   {1, 2, {-1.0, 0.25}}, {2, 1, {0.5, -2.0}}, {2, 2, {4.0, 0.0}},
        {2, 3, {0.0, -1.0}},  {3, 2, {1.5, 1.5}},   {3, 3, {2.0, -3.0}}, {3, 4, {-0.5, 0.0}},
        {4, 3, {0.25, 1.0}},  {4, 4, {5.0, 1.0}},   {4, 5, {1.0, -1.0}}, {5, 0, {-2.0, 0.5}},
        {5, 4, {0.0, 2.0}},   {5, 5, {3.0, 3.0}},   {2, 2, {-1.0, 0.5}}, // repeated (2, 2)
        {5, 0, {0.5, -0.5}},                                             // repeated (5, 0)
    };
}

TEST(SparseMatrixBuild, RepeatedPositionsSummedIntoOneEntry) {
    const std::vector<ComplexTriplet> ts = {
        {1, 0, {1.0, 2.0}}, {0, 0, {0.5, 0.0}}, {1, 0, {0.25, -1.0}}, {0, 1, {0.0, 3.0}}};
    // The input is unsorted and (1, 0) appears twice, so four triplets must give three stored
    // entries.
    const auto m = SparseMatrix::build(2, ts);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->n, 2u);
    EXPECT_EQ(m->csc.nonZeros(), 3);
    // (1.0, 2.0) + (0.25, -1.0) = (1.25, 1.0).
    EXPECT_EQ(m->csc.coeff(1, 0), Complex(1.25, 1.0));
    EXPECT_EQ(m->csc.coeff(0, 0), Complex(0.5, 0.0));
    EXPECT_EQ(m->csc.coeff(0, 1), Complex(0.0, 3.0));
    // Rows ascend within every column.
    for (int c = 0; c < m->csc.outerSize(); ++c) {
        // Starts at a column's second entry and compares each row with the one before it; columns
        // with zero or one entry are skipped.
        for (int p = m->csc.outerIndexPtr()[c] + 1; p < m->csc.outerIndexPtr()[c + 1]; ++p) {
            EXPECT_LT(m->csc.innerIndexPtr()[p - 1], m->csc.innerIndexPtr()[p]);
        }
    }
}

// (0, 0) sums to exactly zero and (1, 0) is given as zero; neither may be dropped, so with (1, 1)
// three entries remain.
TEST(SparseMatrixBuild, ZeroSumsAndGivenZerosStayStored) {
    const std::vector<ComplexTriplet> ts = {
        {0, 0, {1.0, -2.0}}, {0, 0, {-1.0, 2.0}}, {1, 0, {0.0, 0.0}}, {1, 1, {3.0, 0.0}}};
    const auto m = SparseMatrix::build(2, ts);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->csc.nonZeros(), 3);
    // Column 0 stores rows 0 and 1, both zero.
    ASSERT_EQ(m->csc.outerIndexPtr()[1] - m->csc.outerIndexPtr()[0], 2);
    // valuePtr()[0] and [1] are column 0's rows 0 and 1 because rows ascend within a column.
    EXPECT_EQ(m->csc.valuePtr()[0], Complex(0.0, 0.0));
    EXPECT_EQ(m->csc.valuePtr()[1], Complex(0.0, 0.0));
}

// n is 64-bit so that cases can name indices and orders past the 32-bit range.
struct RefusedCase {
    std::string name;
    std::uint64_t n;
    std::vector<ComplexTriplet> triplets;
};

class RefusedTriplets : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTriplets, BuildAndSolveGiveAbsent) {
    const RefusedCase& c = GetParam();
    EXPECT_FALSE(SparseMatrix::build(c.n, c.triplets).has_value());
    // Only small orders get a full right-hand side and a solve; the 2^31 case is checked through
    // build alone, with an empty vector.
    const std::vector<Complex> rhs(c.n > 8 ? 0 : c.n, Complex(1.0, 0.0));
    if (c.n <= 8) {
        EXPECT_FALSE(solve_complex(c.n, c.triplets, rhs).has_value());
    }
}

// An index equal to n is already out of range; ~0 is the largest 64-bit index; order 0 refuses
// even (0, 0); order 2^31 is refused with no triplets at all.
INSTANTIATE_TEST_SUITE_P(
    SparseMatrix, RefusedTriplets,
    ::testing::Values(
        RefusedCase{"row_equal_to_n", 2, {{0, 0, {1.0, 0.0}}, {2, 1, {1.0, 0.0}}}},
        RefusedCase{"column_equal_to_n", 2, {{1, 1, {1.0, 0.0}}, {0, 2, {1.0, 0.0}}}},
        RefusedCase{"huge_index", 3, {{0, 0, {1.0, 0.0}}, {0, ~std::uint64_t{0}, {1.0, 0.0}}}},
        RefusedCase{"any_triplet_of_empty_order", 0, {{0, 0, {1.0, 0.0}}}},
        RefusedCase{"order_beyond_32_bit_indices", std::uint64_t{1} << 31, {}}),
    [](const auto& info) { return info.param.name; });

TEST(SparseMatrixMulVec, MatchesDenseProductAndReadsOnlyFirstN) {
    const auto ts = meshed_triplets();
    const auto m = SparseMatrix::build(6, ts);
    ASSERT_TRUE(m.has_value());
    const auto a = dense_of(6, ts);
    std::vector<Complex> x = {{1.0, -1.0}, {0.5, 2.0},  {-3.0, 0.0}, {0.0, 0.25},
                              {2.0, 2.0},  {-1.0, 0.5}, {nan, nan}}; // the 7th is never read
    const std::vector<Complex> y = m->mul_vec(x);
    const std::vector<Complex> ref = testgrid::dense_product(a, x);
    ASSERT_EQ(y.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        // A tolerance rather than equality, since the sparse product may sum a row in another
        // order than the dense one.
        EXPECT_NEAR(y[i].real(), ref[i].real(), 1e-12) << i;
        EXPECT_NEAR(y[i].imag(), ref[i].imag(), 1e-12) << i;
    }
    // The allocation-free form gives the same values and leaves entries from n on alone.
    std::vector<Complex> y2(7, Complex(42.0, 42.0));
    // y2 is pre-filled with 42 so that an untouched seventh entry shows the write stops at n.
    m->mul_vec_into(x, y2);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(y2[i], y[i]) << i;
    }
    EXPECT_EQ(y2[6], Complex(42.0, 42.0));
}

TEST(SparseMatrixMulVec, ShortVectorIsAnInternalFault) {
    const auto m = SparseMatrix::build(6, meshed_triplets());
    ASSERT_TRUE(m.has_value());
    const std::vector<Complex> x(5);
    // Five entries of x for six columns.
    EXPECT_THROW((void)m->mul_vec(x), InternalFault);
    std::vector<Complex> y(5);
    const std::vector<Complex> x6(6);
    // The input is long enough, but the five-entry output is shorter than n.
    EXPECT_THROW(m->mul_vec_into(x6, y), InternalFault);
}

TEST(SolveComplex, MatchesDenseReferenceSolve) {
    const auto ts = meshed_triplets();
    std::vector<Complex> rhs = {{1.0, 0.0},  {0.0, 1.0}, {2.0, -1.0},
                                {-0.5, 0.5}, {3.0, 0.0}, {0.0, -2.0}};
    // The (0, 0) of 1e-12 means the solve needs a row exchange to match this pivoting reference.
    const std::vector<Complex> ref = dense_solve(dense_of(6, ts), rhs);
    // Appended after the reference is formed, so the reference sees only six entries.
    rhs.push_back({nan, nan}); // an entry past n is never read
    const auto x = solve_complex(6, ts, rhs);
    ASSERT_TRUE(x.has_value());
    ASSERT_EQ(x->size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        // The relative tolerance scales with |ref[i]|.
        EXPECT_NEAR(std::abs((*x)[i] - ref[i]), 0.0, 1e-10 * (1.0 + std::abs(ref[i]))) << i;
    }
}

TEST(SolveComplex, ZeroSumEntryStillCountsInThePattern) {
    // (1, 0) sums to zero; the solve must see the summed matrix [[2, 0], [0, 4]] (plus an
    // explicit stored zero), not an unsummed one.
    const std::vector<ComplexTriplet> ts = {
        {0, 0, {2.0, 0.0}}, {1, 0, {1.0, 1.0}}, {1, 0, {-1.0, -1.0}}, {1, 1, {4.0, 0.0}}};
    const std::vector<Complex> rhs = {{2.0, 2.0}, {8.0, -4.0}};
    const auto x = solve_complex(2, ts, rhs);
    ASSERT_TRUE(x.has_value());
    // With the zero entry the matrix is diagonal: x0 = (2 + 2i) / 2 = 1 + i and x1 = (8 - 4i) / 4
    // = 2 - i, one division each, hence 1e-15.
    EXPECT_NEAR(std::abs((*x)[0] - Complex(1.0, 1.0)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs((*x)[1] - Complex(2.0, -1.0)), 0.0, 1e-15);
}

struct AbsentSolveCase {
    std::string name;
    std::uint64_t n;
    std::vector<ComplexTriplet> triplets;
    std::vector<Complex> rhs;
};

class AbsentSolve : public ::testing::TestWithParam<AbsentSolveCase> {};

TEST_P(AbsentSolve, GivesAbsent) {
    const AbsentSolveCase& c = GetParam();
    EXPECT_FALSE(solve_complex(c.n, c.triplets, c.rhs).has_value());
}

// Column 1 has no entries; row 0 is twice row 1; the only entry sums to zero; 1e300 / 1e-300
// overflows only the imaginary part; NaN or infinity in the right-hand side.
INSTANTIATE_TEST_SUITE_P(
    SolveComplex, AbsentSolve,
    ::testing::Values(
        AbsentSolveCase{"empty_column",
                        3,
                        {{0, 0, {1.0, 0.0}}, {1, 0, {1.0, 0.0}}, {2, 2, {1.0, 0.0}}},
                        {{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}}},
        AbsentSolveCase{
            "numerically_singular",
            2,
            {{0, 0, {1.0, 1.0}}, {0, 1, {2.0, 2.0}}, {1, 0, {0.5, 0.5}}, {1, 1, {1.0, 1.0}}},
            {{1.0, 0.0}, {0.0, 1.0}}},
        AbsentSolveCase{
            "stored_zero_only", 1, {{0, 0, {1.0, 0.0}}, {0, 0, {-1.0, 0.0}}}, {{1.0, 0.0}}},
        AbsentSolveCase{
            "imaginary_part_alone_infinite", 1, {{0, 0, {1e-300, 0.0}}}, {{1e-10, 1e300}}},
        AbsentSolveCase{"imaginary_part_alone_nan", 1, {{0, 0, {2.0, 0.0}}}, {{1.0, nan}}},
        AbsentSolveCase{"real_part_infinite", 1, {{0, 0, {2.0, 0.0}}}, {{inf, 0.0}}}),
    [](const auto& info) { return info.param.name; });

TEST(SolveComplex, ShortRightHandSideIsAnInternalFault) {
    const std::vector<ComplexTriplet> ts = {{0, 0, {1.0, 0.0}}, {1, 1, {1.0, 0.0}}};
    const std::vector<Complex> rhs = {{1.0, 0.0}};
    // A right-hand side shorter than n throws rather than giving an absent result.
    EXPECT_THROW((void)solve_complex(2, ts, rhs), InternalFault);
}

TEST(SolveComplex, CallsAreIndependentAfterAnAbsentResult) {
    const std::vector<ComplexTriplet> singular = {{0, 0, {0.0, 0.0}}};
    const std::vector<Complex> one = {{1.0, 0.0}};
    // The first solve fails on a zero pivot, and the second must not be affected by it.
    EXPECT_FALSE(solve_complex(1, singular, one).has_value());
    const std::vector<ComplexTriplet> fine = {{0, 0, {0.0, 2.0}}};
    const auto x = solve_complex(1, fine, one);
    ASSERT_TRUE(x.has_value());
    // 1 / (2i) = -0.5i.
    EXPECT_NEAR(std::abs((*x)[0] - Complex(0.0, -0.5)), 0.0, 1e-16);
}

TEST(SolveComplex, EmptySystemGivesEmptySolution) {
    // Order 0 with no triplets and an empty right-hand side is present and empty, unlike order 0
    // with a triplet.
    const auto x = solve_complex(0, {}, {});
    ASSERT_TRUE(x.has_value());
    EXPECT_TRUE(x->empty());
}

} // namespace
