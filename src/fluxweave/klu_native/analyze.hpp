// The native solver's ordering of one matrix structure (row order, column order, diagonal
// blocks of the block triangular form). Stand-in for the analysis module until it lands; only
// the record is declared here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fluxweave::klu_native {

struct Symbolic {
    std::vector<std::uint64_t> row_order;    // the input row placed at each position
    std::vector<std::uint64_t> col_order;    // the input column placed at each position
    std::vector<std::uint64_t> block_bounds; // first position of every block, then n
};

Symbolic analyze(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                 std::span<const std::uint64_t> row_idx);

} // namespace fluxweave::klu_native
