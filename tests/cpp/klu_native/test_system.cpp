// The native backend behind the Newton iteration's linear-solver contract: the shared
// conformance suite, the structure and packing of the triplets, and the backend's rules.
#include "fluxweave/klu_native/system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "fluxweave/fault.hpp"

#include "../sparse/linear_solver_conformance.hpp"
#include "lu_fixtures.hpp"
#include "lu_reference.hpp"

using fluxweave::klu_native::KluNativeSystem;

// The native backend follows its own contract where the scalar backend's differs: an index not
// below n is an internal fault, values beyond the triplet count are ignored, and rhs has
// exactly n entries.
template <> struct conformance::ContractTraits<KluNativeSystem> {
    static constexpr bool index_not_below_n_is_fault = true;
    static constexpr bool extra_values_ignored = true;
    static constexpr bool rhs_must_have_length_n = true;
};

namespace conformance {
// The shared typed suite runs against KluNativeSystem and reads the traits specialized above, so
// that specialization has to be visible before this instantiation.
INSTANTIATE_TYPED_TEST_SUITE_P(KluNative, LinearSolverConformance, KluNativeSystem);
} // namespace conformance

namespace {

using fluxweave::klu_native::CscStructure;
using fluxweave::sparse::RealTriplet;

// Used by the rule cases as extra or bad values and by small_set_value as its NaN draw.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Keeps triplet order, so element k is triplet k's value; value_map positions index into exactly
// this list.
std::vector<double> values_of(const std::vector<RealTriplet>& ts) {
    std::vector<double> v;
    for (const RealTriplet& t : ts) {
        v.push_back(t.value);
    }
    return v;
}

// An order whose column pointers cannot be counted (n + 1 wraps to 0) is refused before any
// list is sized from it, as is one beyond what the factors can index.
TEST(KluNativeStructure, OrderBeyondTheIndexWidthIsAnInternalFault) {
    // A single valid triplet, so the refusal can only come from the order n.
    const std::vector<RealTriplet> one = {{0, 0, 1.0}};
    // The first n makes n + 1 wrap to 0; the second is the smallest order past max_order.
    for (const std::uint64_t n :
         {std::numeric_limits<std::uint64_t>::max(), fluxweave::klu_native::max_order + 1}) {
        SCOPED_TRACE(n);
        // Both the bare structure builder and create must refuse; (void) discards the result that
        // is never produced.
        EXPECT_THROW((void)KluNativeSystem::build_csc_structure(n, one), fluxweave::InternalFault);
        EXPECT_THROW((void)KluNativeSystem::create(n, one), fluxweave::InternalFault);
    }
}

// Entries come out by column, then ascending row, whatever the triplet order; value_map lists
// each entry's triplet positions ascending.
TEST(KluNativeStructure, SortsByColumnThenRowAndMapsEveryTriplet) {
    const std::vector<RealTriplet> ts = {{2, 1, 1.0}, {0, 0, 2.0}, {1, 1, 3.0}, {2, 1, 4.0},
                                         {0, 2, 5.0}, {1, 0, 6.0}, {0, 0, 7.0}, {2, 1, 8.0}};
    const CscStructure s = KluNativeSystem::build_csc_structure(3, ts);
    // Column 0 holds rows 0 and 1, column 1 rows 1 and 2, column 2 row 0, so the counts 2, 2, 1
    // give the pointers 0, 2, 4, 5.
    EXPECT_EQ(s.col_ptr, (std::vector<std::uint64_t>{0, 2, 4, 5}));
    EXPECT_EQ(s.row_idx, (std::vector<std::uint64_t>{0, 1, 1, 2, 0}));
    // Entry (0,0) gathers triplets 1 and 6, entry (2,1) gathers triplets 0, 3 and 7, and every
    // other entry holds one triplet.
    EXPECT_EQ(s.value_map_ptr, (std::vector<std::uint64_t>{0, 2, 3, 4, 7, 8}));
    EXPECT_EQ(s.value_map, (std::vector<std::uint64_t>{1, 6, 5, 2, 0, 3, 7, 4}));

    std::vector<double> packed;
    KluNativeSystem::pack_values(s, values_of(ts), packed);
    // Entry (0,0) packs 2 + 7 = 9 and entry (2,1) packs 1 + 4 + 8 = 13; single-triplet entries
    // keep their value.
    EXPECT_EQ(packed, (std::vector<double>{9.0, 6.0, 3.0, 13.0, 5.0}));
}

// Sums start from -0.0 and add in triplet order: a lone -0.0 stays -0.0, -0.0 + 0.0 is 0.0, and
// 1e16 + 1 + 1 keeps its order (each 1 is lost to rounding, unlike 1 + 1 + 1e16).
TEST(KluNativeStructure, PackingStartsFromNegativeZeroInTripletOrder) {
    // Entry (0,0) gets one -0.0, (1,0) gets 1e16, 1, 1, (0,1) gets two -0.0, and (1,1) gets 0.0
    // then -0.0.
    const std::vector<RealTriplet> ts = {{0, 0, -0.0}, {1, 1, 0.0},  {1, 1, -0.0}, {0, 1, -0.0},
                                         {0, 1, -0.0}, {1, 0, 1e16}, {1, 0, 1.0},  {1, 0, 1.0}};
    const CscStructure s = KluNativeSystem::build_csc_structure(2, ts);
    std::vector<double> packed;
    KluNativeSystem::pack_values(s, values_of(ts), packed);
    ASSERT_EQ(packed.size(), 4U);
    const double in_order = ((-0.0 + 1e16) + 1.0) + 1.0;
    // Guards the premise: if both orders rounded alike, the next check could not tell the
    // summation order apart.
    ASSERT_NE(in_order, (1.0 + 1.0) + 1e16);
    // Bits are compared because -0.0 == 0.0 under operator==.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(packed[0]), std::bit_cast<std::uint64_t>(-0.0));
    EXPECT_EQ(packed[1], in_order);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(packed[2]), std::bit_cast<std::uint64_t>(-0.0));
    // -0.0 + 0.0 gives +0.0, and adding the later -0.0 keeps +0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(packed[3]), std::bit_cast<std::uint64_t>(0.0));
}

// Repeated triplets solve as their sum; a system whose entries each hold one triplet reads the
// values directly, and both roads give the same solution bit for bit.
TEST(KluNativeSystem, RepeatedTripletsSolveAsTheirSum) {
    const std::vector<RealTriplet> split = {{0, 0, 1.5}, {1, 0, 1.0}, {0, 0, 2.5},  {1, 1, 2.0},
                                            {0, 1, 0.5}, {2, 2, 1.0}, {2, 2, 2.25}, {1, 2, 0.75}};
    // The sums 4.0 and 3.25 are exact in binary, so both lists describe the same matrix.
    const std::vector<RealTriplet> summed = {{0, 0, 1.5 + 2.5}, {1, 0, 1.0},        {1, 1, 2.0},
                                             {0, 1, 0.5},       {2, 2, 1.0 + 2.25}, {1, 2, 0.75}};
    std::optional<KluNativeSystem> a = KluNativeSystem::create(3, split);
    std::optional<KluNativeSystem> b = KluNativeSystem::create(3, summed);
    ASSERT_TRUE(a.has_value() && b.has_value());
    const std::vector<double> rhs = {1.0, -2.0, 3.0};
    // Each system packs its own value list, one summing repeats and one reading values directly.
    const auto xa = a->factor_and_solve_values(values_of(split), rhs);
    const auto xb = b->factor_and_solve_values(values_of(summed), rhs);
    ASSERT_TRUE(xa.has_value() && xb.has_value());
    EXPECT_TRUE(lufix::same_bits(*xa, *xb));
    // Exact equality with the dense reference, not a tolerance.
    EXPECT_EQ(*xa, testgrid::dense_solve(testgrid::dense_of(3, split), rhs));
}

// One create-then-solve scenario with the expected outcome of each step.
struct RuleCase {
    std::string name;
    std::uint64_t n;
    std::vector<RealTriplet> triplets; // the values create factors
    std::vector<double> values;        // the values of the call
    std::vector<double> rhs;
    // Whether create returns a system, which needs a factorization of the triplets' own values.
    bool created;
    // Whether the later call returns a solution; only looked at when created is true.
    bool solved;
};

// Lets gtest print a failing parameter by its name.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class KluNativeRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(KluNativeRules, CreateAndSolve) {
    const RuleCase& c = GetParam();
    std::optional<KluNativeSystem> system = KluNativeSystem::create(c.n, c.triplets);
    ASSERT_EQ(system.has_value(), c.created);
    if (!system) {
        return;
    }
    const std::optional<std::vector<double>> x = system->factor_and_solve_values(c.values, c.rhs);
    ASSERT_EQ(x.has_value(), c.solved);
    if (x) {
        EXPECT_EQ(x->size(), c.n);
        // The reference matrix takes the triplets' positions with the call's values; only the
        // first triplet-count values are read, mirroring the ignored extras.
        std::vector<RealTriplet> now = c.triplets;
        for (std::size_t k = 0; k < now.size(); ++k) {
            now[k].value = c.values[k];
        }
        const std::vector<double> ref = testgrid::dense_solve(testgrid::dense_of(c.n, now), c.rhs);
        for (std::uint64_t i = 0; i < c.n; ++i) {
            // Relative tolerance with a floor of 1, so entries near zero are held to 1e-12
            // absolute.
            EXPECT_NEAR((*x)[i], ref[i], 1e-12 * std::max(1.0, std::fabs(ref[i])));
        }
    }
}

// The matrix [[4, 1], [1, 3]], whose first-value factorization pivots on the diagonal.
const std::vector<RealTriplet> two_by_two = {{0, 0, 4.0}, {1, 0, 1.0}, {0, 1, 1.0}, {1, 1, 3.0}};

// Outcomes: order 0 creates and solves empty; an empty column or the all-ones matrix fails create;
// later value 0 at (0,0) breaks the kept pivot order; pivot 1e-300 with rhs {1e-300, 3} gives x =
// {1, 1}, while rhs 1e10 gives 1e310, which overflows to infinity and is refused; NaN and infinity
// past the fourth value are ignored, while NaN at (1,0) poisons the solution.
INSTANTIATE_TEST_SUITE_P(
    Rules, KluNativeRules,
    ::testing::Values(
        RuleCase{"empty", 0, {}, {}, {}, true, true},
        RuleCase{"column_without_triplet", 2, {{0, 0, 1.0}, {1, 0, 1.0}}, {}, {}, false, false},
        // Column 0 rows {0, 1}, column 1 rows {1, 2}, column 2 empty: structurally singular.
        RuleCase{"structurally_singular",
                 3,
                 {{0, 0, 1.0}, {1, 0, 2.0}, {1, 1, 3.0}, {2, 1, 4.0}},
                 {},
                 {},
                 false,
                 false},
        RuleCase{"zero_pivot_in_first_values",
                 2,
                 {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}},
                 {},
                 {},
                 false,
                 false},
        RuleCase{"later_values_need_another_pivot_order",
                 2,
                 two_by_two,
                 {0.0, 1.0, 1.0, 3.0},
                 {1.0, 1.0},
                 true,
                 false},
        RuleCase{"later_values_with_a_tiny_kept_pivot",
                 2,
                 two_by_two,
                 {1e-300, 0.0, 0.0, 3.0},
                 {1e-300, 3.0},
                 true,
                 true},
        RuleCase{"tiny_pivot_with_an_infinite_solution",
                 2,
                 two_by_two,
                 {1e-300, 0.0, 0.0, 3.0},
                 {1e10, 3.0},
                 true,
                 false},
        RuleCase{"extra_values_ignored",
                 2,
                 two_by_two,
                 {4.0, 1.0, 1.0, 3.0, nan, inf},
                 {1.0, 2.0},
                 true,
                 true},
        RuleCase{"nan_value_refused_by_the_solution",
                 2,
                 two_by_two,
                 {4.0, nan, 1.0, 3.0},
                 {1.0, 2.0},
                 true,
                 false}),
    [](const auto& info) { return info.param.name; });

// A failed call leaves the system usable: the next call equals a fresh system's call, bit for
// bit, because the pivot order is the same (both made from the same first values).
TEST(KluNativeSystem, FailedCallLeavesNoTrace) {
    const lufix::Matrix m = lufix::random_btf({"system", 40, 12, 0.1, 0.3, 0.5, 21});
    std::vector<RealTriplet> ts;
    // One triplet per stored entry, so no position repeats.
    for (std::uint64_t c = 0; c < m.n; ++c) {
        for (std::uint64_t e = m.col_ptr[c]; e < m.col_ptr[c + 1]; ++e) {
            ts.push_back({m.row_idx[e], c, m.values[e]});
        }
    }
    std::vector<double> b(m.n, 1.0);
    std::optional<KluNativeSystem> used = KluNativeSystem::create(m.n, ts);
    std::optional<KluNativeSystem> fresh = KluNativeSystem::create(m.n, ts);
    ASSERT_TRUE(used.has_value() && fresh.has_value());
    // All-zero values give a zero first pivot, so this call has to fail.
    std::vector<double> zeros(ts.size(), 0.0);
    EXPECT_FALSE(used->factor_and_solve_values(zeros, b).has_value());
    std::vector<double> scaled = values_of(ts);
    for (std::size_t k = 0; k < scaled.size(); ++k) {
        // Factors cycle 1.0, 1.05, 1.1, 1.15, 1.2 over k % 5, so the values differ from the first
        // ones while the pattern stays.
        scaled[k] *= 1.0 + 0.05 * static_cast<double>(k % 5);
    }
    const auto x_used = used->factor_and_solve_values(scaled, b);
    const auto x_fresh = fresh->factor_and_solve_values(scaled, b);
    ASSERT_TRUE(x_used.has_value() && x_fresh.has_value());
    EXPECT_TRUE(lufix::same_bits(*x_used, *x_fresh));
    // The stored numeric factors must also match, not only the returned solution.
    EXPECT_TRUE(lufix::same_bits(used->numeric(), fresh->numeric()));
}

// The into form reuses the caller's buffer: no reallocation once it holds n entries.
TEST(KluNativeSystem, IntoFormKeepsTheCallersBuffer) {
    std::optional<KluNativeSystem> system = KluNativeSystem::create(2, two_by_two);
    ASSERT_TRUE(system.has_value());
    std::vector<double> x;
    // Capacity n up front, so a resize to n fits without a new allocation.
    x.reserve(2);
    const double* data = x.data();
    ASSERT_TRUE(system->factor_and_solve_values_into(values_of(two_by_two), {{1.0, 2.0}}, x));
    // Same pointer means the solve wrote into the storage reserved above.
    EXPECT_EQ(x.data(), data);
}

// ---------------------------------------------------------------------------------------------
// The whole backend against the plain transcription: structure by a stable sort, packing from
// -0.0, the real analysis, then the transcribed factor, refactor and solve with the finiteness
// test. Triplets come in random order with repeated positions, values from a small set (ties,
// zeros, now and then NaN), and every call's answer must match bit for bit.

struct ReferenceStructure {
    std::vector<std::uint64_t> col_ptr;
    std::vector<std::uint64_t> row_idx;
    // One list of triplet positions per entry, in the order packing adds them.
    std::vector<std::vector<std::uint64_t>> value_map;
};

// The stable sort keeps equal positions in triplet order, so each value_map list comes out
// ascending.
ReferenceStructure reference_structure(std::uint64_t n, const std::vector<RealTriplet>& ts) {
    std::vector<std::uint64_t> order(ts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        return ts[a].col != ts[b].col ? ts[a].col < ts[b].col : ts[a].row < ts[b].row;
    });
    ReferenceStructure s;
    s.col_ptr.assign(n + 1, 0);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const RealTriplet& t = ts[order[i]];
        // After the sort, repeats of a position sit next to each other, so comparing with the
        // previous triplet finds each one.
        if (i > 0 && ts[order[i - 1]].row == t.row && ts[order[i - 1]].col == t.col) {
            s.value_map.back().push_back(order[i]);
            continue;
        }
        s.row_idx.push_back(t.row);
        s.value_map.push_back({order[i]});
        // Counts entries per column one slot ahead, turned into pointers by the prefix sum below.
        ++s.col_ptr[t.col + 1];
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        // Prefix sum: counts {0, 2, 2, 1} become {0, 2, 4, 5}.
        s.col_ptr[i + 1] += s.col_ptr[i];
    }
    return s;
}

std::vector<double> reference_pack(const ReferenceStructure& s, const std::vector<double>& v) {
    std::vector<double> packed;
    for (const std::vector<std::uint64_t>& positions : s.value_map) {
        // Starting from -0.0 keeps a lone -0.0 negative; starting from 0.0 would turn it into
        // +0.0.
        double sum = -0.0;
        for (const std::uint64_t pos : positions) {
            sum = sum + v[pos];
        }
        packed.push_back(sum);
    }
    return packed;
}

// Draws a value from a small pool that gives ties and both signed zeros, now and then NaN, or else
// 6 * (uniform - 0.5).
double small_set_value(std::uint64_t& state, bool allow_nan) {
    static constexpr double pool[] = {1.0, -1.0, 2.0, 0.5, 1e-3, -5e-4, 0.0, -0.0};
    // Picks 0 to 7 take a pool entry; pick 8 is NaN only when allowed; every other pick takes the
    // scaled uniform draw.
    const std::uint64_t pick = testgrid::lcg_step(state) % 12;
    if (pick < 8) {
        return pool[pick];
    }
    if (pick == 8 && allow_nan) {
        return nan;
    }
    return 6.0 * (testgrid::uniform(state) - 0.5);
}

TEST(KluNativeTranscription, EveryCallMatchesBitForBit) {
    std::uint64_t created = 0;
    std::uint64_t solved = 0;
    std::uint64_t refused = 0;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        // A state derived from the seed makes each case reproducible from the trace.
        std::uint64_t state = seed * 7727 + 3;
        // Orders 0 through 39, including the empty system.
        const std::uint64_t n = testgrid::lcg_step(state) % 40;
        // NaN can be drawn only in every ninth seed.
        const bool allow_nan = seed % 9 == 0;
        std::vector<RealTriplet> ts;
        for (std::uint64_t c = 0; c < n; ++c) {
            for (std::uint64_t r = 0; r < n; ++r) {
                // The diagonal is nearly always filled; off-diagonal odds of 3 / (n + 1) give
                // about three entries per column.
                const double chance = r == c ? 0.97 : 3.0 / static_cast<double>(n + 1);
                while (testgrid::uniform(state) < chance) {
                    ts.push_back({r, c, small_set_value(state, allow_nan)});
                    // Each draw stops with chance 0.7, so the same position is repeated with
                    // chance 0.3.
                    if (testgrid::uniform(state) < 0.7) {
                        break; // now and then the same position again
                    }
                }
            }
        }
        // Fisher-Yates shuffle, so the triplets reach the builder in random order.
        for (std::size_t i = ts.size(); i > 1; --i) {
            std::swap(ts[i - 1], ts[testgrid::lcg_step(state) % i]);
        }

        const ReferenceStructure rs = reference_structure(n, ts);
        const CscStructure s = KluNativeSystem::build_csc_structure(n, ts);
        ASSERT_EQ(s.col_ptr, rs.col_ptr);
        ASSERT_EQ(s.row_idx, rs.row_idx);
        // value_map_ptr carries one more pointer than there are entries.
        ASSERT_EQ(s.value_map_ptr.size(), rs.value_map.size() + 1);
        for (std::size_t e = 0; e < rs.value_map.size(); ++e) {
            ASSERT_EQ(std::vector<std::uint64_t>(s.value_map.begin() + s.value_map_ptr[e],
                                                 s.value_map.begin() + s.value_map_ptr[e + 1]),
                      rs.value_map[e]);
        }

        // The analysis is the backend's own; the reference factors with the same pivot tolerance
        // and the packed first values.
        const lufix::Symbolic sym = fluxweave::klu_native::analyze(n, rs.col_ptr, rs.row_idx);
        std::optional<luref::Factors> ref =
            luref::factor(n, rs.col_ptr, rs.row_idx, KluNativeSystem::pivot_tolerance,
                          reference_pack(rs, values_of(ts)), sym);
        std::optional<KluNativeSystem> system = KluNativeSystem::create(n, ts);
        // create must succeed exactly when the reference factorization does.
        ASSERT_EQ(system.has_value(), ref.has_value());
        if (!system) {
            continue;
        }
        ++created;
        std::vector<double> work(n, 0.0);
        // Call 0 reuses the first values; later calls replace about 30% from the small set and
        // scale the rest by a factor drawn in [0.5, 1.5).
        for (int call = 0; call < 5; ++call) {
            std::vector<double> values = values_of(ts);
            if (call > 0) {
                for (double& v : values) {
                    v = testgrid::uniform(state) < 0.3 ? small_set_value(state, allow_nan)
                                                       : v * (0.5 + testgrid::uniform(state));
                }
            }
            std::vector<double> rhs(n);
            for (double& b : rhs) {
                b = small_set_value(state, false);
            }
            std::optional<std::vector<double>> expected;
            // The refactor reuses the pivot order in *ref; if it fails, the expected answer stays
            // empty.
            if (luref::refactor(n, rs.col_ptr, rs.row_idx, reference_pack(rs, values), sym, *ref,
                                work)) {
                std::vector<double> x = luref::solve(sym, *ref, rhs);
                // A solution with any infinite or NaN entry counts as refused, matching the
                // backend's finiteness test.
                if (std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); })) {
                    expected = std::move(x);
                }
            }
            const std::optional<std::vector<double>> got =
                system->factor_and_solve_values(values, rhs);
            ASSERT_EQ(got.has_value(), expected.has_value());
            if (got) {
                ++solved;
                ASSERT_TRUE(lufix::same_bits(*got, *expected));
            } else {
                ++refused;
            }
        }
    }
    // Floors make sure the random cases really create, solve and refuse, so the checks above are
    // not vacuous.
    EXPECT_GT(created, 100U);
    EXPECT_GT(solved, 300U);
    EXPECT_GT(refused, 30U);
}

} // namespace
