/*
 * Checks IdTable, a table from 64-bit keys to values sized by an announced key count, against
 * std::map as reference over several key distributions. It also covers the empty table and the
 * fault raised once more distinct keys arrive than were announced.
 */
#include "fluxweave/pgm/id_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fluxweave/fault.hpp"

namespace {

using fluxweave::pgm::IdTable;

struct KeySet {
    std::string name;
    std::vector<std::uint64_t> keys;
};

// Builds the keys start + step*i. A large step leaves the low bits all zero: step 2^40 for 4096
// keys climbs to 2^52 while the low 40 bits stay zero.
std::vector<std::uint64_t> strided(std::uint64_t start, std::uint64_t step, std::size_t n) {
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = start + step * i;
    }
    return keys;
}

// The fixed seed 7 gives the same set on every run. Every fifth slot copies keys[i/2], which is
// already filled because i/2 < i: slot 4 repeats slot 2, and slot 9 repeats slot 4. Later
// insertions of a repeated key therefore overwrite earlier values.
std::vector<std::uint64_t> random_with_repeats(std::size_t n) {
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = i % 5 == 4 ? keys[i / 2] : rng();
    }
    return keys;
}

class IdTableAgainstMap : public testing::TestWithParam<KeySet> {};

// Every key finds the value of its last insertion; keys never inserted find nothing.
TEST_P(IdTableAgainstMap, FindsLastValueOfEveryKeyAndNothingElse) {
    const std::vector<std::uint64_t>& keys = GetParam().keys;
    // The announced size counts repeats too, so it is never below the number of distinct keys.
    IdTable<std::uint64_t> table(keys.size());
    std::map<std::uint64_t, std::uint64_t> want;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        table.insert_or_assign(keys[i], i);
        want[keys[i]] = i;
    }
    for (const auto& [key, value] : want) {
        const std::uint64_t* got = table.find(key);
        ASSERT_NE(got, nullptr) << key;
        EXPECT_EQ(*got, value) << key;
    }
    // Presence is judged by the map, so a probe that happens to be in the set, like 1 in Dense,
    // must be found.
    for (std::uint64_t probe : {std::uint64_t{1}, std::uint64_t{12345678901}, ~std::uint64_t{5}}) {
        EXPECT_EQ(table.find(probe) != nullptr, want.count(probe) == 1) << probe;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, IdTableAgainstMap,
    testing::Values(KeySet{"Empty", {}},
                    KeySet{"ZeroAndMax", {0, std::numeric_limits<std::uint64_t>::max()}},
                    KeySet{"Dense", strided(0, 1, 5000)},
                    KeySet{"MultiplesOfALargePowerOfTwo", strided(0, std::uint64_t{1} << 40, 4096)},
                    KeySet{"HighBitsOnly", strided(3, std::uint64_t{1} << 52, 4000)},
                    KeySet{"RandomWithRepeats", random_with_repeats(20000)}),
    [](const testing::TestParamInfo<KeySet>& info) { return info.param.name; });

TEST(IdTable, EmptyTableFindsNothing) {
    const IdTable<double> table(0);
    EXPECT_EQ(table.find(0), nullptr);
    EXPECT_EQ(table.find(std::numeric_limits<std::uint64_t>::max()), nullptr);
}

TEST(IdTable, MoreDistinctKeysThanAnnouncedIsAFaultNotAnEndlessProbe) {
    IdTable<int> table(8); // 16 slots, at most 8 keys
    for (std::uint64_t k = 0; k < 8; ++k) {
        table.insert_or_assign(k, 1);
    }
    table.insert_or_assign(3, 2); // an existing key is no new slot
    EXPECT_THROW(table.insert_or_assign(8, 1), fluxweave::InternalFault);
}

} // namespace
