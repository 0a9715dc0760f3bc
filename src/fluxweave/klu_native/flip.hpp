// Flipped indices of the native solver. Where a signed 64-bit index must also carry a mark, the
// index j is stored as -j-2 (0 as -2, 1 as -3), which keeps -1 free to mean "none". Flipping is
// its own inverse on the flipped range; unflip leaves -1 and every non-negative value alone, so
// it can be applied to a value whether or not it was flipped.
#pragma once

#include <cstdint>

namespace fluxweave::klu_native {

// -j-2 for an index j >= 0.
constexpr std::int64_t flip(std::int64_t j) {
    return -j - 2;
}

// The index behind x: -x-2 when x is flipped (below -1), x itself otherwise.
constexpr std::int64_t unflip(std::int64_t x) {
    return x < -1 ? -x - 2 : x;
}

// Whether x holds a flipped index.
constexpr bool is_flipped(std::int64_t x) {
    return x < -1;
}

} // namespace fluxweave::klu_native
