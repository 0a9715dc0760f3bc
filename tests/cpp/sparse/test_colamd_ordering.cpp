#include "fluxweave/sparse/colamd_ordering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>

#include "../support/grid.hpp"

namespace {

using fluxweave::InternalFault;
using fluxweave::sparse::colamd_knobs;
using fluxweave::sparse::colamd_order;
using fluxweave::sparse::ColamdOrdering;
namespace colamd = Eigen::internal::Colamd;

// Whether a column of `count` entries is dense in an order-n pattern of nnz entries with nodes of
// s rows and columns each, decided in integers alone: the node it stands for (ceil(count / s)
// entries per node, among n / s nodes) is above half the node order, or above 16, 0.5 sqrt(n / s)
// (exactly when 4 count^2 > n / s) and 10 times the node pattern's mean (nnz / s^2 entries over
// n / s node columns) all three.
bool dense_node_column(std::int64_t count, std::int64_t n, std::int64_t nnz, std::int64_t s) {
    const std::int64_t node_count = (count + s - 1) / s;
    const std::int64_t nodes = n / s;
    return 2 * node_count > nodes || (node_count > 16 && 4 * node_count * node_count > nodes &&
                                      node_count * s * n > 10 * nnz);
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
// product would move the count), each with patterns whose mean ranges from one entry per column
// (the square root decides) through a meshed grid's (the mean decides) to a full one (half the
// order decides), and with patterns whose mean lands 10 times on and just off an integer; rows as
// the library reads them.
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
            const std::int64_t per_node = s * s;
            for (const std::int64_t nnz :
                 {n, 3 * n, 21 * n, n * std::min<std::int64_t>(n, 64), 21 * n + n / 7,
                  (37 * s * n + 9) / 10, (37 * s * n) / 10 + 1, per_node * (n / s) * 5}) {
                const std::int64_t entries = std::min(nnz, max);
                double knobs[colamd::NKnobs];
                colamd_knobs(static_cast<int>(n), static_cast<int>(n), static_cast<int>(entries),
                             static_cast<int>(s), knobs);
                const std::int64_t col = library_count(knobs[colamd::DenseCol], n);
                ASSERT_FALSE(dense_node_column(col, n, entries, s)) << "nnz = " << entries;
                ASSERT_TRUE(col == n || dense_node_column(col + 1, n, entries, s))
                    << "nnz = " << entries;
                const std::int64_t row = library_count(knobs[colamd::DenseRow], n);
                ASSERT_FALSE(dense_row(row, n));
                ASSERT_TRUE(row == n || dense_row(row + 1, n));
            }
        }
    }
}

// Through the library itself: an n x n pattern whose ordinary columns each hold `width`
// consecutive rows from the diagonal down (fewer near the bottom: column c holds rows c ..
// min(c + width, n - 1) - 1), with one column and one (other) row of `count` entries; the
// library reports how many rows and columns it set aside. Column 0 holds rows 0 .. count - 1,
// row n - 1 columns n - count .. n - 1; entries (0, 1) and (n - 2, n - 1) keep row 0 and column
// n - 1 from emptying when the dense ones go (the library counts emptied rows and columns with
// the dense ones). That is nnz = 2 count + 2 + width (n - 2) - width (width - 1) / 2 entries.
struct DenseCase {
    int n;
    int width;
    int count;
    bool dense_col; // worked out by hand in the table's comment
    bool dense_row;
};

class ColamdDenseCount : public ::testing::TestWithParam<DenseCase> {};

TEST_P(ColamdDenseCount, LibrarySetsAsideExactlyTheDenseColumnAndRow) {
    const auto [n, width, count, dense_col, dense_row_expected] = GetParam();
    std::vector<int> col_start = {0};
    std::vector<int> rows;
    for (int c = 0; c < n; ++c) {
        if (c == 0) {
            for (int r = 0; r < count; ++r) {
                rows.push_back(r);
            }
        } else {
            for (int r = c; r < std::min(c + width, n - 1); ++r) {
                rows.push_back(r);
            }
            if (c == n - 1) {
                rows.push_back(c);
            }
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
    const int nnz = col_start.back();
    ASSERT_EQ(nnz, 2 * count + 2 + width * (n - 2) - width * (width - 1) / 2);
    const int alen = colamd::recommended<int>(nnz, n, n);
    rows.resize(static_cast<std::size_t>(alen));
    double knobs[colamd::NKnobs];
    int stats[colamd::NStats];
    colamd_knobs(n, n, nnz, 1, knobs);
    ASSERT_TRUE(
        colamd::compute_ordering<int>(n, n, alen, rows.data(), col_start.data(), knobs, stats));
    EXPECT_EQ(stats[colamd::DenseCol], dense_col ? 1 : 0);
    EXPECT_EQ(stats[colamd::DenseRow], dense_row_expected ? 1 : 0);
}

// Around each kind of limit, with width 1 (nnz = n + 2 count) unless stated:
//  - half the order, n = 20: above 10 (16 and the mean term, 10 (20 + 2 count) / 20 >= 20, are
//    both larger); the dense row as well;
//  - the mean term, n = 40: 10 (40 + 2 count) / 40 is 19 at count 18, 20 at count 20: columns
//    up to 20 stay, and 21 passes half the order (the centre of a small star);
//  - the floor of 16, n = 100: 0.5 sqrt(100) = 5 and 10 (100 + 34) / 100 = 13.4 are below it;
//  - 0.5 sqrt(n), n = 1200: floor(34 / 2) = 17 (the mean term is 10); at and just below a square
//    (10,000: 50; 9,999: 49);
//  - a meshed grid's mean, n = 1200, width 21: nnz = 2 count + 24,950, and 10 nnz / 1200 is
//    211.43 at count 211 and 211.45 at count 212: 211 stays, 212 goes. The ordinary columns of
//    21 entries, above 0.5 sqrt(1200), all stay.
INSTANTIATE_TEST_SUITE_P(
    ColamdKnobs, ColamdDenseCount,
    ::testing::Values(DenseCase{20, 1, 10, false, false}, DenseCase{20, 1, 11, true, true},
                      DenseCase{40, 1, 18, false, false}, DenseCase{40, 1, 20, false, false},
                      DenseCase{40, 1, 21, true, true}, DenseCase{100, 1, 16, false, false},
                      DenseCase{100, 1, 17, true, false}, DenseCase{1200, 1, 17, false, false},
                      DenseCase{1200, 1, 18, true, false}, DenseCase{10000, 1, 50, false, false},
                      DenseCase{10000, 1, 51, true, false}, DenseCase{9999, 1, 49, false, false},
                      DenseCase{9999, 1, 50, true, false}, DenseCase{1200, 21, 211, false, false},
                      DenseCase{1200, 21, 212, true, false}),
    [](const auto& info) {
        return "n" + std::to_string(info.param.n) + "_width" + std::to_string(info.param.width) +
               "_count" + std::to_string(info.param.count);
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

// The entries of L when the structurally symmetric n x n pattern (col_start, row_index; every
// diagonal entry present) is eliminated symmetrically in `order` (order[k]: the column eliminated
// at step k): each step joins the eliminated column's remaining neighbours to one another, and L
// holds the diagonal and those neighbours. Brute force on bit rows, for small patterns.
std::uint64_t symmetric_fill(int n, const std::vector<int>& col_start,
                             const std::vector<int>& row_index, const std::vector<int>& order) {
    const std::size_t words = (static_cast<std::size_t>(n) + 63) / 64;
    std::vector<std::vector<std::uint64_t>> adj(static_cast<std::size_t>(n),
                                                std::vector<std::uint64_t>(words, 0));
    for (int c = 0; c < n; ++c) {
        for (int k = col_start[static_cast<std::size_t>(c)];
             k < col_start[static_cast<std::size_t>(c) + 1]; ++k) {
            const auto r = static_cast<std::size_t>(row_index[static_cast<std::size_t>(k)]);
            adj[static_cast<std::size_t>(c)][r / 64] |= std::uint64_t{1} << (r % 64);
        }
    }
    std::vector<std::uint64_t> done(words, 0);
    std::uint64_t entries = 0;
    for (const int c : order) {
        const auto cu = static_cast<std::size_t>(c);
        done[cu / 64] |= std::uint64_t{1} << (cu % 64);
        std::vector<std::uint64_t> rest(words);
        std::vector<std::size_t> neighbours;
        for (std::size_t w = 0; w < words; ++w) {
            rest[w] = adj[cu][w] & ~done[w];
            for (std::uint64_t bits = rest[w]; bits != 0; bits &= bits - 1) {
                neighbours.push_back(64 * w + static_cast<std::size_t>(__builtin_ctzll(bits)));
            }
        }
        entries += 1 + neighbours.size();
        for (const std::size_t j : neighbours) {
            for (std::size_t w = 0; w < words; ++w) {
                adj[j][w] |= rest[w];
            }
        }
    }
    return entries;
}

// A meshed grid of 256 buses, most of 20 branches (testgrid's mesh, 16 x 16, radius 2.6),
// numbered in a shuffled order: its columns of 21 entries per node are typical of the pattern,
// so the order must keep them and fill no more than the library's COLAMD with its default knobs,
// which sets no column of it aside (none has half the order). Setting the typical column aside
// leaves most of the mesh to be eliminated in its shuffled numbering: several times the fill.
// Per node of one row and column (the Y-bus) and of two (the Jacobian's 2 x 2 blocks).
class ColamdMesh : public ::testing::TestWithParam<int> {};

TEST_P(ColamdMesh, TypicalColumnsStayInTheOrdering) {
    const int s = GetParam();
    const std::uint64_t buses = testgrid::mesh_bus_count(16);
    std::vector<std::vector<int>> node_rows(buses);
    for (std::uint64_t i = 0; i < buses; ++i) {
        node_rows[i].push_back(static_cast<int>(i));
    }
    for (const testgrid::Line& l : testgrid::mesh_lines(16, 2.6)) {
        node_rows[l.from].push_back(static_cast<int>(l.to));
        node_rows[l.to].push_back(static_cast<int>(l.from));
    }
    const int n = s * static_cast<int>(buses);
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> a(n, n);
    std::vector<Eigen::Triplet<double, int>> ts;
    for (std::uint64_t j = 0; j < buses; ++j) {
        for (const int i : node_rows[j]) {
            for (int p = 0; p < s; ++p) {
                for (int q = 0; q < s; ++q) {
                    ts.emplace_back(s * i + p, s * static_cast<int>(j) + q, 1.0);
                }
            }
        }
    }
    a.setFromTriplets(ts.begin(), ts.end());
    a.makeCompressed();
    const std::vector<int> col_start(a.outerIndexPtr(), a.outerIndexPtr() + n + 1);
    const std::vector<int> row_index(a.innerIndexPtr(), a.innerIndexPtr() + a.nonZeros());

    const std::vector<int> ours = colamd_order(n, n, col_start, row_index, s);
    Eigen::COLAMDOrdering<int>::PermutationType perm;
    Eigen::COLAMDOrdering<int>()(a, perm);
    std::vector<int> plain(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
        plain[static_cast<std::size_t>(perm.indices()(c))] = c;
    }
    const std::uint64_t fill = symmetric_fill(n, col_start, row_index, ours);
    const std::uint64_t yardstick = symmetric_fill(n, col_start, row_index, plain);
    EXPECT_LE(10 * fill, 11 * yardstick) << "fill " << fill << ", plain COLAMD " << yardstick;
}

INSTANTIATE_TEST_SUITE_P(ColamdOrder, ColamdMesh, ::testing::Values(1, 2),
                         [](const auto& info) { return "node_size" + std::to_string(info.param); });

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
