#include "fluxweave/sparse/colamd_ordering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <Eigen/SparseCore>

namespace {

using fluxweave::InternalFault;
using fluxweave::sparse::colamd_knobs;
using fluxweave::sparse::colamd_order;
using fluxweave::sparse::ColamdOrdering;
namespace colamd = Eigen::internal::Colamd;

// Whether a column of `count` entries is dense in an order-n pattern, decided in integers alone:
// above half the order, or above both 16 and 0.5 sqrt(n) (count > 0.5 sqrt(n) exactly when
// 4 count^2 > n).
bool dense_column(std::int64_t count, std::int64_t n) {
    return 2 * count > n || (count > 16 && 4 * count * count > n);
}

// With nodes of s rows and columns each: whether the node a column of `count` entries stands for
// (ceil(count / s) entries per node) is dense among n / s nodes.
bool dense_node_column(std::int64_t count, std::int64_t n, std::int64_t s) {
    return dense_column((count + s - 1) / s, n / s);
}

// Rows keep the library's reading: dense above half the order.
bool dense_row(std::int64_t count, std::int64_t n) {
    return 2 * count > n;
}

// The entry count the library makes of a knob: int(knob * n), clamped to [0, n].
std::int64_t library_count(double knob, std::int64_t n) {
    return std::clamp<std::int64_t>(static_cast<int>(knob * static_cast<double>(n)), 0, n);
}

// The knobs give the library exactly the largest column count that is not dense, for nodes of
// one and of two rows and columns, for every order up to 2^18 and for the orders around node
// counts that are squares up to the library's index limit (where rounding the root or the
// product would move the count); rows as the library reads them.
TEST(ColamdKnobs, LibraryCountIsTheLargestCountThatIsNotDense) {
    const std::int64_t max = std::numeric_limits<int>::max();
    for (const std::int64_t s : {1, 2}) {
        std::vector<std::int64_t> orders;
        for (std::int64_t n = 1; n <= (1 << 18); ++n) {
            orders.push_back(n);
        }
        for (std::int64_t r = 512; s * (r * r + 1) + 1 <= max; r += 1 + r / 64) {
            for (const std::int64_t m : {r * r - 1, r * r, r * r + 1}) {
                orders.push_back(s * m);
                orders.push_back(s * m + s - 1);
            }
        }
        orders.push_back(max);
        for (const std::int64_t n : orders) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", node size " + std::to_string(s));
            double knobs[colamd::NKnobs];
            colamd_knobs(static_cast<int>(n), static_cast<int>(n), static_cast<int>(s), knobs);
            const std::int64_t col = library_count(knobs[colamd::DenseCol], n);
            ASSERT_FALSE(dense_node_column(col, n, s));
            ASSERT_TRUE(col == n || dense_node_column(col + 1, n, s));
            const std::int64_t row = library_count(knobs[colamd::DenseRow], n);
            ASSERT_FALSE(dense_row(row, n));
            ASSERT_TRUE(row == n || dense_row(row + 1, n));
        }
    }
}

// Through the library itself: an n x n diagonal with one column and one (other) row of `count`
// entries; the library reports how many rows and columns it set aside. Entries (0, 1) and
// (n - 2, n - 1) keep row 0 and column n - 1 from emptying when the dense ones go (the library
// counts emptied rows and columns with the dense ones).
struct DenseCase {
    int n;
    int count;
};

class ColamdDenseCount : public ::testing::TestWithParam<DenseCase> {};

TEST_P(ColamdDenseCount, LibrarySetsAsideExactlyTheDenseColumnAndRow) {
    const auto [n, count] = GetParam();
    std::vector<int> col_start = {0};
    std::vector<int> rows;
    for (int c = 0; c < n; ++c) {
        if (c == 0) {
            for (int r = 0; r < count; ++r) {
                rows.push_back(r);
            }
        } else {
            rows.push_back(c);
        }
        if (c == 1) {
            rows.push_back(0);
        }
        if (c == n - 1) {
            rows.push_back(n - 2);
        }
        if (c >= n - count) {
            rows.push_back(n - 1); // row n - 1 holds columns n - count .. n - 1
        }
        std::sort(rows.begin() + col_start.back(), rows.end());
        rows.erase(std::unique(rows.begin() + col_start.back(), rows.end()), rows.end());
        col_start.push_back(static_cast<int>(rows.size()));
    }
    const int alen = colamd::recommended<int>(static_cast<int>(rows.size()), n, n);
    rows.resize(static_cast<std::size_t>(alen));
    double knobs[colamd::NKnobs];
    int stats[colamd::NStats];
    colamd_knobs(n, n, 1, knobs);
    ASSERT_TRUE(
        colamd::compute_ordering<int>(n, n, alen, rows.data(), col_start.data(), knobs, stats));
    EXPECT_EQ(stats[colamd::DenseCol], dense_column(count, n) ? 1 : 0);
    EXPECT_EQ(stats[colamd::DenseRow], dense_row(count, n) ? 1 : 0);
}

// Around each kind of limit: half the order (n < 32), the floor of 16, 0.5 sqrt(n) at and just
// below a square (10,000: 50; 9,999: 49).
INSTANTIATE_TEST_SUITE_P(
    ColamdKnobs, ColamdDenseCount,
    ::testing::Values(DenseCase{20, 10}, DenseCase{20, 11}, DenseCase{40, 16}, DenseCase{40, 17},
                      DenseCase{1200, 16}, DenseCase{1200, 17}, DenseCase{10000, 50},
                      DenseCase{10000, 51}, DenseCase{9999, 49}, DenseCase{9999, 50}),
    [](const auto& info) {
        return "n" + std::to_string(info.param.n) + "_count" + std::to_string(info.param.count);
    });

// A star: column 0 joined to every other column (symmetric, with the diagonal). Its centre,
// beyond the thresholds, is set aside and placed last; the library's LU sees the same order
// through the functor, as a permutation from column to step.
TEST(ColamdOrder, StarCentreComesLastAndTheFunctorAgrees) {
    const int n = 200;
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> a(n, n);
    std::vector<Eigen::Triplet<double, int>> ts;
    for (int i = 0; i < n; ++i) {
        ts.emplace_back(i, i, 1.0);
        if (i > 0) {
            ts.emplace_back(0, i, 1.0);
            ts.emplace_back(i, 0, 1.0);
        }
    }
    a.setFromTriplets(ts.begin(), ts.end());
    a.makeCompressed();
    const std::vector<int> order =
        colamd_order(n, n, {a.outerIndexPtr(), static_cast<std::size_t>(n) + 1},
                     {a.innerIndexPtr(), static_cast<std::size_t>(a.nonZeros())});
    ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(order.back(), 0);
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(sorted, identity);

    ColamdOrdering<int>::PermutationType perm;
    ColamdOrdering<int>()(a, perm);
    ASSERT_EQ(perm.size(), n);
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(perm.indices()(order[static_cast<std::size_t>(k)]), k);
    }
}

// A pattern the library cannot order (a row index not below the row count, offsets that do not
// start at 0 or do not fit the row list) is a broken invariant of the caller.
TEST(ColamdOrder, InvalidPatternIsAnInternalFault) {
    const std::vector<int> rows = {0, 1, 5};
    EXPECT_THROW((void)colamd_order(2, 2, std::vector<int>{0, 2, 3}, rows), InternalFault);
    EXPECT_THROW((void)colamd_order(2, 2, std::vector<int>{1, 2, 3}, rows), InternalFault);
    EXPECT_THROW((void)colamd_order(2, 2, std::vector<int>{0, 2, 4}, rows), InternalFault);
    EXPECT_THROW((void)colamd_order(2, 2, std::vector<int>{0, 2}, rows), InternalFault);
}

} // namespace
