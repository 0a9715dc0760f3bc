// The factors of the native solver: one LU per diagonal block of the block triangular form,
// and the entries above the diagonal blocks kept apart, unfactored.
//
// Coordinates. A matrix handed to `factor` has input rows and input columns. The analysis
// places input row row_order[p] and input column col_order[p] at position p; block b covers
// the positions k1 = block_bounds[b] .. k2 - 1. Inside a block, positions count from 0
// (block-local). Every entry of the column at position p lies in a row of p's block or of an
// earlier block, never below it.
//
// Column entry. An entry of a block column travels as (signed index, value): index >= 0 is a
// block-local row inside the block (during refactorisation: the block-local pivot position of
// its row); index < 0 is an entry above the block, stored as -r - 2 for input row r, so that
// -1 is never used.
//
// Storage of one block's factors (nk columns): with the block's rows taken in the order of
// pivot_rows and its columns in block-local order, the block equals L U, L unit lower
// triangular (diagonal not stored), U upper triangular with its diagonal in u_diag. L and U
// are compressed columns: column k of L is l_pos/l_val[l_ptr[k] .. l_ptr[k + 1]), each entry
// naming the block-local step at which its row became pivot (always > k); column k of U is
// u_pos/u_val[u_ptr[k] .. u_ptr[k + 1]), each entry naming a step j < k. Example, nk = 3:
//
//          | 1          |   | d0  u01  .  |      l_ptr = 0 1 2 2   l_pos = 1 2
//   P B  = | l10  1     | * |     d1   u12|      u_ptr = 0 0 1 2   u_pos = 0 1
//          |  .  l21  1 |   |          d2 |      u_diag = d0 d1 d2
//
// The U entries of a column are kept in the order in which the factorisation's triangular
// solve used them (a topological order: every entry comes after each entry whose L column
// holds its row). Refactorisation replays exactly that order.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace fluxweave::klu_native {

// Positions inside a block's L and U. A Jacobian's order stays far below 2^32 (its factors
// would need hundreds of gigabytes before that), and the narrower index halves the index
// traffic of the refactorisation and the solve. `factor` checks the bound.
using LocalIndex = std::uint32_t;
inline constexpr std::uint64_t max_order = std::numeric_limits<LocalIndex>::max();

struct ColumnEntry {
    std::int64_t index = 0; // block-local row (>= 0) or -r - 2 for input row r above the block
    double value = 0.0;

    friend bool operator==(const ColumnEntry&, const ColumnEntry&) = default;
};

inline constexpr std::int64_t encode_above(std::uint64_t input_row) {
    return -static_cast<std::int64_t>(input_row) - 2;
}
// index < -1. Written -(index + 2) so that no step overflows, the most negative index included.
inline constexpr std::uint64_t decode_above(std::int64_t index) {
    return static_cast<std::uint64_t>(-(index + 2));
}

struct BlockFactor {
    std::vector<std::uint64_t> l_ptr; // nk + 1
    std::vector<LocalIndex> l_pos;
    std::vector<double> l_val;
    std::vector<std::uint64_t> u_ptr; // nk + 1
    std::vector<LocalIndex> u_pos;
    std::vector<double> u_val;
    std::vector<double> u_diag;            // the pivots
    std::vector<std::uint64_t> pivot_rows; // block-local row chosen at each step

    std::uint64_t size() const { return u_diag.size(); }

    friend bool operator==(const BlockFactor&, const BlockFactor&) = default;
};

struct Numeric {
    std::vector<BlockFactor> block_factors; // one per diagonal block, in block order
    // pivot_order[p]: the input row that is pivot at global position p; pivot_inverse its
    // inverse permutation.
    std::vector<std::uint64_t> pivot_order;
    std::vector<std::uint64_t> pivot_inverse;
    // The off-diagonal part: the entries of position p above p's block are
    // off_rows/off_values[off_ptr[p] .. off_ptr[p + 1]), in ascending input row; off_rows holds
    // the position of each entry's row in pivot_order.
    std::vector<std::uint64_t> off_ptr; // n + 1
    std::vector<std::uint64_t> off_rows;
    std::vector<double> off_values;

    friend bool operator==(const Numeric&, const Numeric&) = default;
};

} // namespace fluxweave::klu_native
