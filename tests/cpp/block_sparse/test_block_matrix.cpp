/*
 * Tests that BlockMatrix::finish and finish_into turn a list of block entries into row-wise and
 * column-wise adjacency arrays. The helpers rows_of and cols_of rebuild per-row and per-column
 * lists of (index, block) slots from the pointer arrays, so one EXPECT_EQ checks sums, order and
 * coverage together. The cases cover an empty matrix, repeated positions, out-of-range indices,
 * pre-sorted input with reused storage, and hand-broken arrays that check_shape must reject.
 */
#include "fluxweave/block_sparse/block_matrix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_cases.hpp"

namespace {

using namespace blockcases;
using fluxweave::InternalFault;
using fluxweave::block_sparse::FinishScratch;

// One stored position as seen from its row or column: the other index and the block; the defaulted
// equality lets whole lists be compared.
struct Slot {
    Index index;
    Block block;
    friend bool operator==(const Slot&, const Slot&) = default;
};

// Slots for row r lie in [row_ptr[r], row_ptr[r+1]), so row_ptr needs n+1 entries; slots keep
// their stored order, so a comparison also checks the sorting.
std::vector<std::vector<Slot>> rows_of(const BlockAdjacency& a) {
    std::vector<std::vector<Slot>> out(a.n);
    for (Index r = 0; r < a.n; ++r) {
        for (Index s = a.row_ptr[r]; s < a.row_ptr[r + 1]; ++s) {
            out[r].push_back({a.row_cols[s], a.row_blocks[s]});
        }
    }
    return out;
}

// The column-wise mirror of rows_of, read through col_ptr, col_rows and col_blocks.
std::vector<std::vector<Slot>> cols_of(const BlockAdjacency& a) {
    std::vector<std::vector<Slot>> out(a.n);
    for (Index c = 0; c < a.n; ++c) {
        for (Index s = a.col_ptr[c]; s < a.col_ptr[c + 1]; ++s) {
            out[c].push_back({a.col_rows[s], a.col_blocks[s]});
        }
    }
    return out;
}

// Found by gtest through argument-dependent lookup, so failing comparisons print each slot's index
// and four block values.
void PrintTo(const Slot& s, std::ostream* os) {
    *os << "(" << s.index << ": " << s.block[0] << " " << s.block[1] << " " << s.block[2] << " "
        << s.block[3] << ")";
}

TEST(BlockFinish, EmptyMatrixGivesEmptyLists) {
    // Both n = 0 and n = 3 are checked: with no entries each pointer array is n+1 zeros, for
    // example {0, 0, 0, 0} when n = 3.
    for (const Index n : {0ULL, 3ULL}) {
        const BlockAdjacency a = adjacency_of(n, {});
        EXPECT_EQ(a.n, n);
        EXPECT_EQ(a.row_ptr, std::vector<Index>(n + 1, 0));
        EXPECT_EQ(a.col_ptr, std::vector<Index>(n + 1, 0));
        EXPECT_TRUE(a.row_cols.empty() && a.col_rows.empty());
    }
}

// Repeated positions given out of order are added element by element before anything else
// sees them; rows come ascending by column and columns ascending by row, both with the sums;
// a block that sums to zero stays a stored position.
TEST(BlockFinish, RepeatedEntriesAreSummedAndListsSorted) {
    const BlockAdjacency a = adjacency_of(3, {
                                                 {2, 0, {1, 2, 3, 4}},
                                                 {0, 2, {0.5, 0, 0, 0}},
                                                 {1, 1, {1, 1, 1, 1}},
                                                 {2, 0, {10, 20, 30, 40}},
                                                 {0, 0, {7, 0, 0, 7}},
                                                 {1, 1, {-1, -1, -1, -1}},
                                                 {0, 2, {0, 0.25, 0, 0}},
                                                 {2, 0, {0.5, 0.5, 0.5, 0.5}},
                                             });
    // Position (2, 0) sums three blocks element by element: 1 + 10 + 0.5 = 11.5, 2 + 20 + 0.5 =
    // 22.5, and so on. Position (1, 1) sums to all zeros and is still listed.
    const std::vector<std::vector<Slot>> rows = {
        {{0, {7, 0, 0, 7}}, {2, {0.5, 0.25, 0, 0}}},
        {{1, {0, 0, 0, 0}}},
        {{0, {11.5, 22.5, 33.5, 44.5}}},
    };
    const std::vector<std::vector<Slot>> cols = {
        {{0, {7, 0, 0, 7}}, {2, {11.5, 22.5, 33.5, 44.5}}},
        {{1, {0, 0, 0, 0}}},
        {{0, {0.5, 0.25, 0, 0}}},
    };
    EXPECT_EQ(rows_of(a), rows);
    EXPECT_EQ(cols_of(a), cols);
    EXPECT_NO_THROW(a.check_shape());
}

struct BadIndexCase {
    std::string name;
    BlockEntry entry;
};

class BlockFinishBadIndex : public ::testing::TestWithParam<BadIndexCase> {};

TEST_P(BlockFinishBadIndex, IsAnInternalFault) {
    // The bad entry follows a valid diagonal block; with n = 2, index 2 is the first value out of
    // range.
    BlockMatrix m{{{0, 0, {1, 0, 0, 1}}, GetParam().entry}, 2};
    EXPECT_THROW((void)BlockMatrix::finish(std::move(m)), InternalFault);
}

INSTANTIATE_TEST_SUITE_P(BlockFinish, BlockFinishBadIndex,
                         ::testing::Values(BadIndexCase{"row_equal_to_n", {2, 0, {}}},
                                           BadIndexCase{"column_equal_to_n", {0, 2, {}}},
                                           BadIndexCase{"huge_row", {~0ULL, 0, {}}}),
                         [](const auto& info) { return info.param.name; });

// The Newton iteration hands over its entries already sorted, one per position, and finish
// then skips its sort: the result must equal that of the same entries shuffled. Reusing one
// adjacency and scratch across matrices of other shapes gives what a fresh finish gives.
TEST(BlockFinish, SortedInputAndReusedStorageGiveTheFreshResult) {
    for (const Index n : {1ULL, 7ULL, 40ULL}) {
        SCOPED_TRACE(n);
        const std::vector<BlockEntry> shuffled = random_entries(n, 0.2, true, n);
        std::vector<BlockEntry> sorted = shuffled;
        std::sort(sorted.begin(), sorted.end(), [](const BlockEntry& a, const BlockEntry& b) {
            return a.row != b.row ? a.row < b.row : a.col < b.col;
        });
        const BlockAdjacency fresh = adjacency_of(n, shuffled);

        // The starting storage belongs to a fully dense 3-block matrix, so its array lengths
        // differ from those of every n tried.
        BlockAdjacency reused = adjacency_of(3, random_entries(3, 1.0, false, 99));
        FinishScratch scratch;
        BlockMatrix::finish_into(BlockMatrix{sorted, n}, reused, scratch);
        EXPECT_EQ(rows_of(reused), rows_of(fresh));
        EXPECT_EQ(cols_of(reused), cols_of(fresh));
        // The shuffled entries go through the same storage and scratch just after the sorted ones,
        // so whatever the first pass leaves must not change the second result.
        BlockMatrix::finish_into(BlockMatrix{shuffled, n}, reused, scratch);
        EXPECT_EQ(rows_of(reused), rows_of(fresh));
        EXPECT_EQ(cols_of(reused), cols_of(fresh));
    }
}

TEST(BlockFinish, MalformedAdjacencyFailsTheShapeCheck) {
    BlockAdjacency a = adjacency_of(2, {{0, 0, {}}, {1, 1, {}}, {0, 1, {}}});
    // Row 5 lies outside a 2-block matrix.
    a.col_rows[0] = 5;
    EXPECT_THROW(a.check_shape(), InternalFault);
    a = adjacency_of(2, {{0, 0, {}}});
    // After the pop, row_ptr holds n entries instead of n+1.
    a.row_ptr.pop_back();
    EXPECT_THROW(a.check_shape(), InternalFault);
}

} // namespace
