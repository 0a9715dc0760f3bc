#include "fluxweave/sparse/real_sparse_system.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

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

} // namespace
