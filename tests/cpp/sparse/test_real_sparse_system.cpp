#include "fluxweave/sparse/real_sparse_system.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "../support/grid.hpp"
#include "linear_solver_conformance.hpp"

namespace conformance {
INSTANTIATE_TYPED_TEST_SUITE_P(Scalar, LinearSolverConformance,
                               fluxweave::sparse::RealSparseSystem);
} // namespace conformance

namespace {

using fluxweave::sparse::RealSparseSystem;
using fluxweave::sparse::RealTriplet;
using fluxweave::sparse::ValueOrderEntry;

std::vector<int> col_ptr_of(const RealSparseSystem& s) {
    const auto& m = s.pattern();
    return {m.outerIndexPtr(), m.outerIndexPtr() + m.cols() + 1};
}

std::vector<int> rows_of(const RealSparseSystem& s) {
    const auto& m = s.pattern();
    return {m.innerIndexPtr(), m.innerIndexPtr() + m.nonZeros()};
}

// Repeated positions become one slot; the value order lists triplet positions by column, then
// row, then position, flagging each repeat of the entry before it.
TEST(RealSparseSystem, PatternAndValueOrder) {
    const std::vector<RealTriplet> ts = {{1, 0, 9.0}, {0, 0, 9.0}, {1, 0, 9.0},
                                         {0, 1, 9.0}, {1, 0, 9.0}, {2, 2, 9.0}};
    std::optional<RealSparseSystem> s = RealSparseSystem::create(3, ts);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(col_ptr_of(*s), (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(rows_of(*s), (std::vector<int>{0, 1, 0, 2}));
    const auto& vo = s->value_order();
    EXPECT_EQ(vo.total, 6u);
    EXPECT_EQ(vo.unique, 4u);
    std::vector<std::pair<std::uint64_t, bool>> got;
    for (const ValueOrderEntry& e : vo.entries) {
        got.emplace_back(e.position, e.repeat);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, bool>>{
                       {1, false}, {0, false}, {2, true}, {4, true}, {3, false}, {5, false}}));

    // The repeated (1, 0) entries are added: J = [[1, 4], [2 + 3 + 5, 0], [0, 0, 2]].
    const std::vector<double> values = {2.0, 1.0, 3.0, 4.0, 5.0, 2.0};
    const std::optional<std::vector<double>> x =
        s->factor_and_solve_values(values, std::vector<double>{9.0, 20.0, 6.0});
    ASSERT_TRUE(x.has_value());
    EXPECT_DOUBLE_EQ((*x)[0], 2.0);
    EXPECT_DOUBLE_EQ((*x)[1], 1.75);
    EXPECT_DOUBLE_EQ((*x)[2], 3.0);
}

// Only positions count in create: systems built from other values give bit-identical results,
// and a call's result depends on nothing but its values and right-hand side.
TEST(RealSparseSystem, ResultsDependOnlyOnPositionsValuesAndRhs) {
    const conformance::Case c = conformance::good_cases()[5];
    std::vector<RealTriplet> other = c.triplets;
    for (RealTriplet& t : other) {
        t.value = 0.0;
    }
    std::optional<RealSparseSystem> a = RealSparseSystem::create(c.n, c.triplets);
    std::optional<RealSparseSystem> b = RealSparseSystem::create(c.n, other);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    const std::vector<double> values = conformance::values_of(c.triplets);
    const std::vector<double> rhs = conformance::rhs_for(c.n, 21);
    const std::vector<double> first = *a->factor_and_solve_values(values, rhs);

    std::vector<double> shuffled = values;
    for (std::size_t k = 0; k < shuffled.size(); k += 2) {
        shuffled[k] = -3.0 * shuffled[k];
    }
    (void)b->factor_and_solve_values(shuffled, rhs);
    (void)b->factor_and_solve_values(std::vector<double>(values.size(), 0.0), rhs);
    EXPECT_EQ(*b->factor_and_solve_values(values, rhs), first);
    EXPECT_EQ(*a->factor_and_solve_values(values, rhs), first);
    EXPECT_EQ(a->factorizations(), 2u);
}

// A node of many branches costs the factors about one row and one column, not a dense block of
// its neighbours: the order sets it aside. The pattern is a Jacobian's, two unknowns per bus of
// testgrid's hub network (150 feeders of 5 buses, a hub of 267 branches), with diagonally
// dominant values so that the pivots stay on the diagonal.
TEST(RealSparseSystem, HubOfManyBranchesDoesNotFill) {
    const std::uint64_t buses = testgrid::hub_bus_count(150, 5);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::vector<double> degree(buses, 1.0);
    for (const testgrid::Line& l : testgrid::hub_lines(150, 5)) {
        pairs.emplace_back(l.from, l.to);
        pairs.emplace_back(l.to, l.from);
        degree[l.from] += 1.0;
        degree[l.to] += 1.0;
    }
    std::vector<RealTriplet> ts;
    for (std::uint64_t i = 0; i < buses; ++i) {
        ts.push_back({2 * i, 2 * i, 8.0 * degree[i]});
        ts.push_back({2 * i + 1, 2 * i + 1, 8.0 * degree[i]});
        ts.push_back({2 * i, 2 * i + 1, 1.0});
        ts.push_back({2 * i + 1, 2 * i, -1.0});
    }
    for (const auto& [i, j] : pairs) {
        for (std::uint64_t a = 0; a < 2; ++a) {
            for (std::uint64_t b = 0; b < 2; ++b) {
                ts.push_back({2 * i + a, 2 * j + b, a == b ? -1.0 : 0.5});
            }
        }
    }
    const std::uint64_t n = 2 * buses;
    std::optional<RealSparseSystem> s = RealSparseSystem::create(n, ts);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->factor_and_solve_values(conformance::values_of(ts), std::vector<double>(n, 1.0))
                    .has_value());
    EXPECT_LE(s->lower_entries(), 6 * n);
}

} // namespace
