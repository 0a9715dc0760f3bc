/*
 * Checks a compressed-column pattern and then orders it. Malformed structure is refused with an
 * empty optional; a pointer array too short or pointing past row_idx throws instead. Only checked
 * input reaches build_symmetric_lists and amd_2.
 */
#include "fluxweave/klu_native/amd/amd.hpp"

#include <cstddef>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/amd/aat.hpp"
#include "fluxweave/klu_native/amd/core.hpp"

namespace fluxweave::klu_native::amd {

std::optional<std::vector<std::uint64_t>> amd_order(std::uint64_t n,
                                                    std::span<const std::int64_t> col_ptr,
                                                    std::span<const std::int64_t> row_idx) {
    if (n == 0) {
        return std::vector<std::uint64_t>{};
    }
    if (col_ptr.empty() || col_ptr[0] != 0) {
        return std::nullopt;
    }
    // Reading col_ptr[nn] below needs at least n+1 pointers.
    check(col_ptr.size() > n, "index out of range: fewer than n+1 column pointers");
    const auto nn = static_cast<std::size_t>(n);
    const auto order = static_cast<std::int64_t>(n);
    if (col_ptr[nn] < 0) {
        return std::nullopt;
    }
    for (std::size_t j = 0; j < nn; ++j) {
        const std::int64_t begin = col_ptr[j];
        const std::int64_t end = col_ptr[j + 1];
        if (end < begin) {
            return std::nullopt;
        }
        // begin >= 0 here: col_ptr[0] = 0 and no pointer so far decreased.
        check(static_cast<std::uint64_t>(end) <= row_idx.size(),
              "index out of range: column pointer beyond the row indices");
        // Starting at -1 lets row 0 pass. Any row not above its predecessor fails, so rows 3,3 or
        // 4,2 are refused.
        std::int64_t previous = -1;
        for (std::int64_t p = begin; p < end; ++p) {
            const std::int64_t row = row_idx[static_cast<std::size_t>(p)];
            if (row < 0 || row >= order || row <= previous) {
                return std::nullopt;
            }
            previous = row;
        }
    }
    // build_symmetric_lists depends on the sorted, in-range rows checked above.
    return amd_2(n, build_symmetric_lists(n, col_ptr, row_idx));
}

} // namespace fluxweave::klu_native::amd
