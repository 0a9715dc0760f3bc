#include "fluxweave/klu_native/amd/amd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/amd/aat.hpp"
#include "fluxweave/klu_native/amd/core.hpp"
#include "fluxweave/klu_native/amd/postorder.hpp"

#include "amd_reference.hpp"
#include "cholesky_count.hpp"

namespace {

using fluxweave::InternalFault;
using fluxweave::klu_native::amd::amd_2;
using fluxweave::klu_native::amd::amd_order;
using fluxweave::klu_native::amd::build_symmetric_lists;
using fluxweave::klu_native::amd::postorder;
using fluxweave::klu_native::amd::SymmetricLists;
using fluxweave::klu_native::amd::detail::amd_2_tuned;
using fluxweave::klu_native::amd::detail::default_flag_limit;

using Order = std::vector<std::uint64_t>;
using Edge = std::pair<std::uint64_t, std::uint64_t>;

// Compressed-column pattern in the signed form amd_order reads.
struct Csc {
    std::uint64_t n = 0;
    std::vector<std::int64_t> col_ptr{0};
    std::vector<std::int64_t> row_idx;
};

Csc from_columns(const std::vector<std::vector<std::int64_t>>& cols) {
    Csc c;
    c.n = cols.size();
    for (const auto& col : cols) {
        c.row_idx.insert(c.row_idx.end(), col.begin(), col.end());
        c.col_ptr.push_back(static_cast<std::int64_t>(c.row_idx.size()));
    }
    return c;
}

enum class Triangle { Full, Upper, Lower };

// The symmetric pattern of the undirected edges, each column sorted, with or without the
// diagonal, stored as its full, upper or lower triangle.
Csc symmetric(std::uint64_t n, const std::vector<Edge>& edges, Triangle t, bool diagonal) {
    std::vector<std::set<std::int64_t>> cols(n);
    const auto add = [&](std::uint64_t r, std::uint64_t c) {
        if (t == Triangle::Full || (t == Triangle::Upper) == (r <= c)) {
            cols[c].insert(static_cast<std::int64_t>(r));
        }
    };
    for (const auto& [a, b] : edges) {
        add(a, b);
        add(b, a);
    }
    if (diagonal) {
        for (std::uint64_t i = 0; i < n; ++i) {
            cols[i].insert(static_cast<std::int64_t>(i));
        }
    }
    std::vector<std::vector<std::int64_t>> sorted(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        sorted[j].assign(cols[j].begin(), cols[j].end());
    }
    return from_columns(sorted);
}

std::optional<Order> order_of(const Csc& c) {
    return amd_order(c.n, c.col_ptr, c.row_idx);
}

bool is_permutation(const Order& p, std::uint64_t n) {
    if (p.size() != n) {
        return false;
    }
    std::vector<bool> seen(n, false);
    for (const std::uint64_t v : p) {
        if (v >= n || seen[v]) {
            return false;
        }
        seen[v] = true;
    }
    return true;
}

Order iota_order(std::uint64_t from, std::uint64_t to) {
    Order o(to - from);
    std::iota(o.begin(), o.end(), from);
    return o;
}

std::vector<Edge> path_edges(std::uint64_t n) {
    std::vector<Edge> e;
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        e.emplace_back(i, i + 1);
    }
    return e;
}

std::vector<Edge> hub_edges(std::uint64_t n, std::uint64_t hub) {
    std::vector<Edge> e;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i != hub) {
            e.emplace_back(hub, i);
        }
    }
    return e;
}

// ---------------------------------------------------------------------------------------------
// Worked examples: each pins the orders and tie-breaks; the upper, lower and full triangles,
// with and without the diagonal, give the same permutation.

struct WorkedCase {
    std::string name;
    std::uint64_t n;
    std::vector<Edge> edges;
    Order expected;
};

class AmdWorkedExample : public ::testing::TestWithParam<WorkedCase> {};

TEST_P(AmdWorkedExample, ReproducesTheOrderFromEveryTriangle) {
    const WorkedCase& c = GetParam();
    for (const Triangle t : {Triangle::Full, Triangle::Upper, Triangle::Lower}) {
        for (const bool diagonal : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "triangle " << static_cast<int>(t)
                                              << (diagonal ? " with" : " without") << " diagonal");
            const auto order = order_of(symmetric(c.n, c.edges, t, diagonal));
            ASSERT_TRUE(order.has_value());
            EXPECT_EQ(*order, c.expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Amd, AmdWorkedExample,
    ::testing::Values(
        WorkedCase{"empty", 0, {}, {}}, WorkedCase{"single_node", 1, {}, {0}},
        WorkedCase{"no_off_diagonal_entries_identity", 4, {}, {0, 1, 2, 3}},
        WorkedCase{"arrow_5_hub_last", 5, hub_edges(5, 0), {4, 3, 2, 1, 0}},
        WorkedCase{"tridiagonal_4", 4, path_edges(4), {3, 2, 0, 1}},
        WorkedCase{"tridiagonal_5", 5, path_edges(5), {4, 3, 2, 0, 1}},
        WorkedCase{"four_cycle", 4, {{0, 1}, {1, 3}, {3, 2}, {2, 0}}, {3, 0, 1, 2}},
        WorkedCase{"star_centre_2", 5, hub_edges(5, 2), {4, 3, 1, 0, 2}},
        // Element 3's children 4 and 5 have equal fronts and keep their order; node 0 is
        // mass-eliminated into element 2 and stands just before it.
        WorkedCase{"tree_6", 6, {{0, 2}, {1, 4}, {2, 3}, {2, 5}, {3, 4}}, {1, 4, 5, 3, 0, 2}},
        // The hub's degree 399 exceeds the dense threshold 200: single-node trees first in
        // ascending order, the dense hub last.
        WorkedCase{"dense_arrow_400", 400, hub_edges(400, 0),
                   [] {
                       Order o = iota_order(1, 400);
                       o.push_back(0);
                       return o;
                   }()},
        // At n = 100 the threshold is n itself: the hub of degree 99 is not dense and is
        // eliminated last as the root of all the leaves' elements.
        WorkedCase{"arrow_100_hub_not_dense", 100, hub_edges(100, 0),
                   [] {
                       Order o = iota_order(1, 100);
                       std::reverse(o.begin(), o.end());
                       o.push_back(0);
                       return o;
                   }()}),
    [](const auto& info) { return info.param.name; });

// Two unknowns per bus, coupled to each other and to both unknowns of every neighbouring bus,
// as in a polar Jacobian.
std::vector<Edge> two_unknowns_per_bus(std::uint64_t buses, const std::vector<Edge>& lines) {
    std::vector<Edge> e;
    for (std::uint64_t b = 0; b < buses; ++b) {
        e.emplace_back(2 * b, 2 * b + 1);
    }
    for (const auto& [a, b] : lines) {
        for (const std::uint64_t x : {0, 1}) {
            for (const std::uint64_t y : {0, 1}) {
                e.emplace_back(2 * a + x, 2 * b + y);
            }
        }
    }
    return e;
}

std::vector<Edge> lattice_edges(std::uint64_t side) {
    std::vector<Edge> e;
    for (std::uint64_t r = 0; r < side; ++r) {
        for (std::uint64_t c = 0; c < side; ++c) {
            const std::uint64_t i = r * side + c;
            if (c + 1 < side) {
                e.emplace_back(i, i + 1);
            }
            if (r + 1 < side) {
                e.emplace_back(i, i + side);
            }
        }
    }
    return e;
}

// Orders worked out by a second, separate transcription of the elimination (plain lists of
// lists, written apart from this code and from amd_reference.hpp), on graphs small enough to
// read where supervariables, mass elimination and aggressive absorption all occur.
INSTANTIATE_TEST_SUITE_P(
    SecondReading, AmdWorkedExample,
    ::testing::Values(
        // Ring of five buses with the chord 1-3: each bus's two unknowns merge into one
        // supervariable.
        WorkedCase{"ring_5_two_unknowns_per_bus",
                   10,
                   two_unknowns_per_bus(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {1, 3}}),
                   {8, 9, 0, 1, 3, 4, 5, 6, 7, 2}},
        WorkedCase{"lattice_4x4",
                   16,
                   lattice_edges(4),
                   {0, 4, 1, 3, 7, 15, 12, 13, 9, 14, 10, 2, 5, 8, 11, 6}},
        // Hub 0 joined to the ring 1..7.
        WorkedCase{"wheel_8",
                   8,
                   [] {
                       std::vector<Edge> e = hub_edges(8, 0);
                       for (std::uint64_t i = 1; i < 8; ++i) {
                           e.emplace_back(i, i % 7 + 1);
                       }
                       return e;
                   }(),
                   {7, 6, 5, 4, 0, 1, 2, 3}},
        WorkedCase{"random_14",
                   14,
                   {{0, 3},  {0, 8},  {0, 10}, {1, 2},  {1, 9},   {1, 12}, {2, 9}, {2, 12},
                    {2, 13}, {3, 11}, {3, 12}, {3, 13}, {4, 6},   {4, 11}, {5, 7}, {5, 12},
                    {6, 8},  {6, 12}, {7, 9},  {7, 13}, {10, 11}, {11, 13}},
                   {5, 4, 8, 10, 6, 0, 11, 3, 13, 7, 1, 2, 12, 9}},
        WorkedCase{"random_12",
                   12,
                   {{0, 4},
                    {0, 7},
                    {0, 8},
                    {0, 11},
                    {1, 3},
                    {2, 5},
                    {2, 9},
                    {2, 11},
                    {3, 7},
                    {4, 5},
                    {4, 7},
                    {5, 6},
                    {5, 8},
                    {6, 9},
                    {7, 11}},
                   {1, 3, 9, 6, 2, 8, 5, 0, 7, 11, 4, 10}}),
    [](const auto& info) { return info.param.name; });

// One-sided entries give the lists another order than the full symmetric storage of the same
// graph (node 5's list is 8, 3, 4 instead of 3, 4, 8), and that order decides ties: the two
// storages give different permutations, both worked out by the second transcription.
TEST(AmdListOrder, OneSidedEntriesDecideTies) {
    const Csc one_sided = from_columns({{}, {}, {6, 7}, {5, 6, 8}, {5}, {}, {}, {2}, {5, 7}});
    EXPECT_EQ(order_of(one_sided), (Order{0, 1, 4, 5, 8, 7, 3, 6, 2}));
    const std::vector<Edge> graph{{2, 6}, {2, 7}, {3, 5}, {3, 6}, {3, 8}, {4, 5}, {5, 8}, {7, 8}};
    EXPECT_EQ(order_of(symmetric(9, graph, Triangle::Full, false)),
              (Order{0, 1, 4, 5, 3, 6, 7, 8, 2}));
}

// Dense nodes: a degree above the threshold (200 at n = 400, 316 at n = 1000) takes a node out
// of the elimination and places it last; a degree equal to the threshold does not. The hub at
// the threshold has the larger number, so were it taken as dense it would end the order.
struct DenseCase {
    std::string name;
    std::uint64_t n;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hubs; // (hub, degree)
    Order expected_tail;                                       // the dense nodes, ascending
};

class AmdDense : public ::testing::TestWithParam<DenseCase> {};

TEST_P(AmdDense, PlacesDenseNodesLastInAscendingOrder) {
    const DenseCase& c = GetParam();
    // Each hub h is joined to the degree nodes after the hubs, so the hubs' degrees are exact.
    const std::uint64_t first_leaf = 10;
    std::vector<Edge> edges;
    for (const auto& [hub, degree] : c.hubs) {
        for (std::uint64_t k = 0; k < degree; ++k) {
            edges.emplace_back(hub, first_leaf + k);
        }
    }
    // A path through the leaves keeps them from being trivial.
    for (std::uint64_t i = first_leaf; i + 1 < c.n; ++i) {
        edges.emplace_back(i, i + 1);
    }
    const auto order = order_of(symmetric(c.n, edges, Triangle::Upper, true));
    ASSERT_TRUE(order.has_value());
    ASSERT_TRUE(is_permutation(*order, c.n));
    const Order tail(order->end() - static_cast<std::ptrdiff_t>(c.expected_tail.size()),
                     order->end());
    EXPECT_EQ(tail, c.expected_tail);
    for (const auto& [hub, degree] : c.hubs) {
        const bool dense =
            std::find(c.expected_tail.begin(), c.expected_tail.end(), hub) != c.expected_tail.end();
        const auto pos = std::find(order->begin(), order->end(), hub) - order->begin();
        if (!dense) {
            EXPECT_LT(static_cast<std::uint64_t>(pos), c.n - c.expected_tail.size())
                << "hub " << hub << " of degree " << degree << " is not dense";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Amd, AmdDense,
    ::testing::Values(DenseCase{"n400_degree_201_dense_200_not", 400, {{0, 201}, {1, 200}}, {0}},
                      DenseCase{"n1000_degree_317_dense_316_not", 1000, {{2, 317}, {4, 316}}, {2}},
                      DenseCase{"two_dense_nodes_ascending", 400, {{7, 250}, {3, 300}}, {3, 7}},
                      // For n up to 100 the threshold is n: even a node joined to all others is
                      // eliminated, not set aside.
                      DenseCase{"n100_nothing_dense", 100, {{0, 90}}, {}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Refusals and internal faults.

struct RefusalCase {
    std::string name;
    std::uint64_t n;
    std::vector<std::int64_t> col_ptr;
    std::vector<std::int64_t> row_idx;
};

class AmdRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AmdRefusal, GivesNoPermutation) {
    const RefusalCase& c = GetParam();
    EXPECT_FALSE(amd_order(c.n, c.col_ptr, c.row_idx).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Amd, AmdRefusal,
    ::testing::Values(RefusalCase{"unsorted_rows", 3, {0, 2, 2, 2}, {2, 1}},
                      RefusalCase{"repeated_row", 3, {0, 2, 2, 2}, {1, 1}},
                      RefusalCase{"row_equal_to_n", 3, {0, 1, 1, 1}, {3}},
                      RefusalCase{"negative_row", 3, {0, 1, 1, 1}, {-1}},
                      RefusalCase{"first_pointer_one", 3, {1, 1, 1, 1}, {0}},
                      RefusalCase{"empty_pointer_list", 3, {}, {}},
                      RefusalCase{"negative_last_pointer", 3, {0, 1, 1, -1}, {0}},
                      RefusalCase{"decreasing_pointer", 3, {0, 2, 1, 2}, {0, 1}},
                      // Unsorted rows in a later column, after an acceptable one.
                      RefusalCase{"unsorted_rows_in_last_column", 3, {0, 1, 2, 4}, {0, 1, 2, 0}},
                      // A first pointer that is not 0 is refused before the length check.
                      RefusalCase{"short_pointer_list_not_from_zero", 3, {2}, {}}),
    [](const auto& info) { return info.param.name; });

class AmdFault : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AmdFault, EndsWithInternalFault) {
    const RefusalCase& c = GetParam();
    EXPECT_THROW(amd_order(c.n, c.col_ptr, c.row_idx), InternalFault);
}

INSTANTIATE_TEST_SUITE_P(
    Amd, AmdFault,
    ::testing::Values(RefusalCase{"pointer_list_of_n_entries", 3, {0, 0, 0}, {}},
                      RefusalCase{"pointer_list_of_one_entry", 3, {0}, {}},
                      RefusalCase{"pointer_beyond_row_indices", 3, {0, 1, 3, 3}, {0, 1}},
                      RefusalCase{"last_pointer_beyond_row_indices", 2, {0, 0, 1}, {}}),
    [](const auto& info) { return info.param.name; });

// Malformed input at random: a well-formed pattern (pointers from 0, nondecreasing, within the
// rows; rows in range and strictly increasing per column) gives a permutation, anything else
// gives none, either as a refusal or as an internal fault, and nothing is read out of bounds
// (the sanitizer run checks that).
TEST(Amd, RandomMalformedInputNeverGivesAnOrder) {
    std::mt19937_64 rng(1234);
    int valid = 0;
    for (int t = 0; t < 3000; ++t) {
        const std::uint64_t n = rng() % 7;
        // Pointers: usually from 0, now and then from 1; steps of 0 to 3, now and then 2 less.
        std::vector<std::int64_t> col_ptr(rng() % (n + 3));
        std::int64_t at = rng() % 8 == 0 ? 1 : 0;
        for (auto& ptr : col_ptr) {
            ptr = at;
            at += static_cast<std::int64_t>(rng() % 4) - (rng() % 10 == 0 ? 2 : 0);
        }
        std::vector<std::int64_t> row_idx(rng() % 10);
        for (auto& r : row_idx) {
            r = static_cast<std::int64_t>(rng() % (n + 2)) - (rng() % 12 == 0 ? 1 : 0);
        }
        bool well_formed = col_ptr.size() > n && !col_ptr.empty() && col_ptr[0] == 0;
        for (std::uint64_t j = 0; well_formed && j < n; ++j) {
            well_formed = col_ptr[j] <= col_ptr[j + 1] &&
                          col_ptr[j + 1] <= static_cast<std::int64_t>(row_idx.size());
            for (std::int64_t p = col_ptr[j]; well_formed && p < col_ptr[j + 1]; ++p) {
                const std::int64_t r = row_idx[static_cast<std::size_t>(p)];
                well_formed = r >= 0 && r < static_cast<std::int64_t>(n) &&
                              (p == col_ptr[j] || r > row_idx[static_cast<std::size_t>(p - 1)]);
            }
        }
        if (n == 0) {
            well_formed = true;
        }
        std::optional<Order> order;
        try {
            order = amd_order(n, col_ptr, row_idx);
        } catch (const InternalFault&) {
            order.reset();
        }
        EXPECT_EQ(order.has_value(), well_formed) << "case " << t;
        if (order) {
            EXPECT_TRUE(is_permutation(*order, n)) << "case " << t;
            ++valid;
        }
    }
    EXPECT_GT(valid, 300);
    EXPECT_GT(3000 - valid, 300);
}

TEST(Amd, ZeroOrderNeedsNoPointers) {
    const auto order = amd_order(0, {}, {});
    ASSERT_TRUE(order.has_value());
    EXPECT_TRUE(order->empty());
}

// ---------------------------------------------------------------------------------------------
// Symmetric lists: the appending order of the two passes.

struct ListsCase {
    std::string name;
    std::vector<std::vector<std::int64_t>> columns;
    std::vector<std::vector<std::uint64_t>> expected;
};

class AmdSymmetricLists : public ::testing::TestWithParam<ListsCase> {};

TEST_P(AmdSymmetricLists, AppendInPassOrder) {
    const ListsCase& c = GetParam();
    const Csc csc = from_columns(c.columns);
    const SymmetricLists lists = build_symmetric_lists(csc.n, csc.col_ptr, csc.row_idx);
    ASSERT_EQ(lists.starts.size(), csc.n + 1);
    std::vector<std::vector<std::uint64_t>> got;
    for (std::uint64_t i = 0; i < csc.n; ++i) {
        const auto l = lists.list(i);
        got.emplace_back(l.begin(), l.end());
    }
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Amd, AmdSymmetricLists,
    ::testing::Values(
        // Column 2's walk of column 0 pairs row 1 of column 0 (no mirror entry) before column
        // 2's own row 1: list 0 is [2, 1], not ascending.
        ListsCase{"walk_of_earlier_column", {{1}, {}, {0, 1}}, {{2, 1}, {0, 2}, {0, 1}}},
        // Entries below the diagonal without mirrors are left to the second pass.
        ListsCase{"lower_only_second_pass", {{1, 2}, {2}, {}}, {{1, 2}, {0, 2}, {0, 1}}},
        // A pair stored on both sides is listed once.
        ListsCase{"mirrored_pair_once", {{0, 1}, {0, 1}}, {{1}, {0}}},
        ListsCase{"diagonal_only", {{0}, {1}}, {{}, {}}},
        // Unsymmetric mix: (2,0) and (0,1) (1,2) stored; the walk of column 0 from column 1
        // stops at row 2 above 1, which the second pass pairs.
        ListsCase{"unsymmetric_mix", {{2}, {0}, {1}}, {{1, 2}, {0, 2}, {1, 0}}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Postorder of the assembly tree.

struct PostorderCase {
    std::string name;
    std::vector<std::int64_t> parent;
    std::vector<std::int64_t> size;
    std::vector<std::int64_t> front;
    std::vector<std::int64_t> expected;
};

class AmdPostorder : public ::testing::TestWithParam<PostorderCase> {};

TEST_P(AmdPostorder, PlacesTheLargestChildLast) {
    const PostorderCase& c = GetParam();
    EXPECT_EQ(postorder(c.parent.size(), c.parent, c.size, c.front), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Amd, AmdPostorder,
    ::testing::Values(
        // Root 0 with children 1, 2, 3 of fronts 2, 5, 3: 2 moves last.
        PostorderCase{
            "largest_front_moves_last", {-1, 0, 0, 0}, {1, 1, 1, 1}, {4, 2, 5, 3}, {3, 0, 2, 1}},
        // Equal fronts: the later child counts as the largest and is already last.
        PostorderCase{
            "equal_fronts_keep_order", {-1, 0, 0, 0}, {1, 1, 1, 1}, {4, 3, 3, 3}, {3, 0, 1, 2}},
        // The first child is the largest: it goes behind its siblings.
        PostorderCase{
            "first_child_largest", {-1, 0, 0, 0}, {1, 1, 1, 1}, {9, 7, 3, 3}, {3, 2, 0, 1}},
        // Two roots in ascending order; a size-0 node is not an element and gets -1, whatever
        // its parent.
        PostorderCase{"two_roots_and_a_merged_node",
                      {3, -1, 1, -1, 3},
                      {1, 1, 0, 1, 2},
                      {2, 5, 0, 4, 3},
                      {1, 0, -1, 3, 2}},
        // Grandchildren precede their parent; the subtree with the larger front goes last.
        PostorderCase{"nested_subtrees",
                      {-1, 0, 0, 1, 2, 2},
                      {1, 1, 1, 1, 1, 1},
                      {9, 8, 2, 1, 1, 1},
                      {5, 4, 2, 3, 0, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(AmdPostorderLimits, ShortListsAreAFault) {
    const std::vector<std::int64_t> three{-1, -1, -1};
    const std::vector<std::int64_t> two{1, 1};
    EXPECT_THROW(postorder(3, three, two, three), InternalFault);
}

TEST(AmdPostorderLimits, ParentThatIsNoElementIsAFault) {
    const std::vector<std::int64_t> parent{1, -1};
    const std::vector<std::int64_t> size{1, 0};
    const std::vector<std::int64_t> front{1, 1};
    EXPECT_THROW(postorder(2, parent, size, front), InternalFault);
    const std::vector<std::int64_t> beyond{2, -1};
    const std::vector<std::int64_t> ones{1, 1};
    EXPECT_THROW(postorder(2, beyond, ones, front), InternalFault);
}

TEST(AmdPostorderLimits, DeepPathNeedsNoRecursion) {
    const std::int64_t n = 1'000'000;
    std::vector<std::int64_t> parent(n);
    for (std::int64_t i = 0; i < n; ++i) {
        parent[static_cast<std::size_t>(i)] = i + 1 < n ? i + 1 : -1;
    }
    const std::vector<std::int64_t> ones(n, 1);
    const auto position = postorder(n, parent, ones, ones);
    for (std::int64_t i = 0; i < n; i += 99'991) {
        ASSERT_EQ(position[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(position.back(), n - 1);
}

// ---------------------------------------------------------------------------------------------
// Invariants over random patterns.

struct RandomPattern {
    std::uint64_t n;
    std::vector<Edge> edges;
};

// Edges of a random symmetric graph: a mix of sparse random graphs, grids, a few dense nodes
// (above the threshold once n > 100) and near-cliques.
RandomPattern random_graph(std::mt19937_64& rng, int index) {
    std::uniform_int_distribution<std::uint64_t> size_pick(1, index % 10 == 0 ? 260 : 60);
    RandomPattern g{size_pick(rng), {}};
    const std::uint64_t n = g.n;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double density = std::pow(unit(rng), 3.0);
    std::uniform_real_distribution<double> mean_degree(0.0, 6.0);
    const double p = index % 3 == 0 ? density : std::min(1.0, mean_degree(rng) / double(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = i + 1; j < n; ++j) {
            if (unit(rng) < p) {
                g.edges.emplace_back(i, j);
            }
        }
    }
    if (index % 7 == 0 && n > 2) {
        // A few hubs coupled to most nodes.
        std::uniform_int_distribution<std::uint64_t> node(0, n - 1);
        for (int h = 0; h < 3; ++h) {
            const std::uint64_t hub = node(rng);
            for (std::uint64_t j = 0; j < n; ++j) {
                if (j != hub && unit(rng) < 0.95) {
                    g.edges.emplace_back(std::min(hub, j), std::max(hub, j));
                }
            }
        }
    }
    return g;
}

class AmdRandom : public ::testing::Test {
protected:
    static constexpr int cases = 300;
};

TEST_F(AmdRandom, PermutationIdenticalForEveryTriangle) {
    std::mt19937_64 rng(20261212);
    for (int t = 0; t < cases; ++t) {
        const RandomPattern g = random_graph(rng, t);
        SCOPED_TRACE(::testing::Message() << "case " << t << " n " << g.n);
        const auto full = order_of(symmetric(g.n, g.edges, Triangle::Full, t % 2 == 0));
        ASSERT_TRUE(full.has_value());
        ASSERT_TRUE(is_permutation(*full, g.n));
        EXPECT_EQ(order_of(symmetric(g.n, g.edges, Triangle::Upper, t % 3 == 0)), full);
        EXPECT_EQ(order_of(symmetric(g.n, g.edges, Triangle::Lower, t % 5 == 0)), full);
    }
}

TEST_F(AmdRandom, UnsymmetricPatternsGiveAPermutation) {
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int t = 0; t < cases; ++t) {
        const std::uint64_t n = 1 + rng() % 150;
        const double p = std::pow(unit(rng), 2.0);
        std::vector<std::vector<std::int64_t>> cols(n);
        for (std::uint64_t j = 0; j < n; ++j) {
            for (std::uint64_t i = 0; i < n; ++i) {
                if (unit(rng) < p) {
                    cols[j].push_back(static_cast<std::int64_t>(i));
                }
            }
        }
        const auto order = order_of(from_columns(cols));
        ASSERT_TRUE(order.has_value());
        EXPECT_TRUE(is_permutation(*order, n)) << "case " << t;
    }
}

TEST_F(AmdRandom, UnsortedOrRepeatedRowsAreRefused) {
    std::mt19937_64 rng(5);
    int refused = 0;
    for (int t = 0; t < cases; ++t) {
        const RandomPattern g = random_graph(rng, t);
        Csc c = symmetric(g.n, g.edges, Triangle::Full, true);
        // Pick a column with two or more rows, then swap two of them or repeat one.
        std::vector<std::uint64_t> candidates;
        for (std::uint64_t j = 0; j < g.n; ++j) {
            if (c.col_ptr[j + 1] - c.col_ptr[j] >= 2) {
                candidates.push_back(j);
            }
        }
        if (candidates.empty()) {
            continue;
        }
        const std::uint64_t j = candidates[rng() % candidates.size()];
        const auto b = static_cast<std::size_t>(c.col_ptr[j]);
        const auto len = static_cast<std::size_t>(c.col_ptr[j + 1]) - b;
        const std::size_t k = rng() % (len - 1);
        if (t % 2 == 0) {
            std::swap(c.row_idx[b + k], c.row_idx[b + k + 1]);
        } else {
            c.row_idx[b + k + 1] = c.row_idx[b + k];
        }
        EXPECT_FALSE(order_of(c).has_value()) << "case " << t;
        ++refused;
    }
    EXPECT_GT(refused, cases / 2);
}

// Every list holds exactly the node's neighbours in C + C^T (each once, never itself), checked
// against adjacency sets built straight from the entries, for any mix of one-sided and
// mirrored entries.
TEST_F(AmdRandom, SymmetricListsHoldEachNeighbourOnce) {
    std::mt19937_64 rng(606);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int t = 0; t < cases; ++t) {
        const std::uint64_t n = 1 + rng() % 120;
        const double p = std::pow(unit(rng), 2.0);
        std::vector<std::vector<std::int64_t>> cols(n);
        std::vector<std::set<std::uint64_t>> expected(n);
        for (std::uint64_t j = 0; j < n; ++j) {
            for (std::uint64_t i = 0; i < n; ++i) {
                if (unit(rng) < p) {
                    cols[j].push_back(static_cast<std::int64_t>(i));
                    if (i != j) {
                        expected[i].insert(j);
                        expected[j].insert(i);
                    }
                }
            }
        }
        const Csc c = from_columns(cols);
        const SymmetricLists lists = build_symmetric_lists(n, c.col_ptr, c.row_idx);
        ASSERT_EQ(lists.starts.size(), n + 1);
        ASSERT_EQ(lists.starts[n], lists.nodes.size());
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto l = lists.list(i);
            const std::set<std::uint64_t> got(l.begin(), l.end());
            EXPECT_EQ(got.size(), l.size()) << "case " << t << " node " << i << " repeats";
            EXPECT_EQ(got, expected[i]) << "case " << t << " node " << i;
        }
    }
}

// None of the hidden choices decides anything: resetting the flags at every chance, keeping
// every index in 64 bits, or copying the lists into a fresh pool at almost every step gives
// the same order as the default run.
TEST_F(AmdRandom, HiddenChoicesLeaveTheOrderAlone) {
    std::mt19937_64 rng(99);
    for (int t = 0; t < cases; ++t) {
        const RandomPattern g = random_graph(rng, t);
        const Csc c = symmetric(g.n, g.edges, Triangle::Full, false);
        const auto lists = [&] { return build_symmetric_lists(g.n, c.col_ptr, c.row_idx); };
        const auto plain = amd_2(g.n, lists());
        for (const bool wide : {false, true}) {
            for (const bool tight : {false, true}) {
                for (const std::int64_t limit :
                     {std::int64_t{3}, std::int64_t{50}, default_flag_limit(g.n)}) {
                    EXPECT_EQ(amd_2_tuned(
                                  g.n, lists(),
                                  {.flag_limit = limit, .wide_storage = wide, .tight_pool = tight}),
                              plain)
                        << "case " << t << " limit " << limit << " wide " << wide << " tight "
                        << tight;
                }
            }
        }
    }
}

std::vector<std::vector<std::int64_t>> lists_of(const SymmetricLists& l, std::uint64_t n) {
    std::vector<std::vector<std::int64_t>> out(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (const std::uint64_t v : l.list(i)) {
            out[i].push_back(static_cast<std::int64_t>(v));
        }
    }
    return out;
}

// The elimination against the plain transcription in amd_reference.hpp, on symmetric and
// unsymmetric random patterns: every order, tie-break and constant must agree.
TEST_F(AmdRandom, MatchesThePlainTranscription) {
    std::mt19937_64 rng(4242);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int t = 0; t < cases; ++t) {
        Csc c;
        if (t % 2 == 0) {
            const RandomPattern g = random_graph(rng, t);
            c = symmetric(g.n, g.edges, t % 4 == 0 ? Triangle::Upper : Triangle::Full, true);
        } else {
            const std::uint64_t n = 1 + rng() % 200;
            const double p = std::pow(unit(rng), 2.0) * 0.3;
            std::vector<std::vector<std::int64_t>> cols(n);
            for (std::uint64_t j = 0; j < n; ++j) {
                for (std::uint64_t i = 0; i < n; ++i) {
                    if (unit(rng) < p) {
                        cols[j].push_back(static_cast<std::int64_t>(i));
                    }
                }
            }
            c = from_columns(cols);
        }
        const SymmetricLists lists = build_symmetric_lists(c.n, c.col_ptr, c.row_idx);
        const auto expected = amd_reference::order(lists_of(lists, c.n));
        EXPECT_EQ(amd_2(c.n, lists), expected) << "case " << t << " n " << c.n;
    }
}

// Larger structured graphs, power-network-like: random trees with loop-closing edges and
// lattices, where supervariables, mass elimination and aggressive absorption all occur.
TEST(AmdStructured, MatchesThePlainTranscription) {
    std::mt19937_64 rng(8);
    std::vector<RandomPattern> graphs;
    for (const std::uint64_t n : {300, 900, 1500}) {
        RandomPattern g{n, {}};
        for (std::uint64_t i = 1; i < n; ++i) {
            const std::uint64_t p = rng() % i;
            g.edges.emplace_back(p, i);
            if (i % 4 == 0) {
                g.edges.emplace_back(rng() % i, i);
            }
        }
        graphs.push_back(g);
    }
    for (const std::uint64_t side : {12, 30}) {
        RandomPattern g{side * side, {}};
        for (std::uint64_t r = 0; r < side; ++r) {
            for (std::uint64_t col = 0; col < side; ++col) {
                const std::uint64_t i = r * side + col;
                if (col + 1 < side) {
                    g.edges.emplace_back(i, i + 1);
                }
                if (r + 1 < side) {
                    g.edges.emplace_back(i, i + side);
                }
            }
        }
        graphs.push_back(g);
    }
    for (const RandomPattern& g : graphs) {
        // Two unknowns per bus with the same couplings, as in a polar Jacobian.
        std::vector<Edge> doubled;
        for (const auto& [a, b] : g.edges) {
            for (const std::uint64_t da : {std::uint64_t{0}, g.n}) {
                for (const std::uint64_t db : {std::uint64_t{0}, g.n}) {
                    doubled.emplace_back(a + da, b + db);
                }
            }
        }
        for (std::uint64_t i = 0; i < g.n; ++i) {
            doubled.emplace_back(i, i + g.n);
        }
        for (const auto& [n, edges] : {std::pair{g.n, g.edges}, std::pair{2 * g.n, doubled}}) {
            const Csc c = symmetric(n, edges, Triangle::Full, true);
            const SymmetricLists lists = build_symmetric_lists(n, c.col_ptr, c.row_idx);
            EXPECT_EQ(amd_2(n, lists), amd_reference::order(lists_of(lists, n))) << "n " << n;
        }
    }
}

// A tree has an elimination order without fill (leaves first); minimum degree finds one.
TEST_F(AmdRandom, TreesGetNoFill) {
    std::mt19937_64 rng(31);
    for (int t = 0; t < 100; ++t) {
        const std::uint64_t n = 1 + rng() % 300;
        std::vector<Edge> edges;
        for (std::uint64_t i = 1; i < n; ++i) {
            edges.emplace_back(rng() % i, i);
        }
        const Csc c = symmetric(n, edges, Triangle::Full, true);
        const auto order = order_of(c);
        ASSERT_TRUE(order.has_value());
        const auto adj = cholesky_count::symmetric_adjacency(n, c.col_ptr, c.row_idx);
        EXPECT_EQ(cholesky_count::factor_nonzeros(adj, *order), n + edges.size()) << "case " << t;
    }
}

// ---------------------------------------------------------------------------------------------
// Long chains: nothing recurses.

TEST(AmdLarge, MillionNodePathWithoutFill) {
    const std::uint64_t n = 1'000'000;
    const Csc c = symmetric(n, path_edges(n), Triangle::Full, true);
    const auto order = order_of(c);
    ASSERT_TRUE(order.has_value());
    ASSERT_TRUE(is_permutation(*order, n));
    const auto adj = cholesky_count::symmetric_adjacency(n, c.col_ptr, c.row_idx);
    EXPECT_EQ(cholesky_count::factor_nonzeros(adj, *order), 2 * n - 1);
}

TEST(AmdLarge, MillionNodeCycle) {
    const std::uint64_t n = 1'000'000;
    std::vector<Edge> edges = path_edges(n);
    edges.emplace_back(0, n - 1);
    const Csc c = symmetric(n, edges, Triangle::Upper, false);
    const auto order = order_of(c);
    ASSERT_TRUE(order.has_value());
    ASSERT_TRUE(is_permutation(*order, n));
    // Closing a cycle costs at most one fill entry per eliminated node.
    const auto adj = cholesky_count::symmetric_adjacency(n, c.col_ptr, c.row_idx);
    EXPECT_LE(cholesky_count::factor_nonzeros(adj, *order), 3 * n);
}

} // namespace
