#include "fluxweave/klu_native/btf/btf.hpp"
#include "fluxweave/klu_native/btf/strongcomp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/flip.hpp"

#include "patterns.hpp"

namespace {

using fluxweave::InternalFault;
using fluxweave::klu_native::flip;
using fluxweave::klu_native::is_flipped;
using fluxweave::klu_native::unflip;
using fluxweave::klu_native::btf::btf_order;
using fluxweave::klu_native::btf::BtfForm;
using fluxweave::klu_native::btf::Components;
using fluxweave::klu_native::btf::strongcomp;
using fluxweave::klu_native::btf::detail::strongcomp_wide;
using klu_patterns::from_columns;
using klu_patterns::Pattern;

using Cols = std::vector<std::vector<std::uint64_t>>;
using U = std::vector<std::uint64_t>;
using S = std::vector<std::int64_t>;

BtfForm btf_of(const Pattern& p) {
    return btf_order(p.n, p.col_ptr, p.row_idx);
}

TEST(KluNativeFlip, MapsIndicesBelowMinusOneAndBack) {
    EXPECT_EQ(flip(0), -2);
    EXPECT_EQ(flip(1), -3);
    EXPECT_EQ(unflip(-2), 0);
    EXPECT_EQ(unflip(-3), 1);
    EXPECT_EQ(unflip(-1), -1); // none stays none
    EXPECT_EQ(unflip(5), 5);
    EXPECT_TRUE(is_flipped(-2));
    EXPECT_FALSE(is_flipped(-1));
    EXPECT_FALSE(is_flipped(0));
}

// ---------------------------------------------------------------------------------------------
// Worked examples: exact orders, which pin every tie-break.

struct BtfCase {
    std::string name;
    Cols columns; // rows of each column, in stored order
    U row_order;
    S col_order;
    U block_bounds;
    std::uint64_t matched_count;

    friend void PrintTo(const BtfCase& c, std::ostream* os) { *os << c.name; }
};

class BtfExample : public ::testing::TestWithParam<BtfCase> {};

TEST_P(BtfExample, GivesExactOrders) {
    const BtfCase& c = GetParam();
    const BtfForm form = btf_of(from_columns(c.columns));
    EXPECT_EQ(form.row_order, c.row_order);
    EXPECT_EQ(form.col_order, c.col_order);
    EXPECT_EQ(form.block_bounds, c.block_bounds);
    EXPECT_EQ(form.matched_count, c.matched_count);
}

INSTANTIATE_TEST_SUITE_P(
    KluNativeBtf, BtfExample,
    ::testing::Values(
        BtfCase{"empty", {}, {}, {}, {0}, 0},
        BtfCase{"diagonal", {{0}, {1}, {2}, {3}}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, 4},
        BtfCase{
            "upper_triangular", {{0}, {0, 1}, {0, 1, 2}}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2, 3}, 3},
        BtfCase{
            "lower_triangular", {{0, 1, 2}, {1, 2}, {2}}, {2, 1, 0}, {2, 1, 0}, {0, 1, 2, 3}, 3},
        BtfCase{"full", {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, {0, 1, 2}, {0, 1, 2}, {0, 3}, 3},
        // Edges 0 -> 1 -> 2 -> 0 are the entries (1, 0), (2, 1), (0, 2).
        BtfCase{"cycle_with_diagonal", {{0, 1}, {1, 2}, {0, 2}}, {0, 1, 2}, {0, 1, 2}, {0, 3}, 3},
        BtfCase{"two_uncoupled_full_blocks",
                {{0, 1}, {0, 1}, {2, 3}, {2, 3}},
                {0, 1, 2, 3},
                {0, 1, 2, 3},
                {0, 2, 4},
                4},
        BtfCase{"anti_diagonal", {{1}, {0}}, {0, 1}, {1, 0}, {0, 1, 2}, 2},
        // Stage 0 matches row 0 to column 0; stage 1 finds the path column 1 -> row 0 ->
        // column 0 -> row 1 and swaps.
        BtfCase{"augmenting_path", {{0, 1}, {0}}, {0, 1}, {1, 0}, {0, 1, 2}, 2},
        BtfCase{
            "structurally_singular", {{0, 1}, {1, 2}, {}}, {2, 1, 0}, {-4, 1, 0}, {0, 1, 2, 3}, 2},
        BtfCase{"one_empty_column", {{}}, {0}, {-2}, {0, 1}, 0},
        BtfCase{"only_column_zero",
                {{0, 1, 2, 3}, {}, {}, {}},
                {1, 2, 3, 0},
                {-3, -4, -5, 0},
                {0, 1, 2, 3, 4},
                1},
        // Stored order decides ties: the cheap assignment takes the first unmatched row ...
        BtfCase{"cheap_match_takes_first_stored_row", {{1, 0}, {0, 1}}, {0, 1}, {1, 0}, {0, 2}, 2},
        // ... and the search enters the first stored neighbour first, so its block completes
        // first.
        BtfCase{"search_enters_rows_in_stored_order",
                {{0, 2, 1}, {1}, {2}},
                {2, 1, 0},
                {2, 1, 0},
                {0, 1, 2, 3},
                3},
        BtfCase{"search_enters_rows_in_stored_order_ascending",
                {{0, 1, 2}, {1}, {2}},
                {1, 2, 0},
                {1, 2, 0},
                {0, 1, 2, 3},
                3},
        // Repeated rows are harmless.
        BtfCase{"repeated_rows", {{0, 1, 1, 0}, {1, 1}}, {1, 0}, {1, 0}, {0, 1, 2}, 2},
        // Worked out by a second, separate transcription: rows in no particular order, one
        // row left unmatched (row 4 takes the empty column 3, flipped), a block of five and four
        // single positions.
        BtfCase{"singular_with_unsorted_rows",
                {{5}, {0, 6}, {2, 3, 0}, {}, {1, 2, 3}, {7}, {6, 2}, {8, 1, 5}, {1, 6}},
                {0, 1, 2, 3, 6, 4, 5, 7, 8},
                {1, 8, 2, 4, 6, -5, 0, 5, 7},
                {0, 5, 6, 7, 8, 9},
                8},
        // Two empty rows and two empty columns: the unmatched rows 1 and 3 take the unmatched
        // columns 0 and 2 in ascending order; rows 0 and 2 (matched to columns 1 and 3) form
        // one block.
        BtfCase{"unmatched_rows_take_smallest_free_columns",
                {{}, {0, 2}, {}, {2, 0}},
                {0, 2, 1, 3},
                {1, 3, -2, -4},
                {0, 2, 3, 4},
                2}),
    [](const auto& info) { return info.param.name; });

// Only the entries between the first and the last pointer are stored; anything outside that
// range of the row list is not part of the pattern, and pointer lists may be longer than n+1.
TEST(KluNativeBtfContract, ReadsOnlyTheStoredRange) {
    const U col_ptr = {1, 2, 3, 99};
    const U row_idx = {7, 1, 0, 42};
    const BtfForm form = btf_order(2, col_ptr, row_idx);
    EXPECT_EQ(form.matched_count, 2u);
    EXPECT_EQ(form.row_order, (U{0, 1}));
    EXPECT_EQ(form.col_order, (S{1, 0}));
}

// ---------------------------------------------------------------------------------------------
// Invariants over random patterns, against independent references.

void expect_valid_form(const Pattern& p, const BtfForm& form, const std::string& label) {
    SCOPED_TRACE(label);
    const std::uint64_t n = p.n;
    ASSERT_TRUE(klu_patterns::is_permutation_of_n(form.row_order, n));
    S cols;
    for (const std::int64_t c : form.col_order) {
        cols.push_back(unflip(c));
    }
    ASSERT_TRUE(klu_patterns::is_permutation_of_n(cols, n));

    ASSERT_FALSE(form.block_bounds.empty());
    EXPECT_EQ(form.block_bounds.front(), 0u);
    EXPECT_EQ(form.block_bounds.back(), n);
    for (std::size_t b = 0; b + 1 < form.block_bounds.size(); ++b) {
        ASSERT_LT(form.block_bounds[b], form.block_bounds[b + 1]);
    }

    EXPECT_EQ(form.matched_count, klu_patterns::KuhnMatching(p).rank());
    std::uint64_t unflipped = 0;
    for (const std::int64_t c : form.col_order) {
        unflipped += is_flipped(c) ? 0 : 1;
    }
    EXPECT_EQ(unflipped, form.matched_count);

    // Positions of rows and columns, and the block of each position.
    U row_pos(n);
    U col_pos(n);
    U block_of(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        row_pos[form.row_order[k]] = k;
        col_pos[static_cast<std::uint64_t>(cols[k])] = k;
    }
    for (std::size_t b = 0; b + 1 < form.block_bounds.size(); ++b) {
        for (std::uint64_t k = form.block_bounds[b]; k < form.block_bounds[b + 1]; ++k) {
            block_of[k] = b;
        }
    }

    // Block upper triangular; the diagonal at k is stored exactly where col_order[k] is not
    // flipped; inside each block the graph (edge l -> k for a stored (k, l)) is strongly
    // connected, so no block could be split further.
    std::vector<char> diag_stored(n, 0);
    std::vector<std::vector<std::vector<std::uint64_t>>> adj(form.block_bounds.size() - 1);
    for (std::size_t b = 0; b + 1 < form.block_bounds.size(); ++b) {
        adj[b].resize(form.block_bounds[b + 1] - form.block_bounds[b]);
    }
    for (std::uint64_t c = 0; c < n; ++c) {
        for (const std::uint64_t r : p.column(c)) {
            const std::uint64_t k = row_pos[r];
            const std::uint64_t l = col_pos[c];
            ASSERT_LE(block_of[k], block_of[l]) << "entry (" << r << ", " << c << ") below";
            if (k == l) {
                diag_stored[k] = 1;
            }
            if (block_of[k] == block_of[l]) {
                const std::uint64_t base = form.block_bounds[block_of[k]];
                adj[block_of[k]][l - base].push_back(k - base);
            }
        }
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        EXPECT_EQ(diag_stored[k] != 0, !is_flipped(form.col_order[k])) << "position " << k;
    }
    for (std::size_t b = 0; b < adj.size(); ++b) {
        EXPECT_TRUE(klu_patterns::strongly_connected(adj[b])) << "block " << b;
    }
}

// The same pattern with about a third of its entries stored a second time, each repeat at a
// random place of its column: repeats are harmless to the form.
Pattern with_repeats(const Pattern& p, std::uint64_t& state) {
    Cols cols(p.n);
    for (std::uint64_t j = 0; j < p.n; ++j) {
        cols[j] = p.column(j);
        const std::vector<std::uint64_t> stored = cols[j];
        for (const std::uint64_t row : stored) {
            if (testgrid::uniform(state) < 0.33) {
                const auto at = static_cast<std::ptrdiff_t>(testgrid::uniform(state) *
                                                            static_cast<double>(cols[j].size()));
                cols[j].insert(cols[j].begin() + at, row);
            }
        }
    }
    return from_columns(cols);
}

TEST(KluNativeBtfInvariants, HoldOnRandomPatterns) {
    std::uint64_t state = 20261212;
    for (int t = 0; t < 400; ++t) {
        const auto n = static_cast<std::uint64_t>(testgrid::uniform(state) * 30.0);
        // Densities from empty to dense, most of them sparse enough to be structurally
        // singular or to split into many blocks; every fourth pattern with repeated rows.
        const double density = t % 10 == 0 ? 1.0 : testgrid::uniform(state) * 0.35;
        const bool diag_full = t % 3 == 0;
        Pattern p = klu_patterns::random_pattern(n, density, diag_full, state);
        if (t % 4 == 1) {
            p = with_repeats(p, state);
        }
        expect_valid_form(p, btf_of(p), "pattern " + std::to_string(t));
    }
}

// With the full diagonal stored and every column's rows ascending, every row keeps its own
// column, so the column order equals the row order.
TEST(KluNativeBtfInvariants, FullDiagonalWithAscendingRowsMatchesTheDiagonal) {
    std::uint64_t state = 7;
    for (int t = 0; t < 100; ++t) {
        const auto n = static_cast<std::uint64_t>(testgrid::uniform(state) * 40.0);
        Pattern p = klu_patterns::random_pattern(n, testgrid::uniform(state) * 0.2, true, state);
        for (std::uint64_t j = 0; j < n; ++j) {
            std::sort(p.row_idx.begin() + static_cast<std::ptrdiff_t>(p.col_ptr[j]),
                      p.row_idx.begin() + static_cast<std::ptrdiff_t>(p.col_ptr[j + 1]));
        }
        const BtfForm form = btf_of(p);
        ASSERT_EQ(form.matched_count, n);
        for (std::uint64_t k = 0; k < n; ++k) {
            ASSERT_EQ(form.col_order[k], static_cast<std::int64_t>(form.row_order[k]));
        }
    }
}

// The component search keeps its working storage in 32 bits for every pattern a test can build;
// the 64-bit storage of far larger patterns must give the same components. Assignments here are
// random permutations, some entries flipped, which the search takes like any other.
TEST(KluNativeBtfInvariants, WideStorageGivesTheSameComponents) {
    std::uint64_t state = 4711;
    for (int t = 0; t < 200; ++t) {
        const auto n = static_cast<std::uint64_t>(testgrid::uniform(state) * 40.0);
        const Pattern p =
            klu_patterns::random_pattern(n, testgrid::uniform(state) * 0.2, t % 2 == 0, state);
        S assignment(n);
        for (std::uint64_t j = 0; j < n; ++j) {
            assignment[j] = static_cast<std::int64_t>(j);
        }
        for (std::uint64_t k = n; k > 1; --k) {
            const auto r =
                static_cast<std::uint64_t>(testgrid::uniform(state) * static_cast<double>(k));
            std::swap(assignment[k - 1], assignment[std::min(r, k - 1)]);
        }
        for (std::int64_t& a : assignment) {
            if (testgrid::uniform(state) < 0.2) {
                a = flip(a);
            }
        }
        S narrow = assignment;
        S wide = assignment;
        const Components c_narrow = strongcomp(n, p.col_ptr, p.row_idx, narrow);
        const Components c_wide = strongcomp_wide(n, p.col_ptr, p.row_idx, wide);
        ASSERT_EQ(c_narrow.row_order, c_wide.row_order) << "pattern " << t;
        ASSERT_EQ(c_narrow.block_bounds, c_wide.block_bounds) << "pattern " << t;
        ASSERT_EQ(narrow, wide) << "pattern " << t;
    }
}

// ---------------------------------------------------------------------------------------------
// Faults: input outside the contract is refused before anything is read out of range.

struct FaultCase {
    std::string name;
    std::uint64_t n;
    U col_ptr;
    U row_idx;

    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class BtfFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BtfFault, IsAnIndexOutOfRangeFault) {
    const FaultCase& c = GetParam();
    try {
        (void)btf_order(c.n, c.col_ptr, c.row_idx);
        FAIL() << "no fault";
    } catch (const InternalFault& e) {
        EXPECT_EQ(std::string(e.what()).rfind("index out of range", 0), 0u) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    KluNativeBtf, BtfFault,
    ::testing::Values(FaultCase{"no_pointers_for_empty_order", 0, {}, {}},
                      FaultCase{"pointers_short_by_one", 3, {0, 1, 2}, {0, 1, 2}},
                      FaultCase{"last_pointer_beyond_rows", 2, {0, 1, 3}, {0, 1}},
                      FaultCase{"first_pointer_beyond_rows", 1, {5, 5}, {0}},
                      FaultCase{"row_equal_to_order", 2, {0, 1, 2}, {0, 2}},
                      FaultCase{"huge_row", 2, {0, 1, 2}, {~std::uint64_t{0}, 1}},
                      FaultCase{"decreasing_pointers", 2, {0, 2, 1}, {0, 1}},
                      FaultCase{"huge_order", ~std::uint64_t{0}, {0, 0}, {}}),
    [](const auto& info) { return info.param.name; });

// Random pointer and row lists, mostly malformed: the form is given exactly when the input keeps
// the contract (judged here independently), and a fault is raised otherwise; under the address
// sanitizer this also shows that nothing is read out of range on the way to the fault.
TEST(KluNativeBtfContract, FaultsExactlyOnInputOutsideTheContract) {
    std::uint64_t state = 31337;
    const auto below = [&state](std::uint64_t bound) {
        return static_cast<std::uint64_t>(testgrid::uniform(state) * static_cast<double>(bound));
    };
    int valid_seen = 0;
    for (int t = 0; t < 2000; ++t) {
        const std::uint64_t n = below(6);
        U col_ptr(below(n + 3));
        U row_idx(below(2 * n + 3));
        std::uint64_t at = below(2);
        for (std::uint64_t& x : col_ptr) {
            at += below(3) == 0 ? 0 : below(2);
            x = below(12) == 0 ? below(row_idx.size() + 3) : at; // mostly nondecreasing
        }
        for (std::uint64_t& r : row_idx) {
            r = below(12) == 0 ? n + below(3) : below(n == 0 ? 1 : n);
        }

        bool valid = col_ptr.size() > n;
        for (std::uint64_t j = 0; valid && j < n; ++j) {
            valid = col_ptr[j] <= col_ptr[j + 1];
        }
        valid = valid && col_ptr[n] <= row_idx.size();
        for (std::uint64_t p = valid ? col_ptr[0] : 0; valid && p < col_ptr[n]; ++p) {
            valid = row_idx[p] < n;
        }

        bool faulted = false;
        try {
            const BtfForm form = btf_order(n, col_ptr, row_idx);
            EXPECT_EQ(form.row_order.size(), n);
        } catch (const InternalFault&) {
            faulted = true;
        }
        ASSERT_EQ(faulted, !valid) << "input " << t;
        valid_seen += valid ? 1 : 0;
    }
    EXPECT_GT(valid_seen, 200); // both kinds of input are well represented
    EXPECT_LT(valid_seen, 1800);
}

// ---------------------------------------------------------------------------------------------
// No recursion: searches a million levels deep run on explicit stacks.

constexpr std::uint64_t big = 1'000'000;

// Column j holds rows j and j+1 (the last column row n-1 and row 0): one cycle through every
// node, so the component search descends a million levels.
TEST(KluNativeBtfDeep, MillionNodeCycleIsOneBlock) {
    Cols cols(big);
    for (std::uint64_t j = 0; j + 1 < big; ++j) {
        cols[j] = {j, j + 1};
    }
    cols[big - 1] = {0, big - 1};
    const BtfForm form = btf_of(from_columns(cols));
    EXPECT_EQ(form.matched_count, big);
    EXPECT_EQ(form.block_bounds, (U{0, big}));
    for (std::uint64_t k = 0; k < big; ++k) {
        ASSERT_EQ(form.row_order[k], k);
        ASSERT_EQ(form.col_order[k], static_cast<std::int64_t>(k));
    }
}

// Lower bidiagonal: a path 0 -> 1 -> ... -> n-1 whose every node is its own block; the last
// node completes first.
TEST(KluNativeBtfDeep, MillionNodePathGivesReversedSingleBlocks) {
    Cols cols(big);
    for (std::uint64_t j = 0; j < big; ++j) {
        cols[j] = j + 1 < big ? U{j, j + 1} : U{j};
    }
    const BtfForm form = btf_of(from_columns(cols));
    EXPECT_EQ(form.matched_count, big);
    ASSERT_EQ(form.block_bounds.size(), big + 1);
    for (std::uint64_t k = 0; k < big; ++k) {
        ASSERT_EQ(form.row_order[k], big - 1 - k);
        ASSERT_EQ(form.col_order[k], static_cast<std::int64_t>(big - 1 - k));
        ASSERT_EQ(form.block_bounds[k + 1], k + 1);
    }
}

// Column j < n-1 holds rows j, j+1 and the last column only row 0: the first n-1 stages match
// the diagonal, and the last stage needs the augmenting path through all n columns, which
// leaves column j on row j+1 and the last column on row 0. Node j then has the one edge
// j -> j-1, so every node is a block of its own, in ascending order.
TEST(KluNativeBtfDeep, MillionColumnAugmentingPath) {
    Cols cols(big);
    for (std::uint64_t j = 0; j + 1 < big; ++j) {
        cols[j] = {j, j + 1};
    }
    cols[big - 1] = {0};
    const BtfForm form = btf_of(from_columns(cols));
    EXPECT_EQ(form.matched_count, big);
    ASSERT_EQ(form.block_bounds.size(), big + 1);
    ASSERT_EQ(form.row_order[0], 0u);
    ASSERT_EQ(form.col_order[0], static_cast<std::int64_t>(big - 1));
    for (std::uint64_t k = 1; k < big; ++k) {
        ASSERT_EQ(form.row_order[k], k);
        ASSERT_EQ(form.col_order[k], static_cast<std::int64_t>(k - 1));
        ASSERT_EQ(form.block_bounds[k + 1], k + 1);
    }
}

} // namespace
