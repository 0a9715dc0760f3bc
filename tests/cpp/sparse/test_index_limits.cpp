#include "fluxweave/sparse/index_limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using fluxweave::sparse::colamd_fits;
using fluxweave::sparse::max_index;

struct LimitCase {
    std::string name;
    std::uint64_t n;
    std::uint64_t nnz;
    bool fits;
};

class ColamdFits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ColamdFits, Decides) {
    const LimitCase& c = GetParam();
    EXPECT_EQ(colamd_fits(c.n, c.nnz), c.fits);
}

// The workspace is a little over 2.2 nnz plus some ints per column: a pattern whose order
// and entry count each fit an int can still be refused, as nnz = 1e9 is.
INSTANTIATE_TEST_SUITE_P(
    SparseIndexLimits, ColamdFits,
    ::testing::Values(
        LimitCase{"empty", 0, 0, true},
        LimitCase{"million_bus_jacobian", 2'000'000, 14'000'000, true},
        LimitCase{"nine_hundred_million_entries", 1000, 900'000'000, true},
        LimitCase{"billion_entries_overflow_the_workspace", 1'000'000, 1'000'000'000, false},
        LimitCase{"order_at_the_int_limit", max_index, 0, false},
        LimitCase{"order_beyond_the_int_limit", max_index + 1, 0, false},
        LimitCase{"entries_beyond_the_int_limit", 10, max_index + 1, false},
        LimitCase{"largest_64_bit_values", ~std::uint64_t{0}, ~std::uint64_t{0}, false}),
    [](const auto& info) { return info.param.name; });

} // namespace
