// The conformance body every LinearSolver backend runs through: solutions against a dense
// reference, the right-hand side left alone, a refactorisation equal to a fresh factorisation,
// and the failure paths. A backend's test file instantiates it with
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, LinearSolverConformance, TheSystem);
// after specialising ContractTraits<TheSystem> where its contract differs from the defaults.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/solver/linear_solver.hpp"
#include "fluxweave/sparse/triplet.hpp"

#include "../support/grid.hpp"

namespace conformance {

using fluxweave::sparse::RealTriplet;

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The points on which the backends' contracts differ. The defaults are the scalar backend's.
template <typename S> struct ContractTraits {
    // An index not below n: create gives absent (false) or throws InternalFault (true).
    static constexpr bool index_not_below_n_is_fault = false;
    // Values beyond the triplet count: InternalFault (false) or ignored (true).
    static constexpr bool extra_values_ignored = false;
    // rhs longer than n: only its first n entries read (false) or InternalFault (true).
    static constexpr bool rhs_must_have_length_n = false;
};

struct Case {
    std::string name;
    std::uint64_t n = 0;
    std::vector<RealTriplet> triplets;
};

inline std::vector<double> values_of(const std::vector<RealTriplet>& ts) {
    std::vector<double> v;
    for (const RealTriplet& t : ts) {
        v.push_back(t.value);
    }
    return v;
}

// Dense reference: Gaussian elimination with partial pivoting on the summed triplets.
inline std::vector<double> dense_solve(std::uint64_t n, const std::vector<RealTriplet>& ts,
                                       std::vector<double> b) {
    return testgrid::dense_solve(testgrid::dense_of(n, ts), std::move(b));
}

// Deterministic numbers in [-0.5, 0.5).
inline double lcg(std::uint64_t& state) {
    return testgrid::uniform(state) - 0.5;
}

// Well-conditioned cases of the shapes a Newton Jacobian takes, and some it does not.
inline std::vector<Case> good_cases() {
    std::vector<Case> cases;
    cases.push_back({"one_by_one", 1, {{0, 0, -4.0}}});
    // Needs a row exchange: the (0,0) entry is zero.
    cases.push_back({"zero_leading_entry", 2, {{0, 1, 2.0}, {1, 0, 3.0}, {1, 1, 1.0}}});
    // Repeated positions, given out of order: (1,1) three times, (0,1) twice.
    cases.push_back({"repeated_positions",
                     3,
                     {{1, 1, 1.0},
                      {0, 1, 0.5},
                      {2, 2, 4.0},
                      {1, 1, 2.0},
                      {0, 0, 5.0},
                      {0, 1, -1.5},
                      {2, 0, 1.0},
                      {1, 1, -0.25},
                      {1, 2, 0.75}}});
    // A permutation matrix times a diagonal: every pivot must come from another row.
    cases.push_back(
        {"permuted_diagonal", 4, {{0, 3, 2.0}, {1, 2, -3.0}, {2, 0, 0.5}, {3, 1, 7.0}}});
    // Unsymmetric, diagonally dominant banded matrices with random off-diagonal couplings.
    for (const std::uint64_t n : {12ULL, 60ULL}) {
        std::uint64_t state = n;
        Case c{"banded_" + std::to_string(n), n, {}};
        for (std::uint64_t i = 0; i < n; ++i) {
            c.triplets.push_back({i, i, 8.0 + lcg(state)});
            for (const std::uint64_t d : {1ULL, 3ULL, 7ULL}) {
                if (i + d < n) {
                    c.triplets.push_back({i, i + d, lcg(state)});
                    c.triplets.push_back({i + d, i, 2.0 * lcg(state)});
                }
            }
        }
        cases.push_back(c);
    }
    return cases;
}

inline std::vector<double> rhs_for(std::uint64_t n, std::uint64_t seed) {
    std::vector<double> b(n);
    for (double& v : b) {
        v = 10.0 * lcg(seed);
    }
    return b;
}

inline double max_rel_diff(const std::vector<double>& a, const std::vector<double>& b) {
    double scale = 1.0;
    for (const double v : b) {
        scale = std::max(scale, std::fabs(v));
    }
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        d = std::max(d, std::fabs(a[i] - b[i]));
    }
    return d / scale;
}

// A system of S for the case, built from the case's own values (a backend that factors in
// create then factors a good matrix).
template <typename S> std::optional<S> build(const Case& c) {
    return S::create(c.n, std::span<const RealTriplet>(c.triplets));
}

template <typename S> class LinearSolverConformance : public ::testing::Test {};

TYPED_TEST_SUITE_P(LinearSolverConformance);

TYPED_TEST_P(LinearSolverConformance, MatchesDenseReference) {
    using S = TypeParam;
    static_assert(fluxweave::solver::LinearSolver<S>);
    for (const Case& c : good_cases()) {
        SCOPED_TRACE(c.name);
        std::optional<S> system = build<S>(c);
        ASSERT_TRUE(system.has_value());
        const std::vector<double> b = rhs_for(c.n, 7);
        const std::optional<std::vector<double>> x =
            system->factor_and_solve_values(values_of(c.triplets), b);
        ASSERT_TRUE(x.has_value());
        ASSERT_EQ(x->size(), c.n);
        EXPECT_LT(max_rel_diff(*x, dense_solve(c.n, c.triplets, b)), 1e-12);
    }
}

// The right-hand side is only read, and only its first n entries: a longer list gives n values
// and the same solution as its first n entries alone.
TYPED_TEST_P(LinearSolverConformance, ReadsOnlyTheFirstNRightHandSideEntries) {
    using S = TypeParam;
    const Case c = good_cases()[2];
    std::optional<S> system = build<S>(c);
    ASSERT_TRUE(system.has_value());
    const std::vector<double> b = rhs_for(c.n, 3);
    std::vector<double> longer = b;
    longer.push_back(nan);
    longer.push_back(1e300);
    if constexpr (ContractTraits<S>::rhs_must_have_length_n) {
        EXPECT_THROW((void)system->factor_and_solve_values(values_of(c.triplets), longer),
                     fluxweave::InternalFault);
        return;
    }
    const std::vector<double> longer_before = longer;
    const std::optional<std::vector<double>> x_long =
        system->factor_and_solve_values(values_of(c.triplets), longer);
    EXPECT_EQ(std::vector<double>(longer.begin(), longer.begin() + 3), b);
    EXPECT_TRUE(std::isnan(longer[3]));
    EXPECT_EQ(longer[4], longer_before[4]);
    ASSERT_TRUE(x_long.has_value());
    ASSERT_EQ(x_long->size(), c.n);
    const std::optional<std::vector<double>> x = system->factor_and_solve_values(
        values_of(c.triplets), std::span<const double>(b.data(), b.size()));
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(*x, *x_long);
}

// The into form gives the same solution as the optional form and resizes x to n.
TYPED_TEST_P(LinearSolverConformance, IntoFormMatchesOptionalForm) {
    using S = TypeParam;
    for (const Case& c : good_cases()) {
        SCOPED_TRACE(c.name);
        std::optional<S> system = build<S>(c);
        ASSERT_TRUE(system.has_value());
        const std::vector<double> values = values_of(c.triplets);
        const std::vector<double> b = rhs_for(c.n, 11);
        std::vector<double> x(c.n + 5, -1.0);
        ASSERT_TRUE(system->factor_and_solve_values_into(values, b, x));
        EXPECT_EQ(x, *system->factor_and_solve_values(values, b));
    }
}

// Refactoring with new values gives exactly what a system built and solved fresh gives, after
// any sequence of earlier calls, failed ones included.
TYPED_TEST_P(LinearSolverConformance, RefactorEqualsFreshFactor) {
    using S = TypeParam;
    const Case c = good_cases()[5];
    const std::vector<double> b = rhs_for(c.n, 5);
    std::vector<double> scaled = values_of(c.triplets);
    for (std::size_t k = 0; k < scaled.size(); ++k) {
        scaled[k] *= 1.0 + 0.01 * static_cast<double>(k % 7);
    }
    std::vector<double> poisoned = values_of(c.triplets);
    poisoned[3] = nan;

    std::optional<S> reused = build<S>(c);
    ASSERT_TRUE(reused.has_value());
    ASSERT_TRUE(reused->factor_and_solve_values(values_of(c.triplets), b).has_value());
    EXPECT_FALSE(reused->factor_and_solve_values(poisoned, b).has_value());
    const std::optional<std::vector<double>> again = reused->factor_and_solve_values(scaled, b);

    Case fresh_case = c;
    for (std::size_t k = 0; k < scaled.size(); ++k) {
        fresh_case.triplets[k].value = scaled[k];
    }
    std::optional<S> fresh = build<S>(fresh_case);
    ASSERT_TRUE(fresh.has_value());
    const std::optional<std::vector<double>> first = fresh->factor_and_solve_values(scaled, b);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(first.has_value());
    EXPECT_LT(max_rel_diff(*again, *first), 1e-13);
    EXPECT_LT(max_rel_diff(*again, dense_solve(c.n, fresh_case.triplets, b)), 1e-12);
}

TYPED_TEST_P(LinearSolverConformance, RefusesIndicesNotBelowN) {
    using S = TypeParam;
    const std::vector<RealTriplet> row_out = {{0, 0, 1.0}, {2, 1, 1.0}, {1, 1, 1.0}};
    const std::vector<RealTriplet> col_out = {{0, 0, 1.0}, {1, 2, 1.0}, {1, 1, 1.0}};
    if constexpr (ContractTraits<S>::index_not_below_n_is_fault) {
        EXPECT_THROW((void)S::create(2, row_out), fluxweave::InternalFault);
        EXPECT_THROW((void)S::create(2, col_out), fluxweave::InternalFault);
    } else {
        EXPECT_FALSE(S::create(2, row_out).has_value());
        EXPECT_FALSE(S::create(2, col_out).has_value());
    }
}

// Numerically singular matrices and non-finite inputs: absent, from create or from the solve,
// and the system stays usable.
TYPED_TEST_P(LinearSolverConformance, SingularAndNonFiniteGiveAbsent) {
    using S = TypeParam;
    struct Bad {
        std::string name;
        Case matrix;
        std::vector<double> rhs;
    };
    const std::vector<Bad> bads = {
        {"two_equal_rows",
         {"", 3, {{0, 0, 1.0}, {0, 1, 2.0}, {1, 0, 1.0}, {1, 1, 2.0}, {2, 2, 3.0}, {2, 0, 1.0}}},
         {1.0, 2.0, 3.0}},
        {"column_of_stored_zeros", {"", 2, {{0, 0, 1.0}, {0, 1, 0.0}, {1, 1, 0.0}}}, {1.0, 1.0}},
        {"empty_column", {"", 2, {{0, 0, 1.0}, {1, 0, 1.0}}}, {1.0, 1.0}},
        {"nan_value", {"", 2, {{0, 0, nan}, {1, 1, 1.0}}}, {1.0, 1.0}},
        {"infinite_value", {"", 2, {{0, 0, 2.0}, {0, 1, inf}, {1, 1, 1.0}}}, {1.0, 1.0}},
        {"nan_rhs", {"", 2, {{0, 0, 2.0}, {1, 1, 1.0}}}, {nan, 1.0}},
        {"infinite_rhs", {"", 2, {{0, 0, 2.0}, {1, 1, 1.0}}}, {1.0, -inf}},
    };
    for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.name);
        std::optional<S> system = build<S>(bad.matrix);
        if (!system.has_value()) {
            continue; // refusing in create is as good as refusing in the solve
        }
        EXPECT_FALSE(
            system->factor_and_solve_values(values_of(bad.matrix.triplets), bad.rhs).has_value());
    }

    // Usable after a failure: the same positions with good values solve correctly.
    const Case good = good_cases()[2];
    std::optional<S> system = build<S>(good);
    ASSERT_TRUE(system.has_value());
    std::vector<double> zeros(good.triplets.size(), 0.0);
    const std::vector<double> b = rhs_for(good.n, 9);
    EXPECT_FALSE(system->factor_and_solve_values(zeros, b).has_value());
    const std::optional<std::vector<double>> x =
        system->factor_and_solve_values(values_of(good.triplets), b);
    ASSERT_TRUE(x.has_value());
    EXPECT_LT(max_rel_diff(*x, dense_solve(good.n, good.triplets, b)), 1e-12);
}

// Length contracts are internal faults, not absent results.
TYPED_TEST_P(LinearSolverConformance, LengthContractsAreInternalFaults) {
    using S = TypeParam;
    const Case c = good_cases()[2];
    std::optional<S> system = build<S>(c);
    ASSERT_TRUE(system.has_value());
    std::vector<double> values = values_of(c.triplets);
    const std::vector<double> b = rhs_for(c.n, 1);
    std::vector<double> short_values(values.begin(), values.end() - 1);
    std::vector<double> long_values = values;
    long_values.push_back(1.0);
    const std::vector<double> short_rhs(b.begin(), b.end() - 1);
    EXPECT_THROW((void)system->factor_and_solve_values(short_values, b), fluxweave::InternalFault);
    if constexpr (ContractTraits<S>::extra_values_ignored) {
        const std::optional<std::vector<double>> x = system->factor_and_solve_values(values, b);
        ASSERT_TRUE(x.has_value());
        EXPECT_EQ(system->factor_and_solve_values(long_values, b), x);
    } else {
        EXPECT_THROW((void)system->factor_and_solve_values(long_values, b),
                     fluxweave::InternalFault);
    }
    EXPECT_THROW((void)system->factor_and_solve_values(values, short_rhs),
                 fluxweave::InternalFault);
}

// Order 0: a present system whose solution is the empty list.
TYPED_TEST_P(LinearSolverConformance, EmptySystem) {
    using S = TypeParam;
    std::optional<S> system = S::create(0, {});
    ASSERT_TRUE(system.has_value());
    const std::optional<std::vector<double>> x = system->factor_and_solve_values({}, {});
    ASSERT_TRUE(x.has_value());
    EXPECT_TRUE(x->empty());
}

REGISTER_TYPED_TEST_SUITE_P(LinearSolverConformance, MatchesDenseReference,
                            ReadsOnlyTheFirstNRightHandSideEntries, IntoFormMatchesOptionalForm,
                            RefactorEqualsFreshFactor, RefusesIndicesNotBelowN,
                            SingularAndNonFiniteGiveAbsent, LengthContractsAreInternalFaults,
                            EmptySystem);

} // namespace conformance
