#include "fluxweave/klu_native/analyze.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/btf/btf.hpp"
#include "fluxweave/klu_native/flip.hpp"

#include "patterns.hpp"

namespace {

using fluxweave::InternalFault;
using fluxweave::klu_native::analyze;
using fluxweave::klu_native::Symbolic;
using fluxweave::klu_native::unflip;
using fluxweave::klu_native::btf::btf_order;
using fluxweave::klu_native::btf::BtfForm;
using klu_patterns::from_columns;
using klu_patterns::from_entries;
using klu_patterns::Pattern;

using U = std::vector<std::uint64_t>;
using Entries = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Symbolic analyze_of(const Pattern& p) {
    return analyze(p.n, p.col_ptr, p.row_idx);
}

// Entries of the symmetric pattern with the given off-diagonal pairs and a full diagonal,
// listed column by column with ascending rows (the structure the native backend builds).
Entries symmetric(std::uint64_t n, const Entries& pairs) {
    std::vector<std::vector<char>> dense(n, std::vector<char>(n, 0));
    for (std::uint64_t i = 0; i < n; ++i) {
        dense[i][i] = 1;
    }
    for (const auto& [a, b] : pairs) {
        dense[a][b] = 1;
        dense[b][a] = 1;
    }
    Entries e;
    for (std::uint64_t c = 0; c < n; ++c) {
        for (std::uint64_t r = 0; r < n; ++r) {
            if (dense[r][c]) {
                e.emplace_back(r, c);
            }
        }
    }
    return e;
}

Entries path_pairs(std::uint64_t first, std::uint64_t count) {
    Entries e;
    for (std::uint64_t i = first; i + 1 < first + count; ++i) {
        e.emplace_back(i, i + 1);
    }
    return e;
}

Entries two_tridiagonal_groups() {
    Entries pairs = path_pairs(0, 4);
    const Entries second = path_pairs(4, 4);
    pairs.insert(pairs.end(), second.begin(), second.end());
    return symmetric(8, pairs);
}

Entries with(Entries e, std::uint64_t row, std::uint64_t col) {
    e.emplace_back(row, col);
    return e;
}

// ---------------------------------------------------------------------------------------------
// Worked examples: exact orders.

struct AnalyzeCase {
    std::string name;
    std::uint64_t n;
    Entries entries; // each column's rows in the order listed
    U row_order;
    U col_order;
    U block_bounds;

    friend void PrintTo(const AnalyzeCase& c, std::ostream* os) { *os << c.name; }
};

class AnalyzeExample : public ::testing::TestWithParam<AnalyzeCase> {};

TEST_P(AnalyzeExample, GivesExactOrders) {
    const AnalyzeCase& c = GetParam();
    const Symbolic sym = analyze_of(from_entries(c.n, c.entries));
    EXPECT_EQ(sym.row_order, c.row_order);
    EXPECT_EQ(sym.col_order, c.col_order);
    EXPECT_EQ(sym.block_bounds, c.block_bounds);
}

INSTANTIATE_TEST_SUITE_P(
    KluNativeAnalyze, AnalyzeExample,
    ::testing::Values(
        AnalyzeCase{"empty", 0, {}, {}, {}, {0}},
        AnalyzeCase{"diagonal", 4, symmetric(4, {}), {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}},
        // One block of three: not ordered.
        AnalyzeCase{
            "tridiagonal_3", 3, symmetric(3, path_pairs(0, 3)), {0, 1, 2}, {0, 1, 2}, {0, 3}},
        AnalyzeCase{
            "tridiagonal_4", 4, symmetric(4, path_pairs(0, 4)), {3, 2, 0, 1}, {3, 2, 0, 1}, {0, 4}},
        AnalyzeCase{"tridiagonal_5",
                    5,
                    symmetric(5, path_pairs(0, 5)),
                    {4, 3, 2, 0, 1},
                    {4, 3, 2, 0, 1},
                    {0, 5}},
        AnalyzeCase{"arrow_5",
                    5,
                    symmetric(5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}),
                    {4, 3, 2, 1, 0},
                    {4, 3, 2, 1, 0},
                    {0, 5}},
        AnalyzeCase{"two_tridiagonal_blocks",
                    8,
                    two_tridiagonal_groups(),
                    {3, 2, 0, 1, 7, 6, 4, 5},
                    {3, 2, 0, 1, 7, 6, 4, 5},
                    {0, 4, 8}},
        AnalyzeCase{"entry_above_the_blocks_changes_nothing",
                    8,
                    with(two_tridiagonal_groups(), 0, 4),
                    {3, 2, 0, 1, 7, 6, 4, 5},
                    {3, 2, 0, 1, 7, 6, 4, 5},
                    {0, 4, 8}},
        AnalyzeCase{"entry_below_puts_the_second_group_first",
                    8,
                    with(two_tridiagonal_groups(), 4, 0),
                    {7, 6, 4, 5, 3, 2, 0, 1},
                    {7, 6, 4, 5, 3, 2, 0, 1},
                    {0, 4, 8}},
        // Column 0 rows {0, 1}, column 1 rows {1, 2}, column 2 empty: the flipped column 2 of
        // the block triangular form comes out unflipped.
        AnalyzeCase{"structurally_singular",
                    3,
                    {{0, 0}, {1, 0}, {1, 1}, {2, 1}},
                    {2, 1, 0},
                    {2, 1, 0},
                    {0, 1, 2, 3}},
        // A repeated row is harmless in a block of three or fewer columns.
        AnalyzeCase{"repeated_row_in_small_block",
                    3,
                    with(symmetric(3, path_pairs(0, 3)), 1, 1),
                    {0, 1, 2},
                    {0, 1, 2},
                    {0, 3}}),
    [](const auto& info) { return info.param.name; });

// Worked out by a second, separate transcription: a structurally singular pattern with rows in
// no particular order, whose leading block of five is reordered by minimum degree while the four
// single positions keep their block-triangular order.
TEST(KluNativeAnalyzeExample, SingularPatternWithUnsortedRows) {
    const Symbolic sym = analyze_of(
        from_columns({{5}, {0, 6}, {2, 3, 0}, {}, {1, 2, 3}, {7}, {6, 2}, {8, 1, 5}, {1, 6}}));
    EXPECT_EQ(sym.row_order, (U{3, 1, 0, 2, 6, 4, 5, 7, 8}));
    EXPECT_EQ(sym.col_order, (U{4, 8, 1, 2, 6, 3, 0, 5, 7}));
    EXPECT_EQ(sym.block_bounds, (U{0, 5, 6, 7, 8, 9}));
}

// ---------------------------------------------------------------------------------------------
// Faults.

struct AnalyzeFaultCase {
    std::string name;
    std::uint64_t n;
    U col_ptr;
    U row_idx;
    std::string message; // expected message, or its prefix when it ends in ':'

    friend void PrintTo(const AnalyzeFaultCase& c, std::ostream* os) { *os << c.name; }
};

class AnalyzeFault : public ::testing::TestWithParam<AnalyzeFaultCase> {};

TEST_P(AnalyzeFault, EndsWithItsFault) {
    const AnalyzeFaultCase& c = GetParam();
    try {
        (void)analyze(c.n, c.col_ptr, c.row_idx);
        FAIL() << "no fault";
    } catch (const InternalFault& e) {
        const std::string what = e.what();
        if (!c.message.empty() && c.message.back() == ':') {
            EXPECT_EQ(what.rfind(c.message, 0), 0u) << what;
        } else {
            EXPECT_EQ(what, c.message);
        }
    }
}

// The tridiagonal 4 x 4 pattern with row 1 stored twice in column 1.
Pattern tridiagonal_4_with_repeat() {
    return from_columns({{0, 1}, {0, 1, 1, 2}, {1, 2, 3}, {2, 3}});
}

INSTANTIATE_TEST_SUITE_P(
    KluNativeAnalyze, AnalyzeFault,
    ::testing::Values(
        AnalyzeFaultCase{"repeated_row_in_block_of_four", 4, tridiagonal_4_with_repeat().col_ptr,
                         tridiagonal_4_with_repeat().row_idx,
                         "block C is always valid by construction"},
        AnalyzeFaultCase{"row_equal_to_order", 2, {0, 1, 2}, {0, 2}, "index out of range:"},
        AnalyzeFaultCase{"pointers_short", 3, {0, 1, 2}, {0, 1, 2}, "index out of range:"},
        AnalyzeFaultCase{"pointer_beyond_rows", 2, {0, 1, 5}, {0, 1}, "index out of range:"},
        AnalyzeFaultCase{"decreasing_pointers", 2, {0, 2, 1}, {0, 1}, "index out of range:"}),
    [](const auto& info) { return info.param.name; });

// n = 0 reads nothing, so even an empty pointer list is accepted.
TEST(KluNativeAnalyzeContract, EmptyOrderReadsNothing) {
    const Symbolic sym = analyze(0, {}, {});
    EXPECT_TRUE(sym.row_order.empty());
    EXPECT_TRUE(sym.col_order.empty());
    EXPECT_EQ(sym.block_bounds, U{0});
}

// ---------------------------------------------------------------------------------------------
// Invariants over random patterns.

// Positions of each value of a permutation.
U positions(const U& order) {
    U pos(order.size());
    for (std::uint64_t k = 0; k < order.size(); ++k) {
        pos[order[k]] = k;
    }
    return pos;
}

void expect_valid_analysis(const Pattern& p, const Symbolic& sym, const std::string& label) {
    SCOPED_TRACE(label);
    const std::uint64_t n = p.n;
    ASSERT_TRUE(klu_patterns::is_permutation_of_n(sym.row_order, n));
    ASSERT_TRUE(klu_patterns::is_permutation_of_n(sym.col_order, n));

    // The blocks are exactly those of the block triangular form.
    const BtfForm form = btf_order(n, p.col_ptr, p.row_idx);
    ASSERT_EQ(sym.block_bounds, form.block_bounds);
    U block_of(n);
    for (std::size_t b = 0; b + 1 < sym.block_bounds.size(); ++b) {
        for (std::uint64_t k = sym.block_bounds[b]; k < sym.block_bounds[b + 1]; ++k) {
            block_of[k] = b;
        }
    }

    // Inside each block, rows and columns are the block-triangular ones under one common
    // permutation: position k takes row and column of the same form position q, in k's block.
    const U btf_row_pos = positions(form.row_order);
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t q = btf_row_pos[sym.row_order[k]];
        ASSERT_EQ(block_of[q], block_of[k]) << "position " << k;
        ASSERT_EQ(sym.col_order[k], static_cast<std::uint64_t>(unflip(form.col_order[q])))
            << "position " << k;
        const std::uint64_t size =
            sym.block_bounds[block_of[k] + 1] - sym.block_bounds[block_of[k]];
        if (size < 4) {
            ASSERT_EQ(q, k) << "a block of " << size << " is not reordered";
        }
    }

    // Block upper triangular under the final orders.
    const U row_pos = positions(sym.row_order);
    const U col_pos = positions(sym.col_order);
    for (std::uint64_t c = 0; c < n; ++c) {
        for (const std::uint64_t r : p.column(c)) {
            ASSERT_LE(block_of[row_pos[r]], block_of[col_pos[c]])
                << "entry (" << r << ", " << c << ") below its block";
        }
    }
}

TEST(KluNativeAnalyzeInvariants, HoldOnRandomPatterns) {
    std::uint64_t state = 424242;
    for (int t = 0; t < 300; ++t) {
        const auto n = static_cast<std::uint64_t>(testgrid::uniform(state) * 40.0);
        const double density = t % 10 == 0 ? 1.0 : testgrid::uniform(state) * 0.3;
        const Pattern p = klu_patterns::random_pattern(n, density, t % 2 == 0, state);
        expect_valid_analysis(p, analyze_of(p), "pattern " + std::to_string(t));
    }
}

// The orders depend on the pattern and the stored order of the rows alone: the same input
// gives the same analysis.
TEST(KluNativeAnalyzeInvariants, IsDeterministic) {
    std::uint64_t state = 99;
    for (int t = 0; t < 20; ++t) {
        const Pattern p = klu_patterns::random_pattern(30, 0.1, true, state);
        EXPECT_EQ(analyze_of(p), analyze_of(p));
    }
}

// ---------------------------------------------------------------------------------------------
// No recursion: a path and a cycle of a million nodes are one block each, searched and ordered
// a million levels deep.

constexpr std::uint64_t big = 1'000'000;

void expect_one_ordered_block(const Pattern& p) {
    const Symbolic sym = analyze_of(p);
    EXPECT_EQ(sym.block_bounds, (U{0, big}));
    ASSERT_TRUE(klu_patterns::is_permutation_of_n(sym.row_order, big));
    // A symmetric pattern with a full diagonal: rows and columns share one order.
    EXPECT_EQ(sym.row_order, sym.col_order);
}

TEST(KluNativeAnalyzeDeep, MillionNodePath) {
    std::vector<U> cols(big);
    for (std::uint64_t j = 0; j < big; ++j) {
        if (j > 0) {
            cols[j].push_back(j - 1);
        }
        cols[j].push_back(j);
        if (j + 1 < big) {
            cols[j].push_back(j + 1);
        }
    }
    expect_one_ordered_block(from_columns(cols));
}

TEST(KluNativeAnalyzeDeep, MillionNodeCycle) {
    std::vector<U> cols(big);
    for (std::uint64_t j = 0; j < big; ++j) {
        cols[j] = {(j + big - 1) % big, j, (j + 1) % big};
        std::sort(cols[j].begin(), cols[j].end());
    }
    expect_one_ordered_block(from_columns(cols));
}

} // namespace
