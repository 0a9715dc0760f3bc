#include "fluxweave/sparse/real_sparse_system.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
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

// The triplets of a Jacobian's pattern, two unknowns per bus of `buses` joined by `lines`, with
// diagonally dominant values so that the pivots stay on the diagonal.
std::vector<RealTriplet> jacobian_of(std::uint64_t buses,
                                     const std::vector<testgrid::Line>& lines) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::vector<double> degree(buses, 1.0);
    for (const testgrid::Line& l : lines) {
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
    return ts;
}

// The same Jacobian as the library's compressed matrix, for orderings and factorisations made
// outside the system.
RealSparseSystem::Matrix jacobian_matrix(std::uint64_t buses,
                                         const std::vector<testgrid::Line>& lines) {
    const auto n = static_cast<int>(2 * buses);
    std::vector<Eigen::Triplet<double, int>> es;
    for (const RealTriplet& t : jacobian_of(buses, lines)) {
        es.emplace_back(static_cast<int>(t.row), static_cast<int>(t.col), t.value);
    }
    RealSparseSystem::Matrix j(n, n);
    j.setFromTriplets(es.begin(), es.end());
    j.makeCompressed();
    return j;
}

// The entries of L after the system factors the Jacobian of `buses` joined by `lines`.
std::uint64_t scalar_fill(std::uint64_t buses, const std::vector<testgrid::Line>& lines) {
    const std::vector<RealTriplet> ts = jacobian_of(buses, lines);
    const std::uint64_t n = 2 * buses;
    std::optional<RealSparseSystem> s = RealSparseSystem::create(n, ts);
    EXPECT_TRUE(s.has_value());
    if (!s || !s->factor_and_solve_values(conformance::values_of(ts), std::vector<double>(n, 1.0))
                   .has_value()) {
        ADD_FAILURE() << "the Jacobian does not factor";
        return 0;
    }
    return s->lower_entries();
}

// A node of many branches costs the factors about one row and one column, not a dense block of
// its neighbours: the order sets it aside. The Jacobian is that of testgrid's hub network (150
// feeders of 5 buses, a hub of 267 branches).
TEST(RealSparseSystem, HubOfManyBranchesDoesNotFill) {
    const std::uint64_t buses = testgrid::hub_bus_count(150, 5);
    EXPECT_LE(scalar_fill(buses, testgrid::hub_lines(150, 5)), 6 * 2 * buses);
}

// Where no bus stands out, the order fills no more than the library's COLAMD with its default
// knobs on the same matrix (it sets aside only columns of more than half the order, none here),
// with 10 % to spare. The grid is a mesh of 256 buses, most of 20 branches (testgrid's mesh,
// 16 x 16, radius 2.6), numbered in a shuffled order. Setting its typical columns aside leaves
// most of the mesh to be eliminated in that order: several times the fill.
TEST(RealSparseSystem, MeshOfManyBranchBusesFillsAsPlainColamd) {
    const std::uint64_t buses = testgrid::mesh_bus_count(16);
    const std::vector<testgrid::Line> lines = testgrid::mesh_lines(16, 2.6);
    const std::uint64_t fill = scalar_fill(buses, lines);

    const RealSparseSystem::Matrix j = jacobian_matrix(buses, lines);
    Eigen::SparseLU<RealSparseSystem::Matrix, Eigen::COLAMDOrdering<int>> plain;
    plain.compute(j);
    ASSERT_EQ(plain.info(), Eigen::Success);
    const auto yardstick = static_cast<std::uint64_t>(plain.nnzL());
    EXPECT_LE(10 * fill, 11 * yardstick) << "fill " << fill << ", plain COLAMD " << yardstick;
}

// The Jacobian's ordering judges hubs per bus, as the orderings of the Y-bus do. The grid is
// radial, 9,200 buses, 200 of them of 45 branches (testgrid's backbone, 200 hubs of 44 leaves):
// their Jacobian columns of 92 entries, 46 per bus, are within 0.5 sqrt(9,200) = 47.96 per bus
// (though above 10 times the mean, 3 entries per bus), so they take part in the ordering.
// Judged per unknown they would be hubs (92 above 0.5 sqrt(18,400) = 67.8 and above 10 times
// the mean, 59.99) and come last, after the other 18,000 columns.
TEST(RealSparseSystem, BusOfAFewDozenBranchesIsNoHubPerBus) {
    const std::uint64_t hubs = 200;
    const std::uint64_t buses = testgrid::backbone_bus_count(hubs, 44);
    const auto n = static_cast<int>(2 * buses);
    const RealSparseSystem::Matrix j = jacobian_matrix(buses, testgrid::backbone_lines(hubs, 44));
    RealSparseSystem::Lu lu;
    lu.analyzePattern(j);
    // How many of the hubs' 400 columns (buses hubs .. 2 hubs - 1) come in the last 400 steps.
    int last = 0;
    for (std::uint64_t h = hubs; h < 2 * hubs; ++h) {
        for (std::uint64_t u = 0; u < 2; ++u) {
            last += lu.colsPermutation().indices()(static_cast<int>(2 * h + u)) >=
                            n - static_cast<int>(2 * hubs)
                        ? 1
                        : 0;
        }
    }
    // Set aside, all 400 would; taking part, COLAMD places a few of them late on its own.
    EXPECT_LT(last, static_cast<int>(hubs));
}

} // namespace
