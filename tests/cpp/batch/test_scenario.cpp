/*
 * Exercises apply_overrides and uniform_load_scaling on bus lists from the fixtures.
 * apply_overrides is checked case by case on bus 1 of the meshed test network, including that
 * unset fields and the other buses stay as loaded and that an index past the list raises
 * InternalFault. uniform_load_scaling is checked on a hand-built template: which buses get an
 * override, the signs of scaled zeros and NaN, and that feeding its output back through
 * apply_overrides with factor zero clears injections but keeps the voltage-dependent terms.
 */
#include "batch_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace batchtest {
namespace {

using fluxweave::InternalFault;
using fluxweave::batch::apply_overrides;
using fluxweave::batch::uniform_load_scaling;

// ---- apply_overrides ------------------------------------------------------------------------

struct OverrideCase {
    const char* name;
    std::vector<BusOverride> overrides;
    double p, q, v; // bus 1 afterwards (loaded: p 0.4, q 0.0, v 1.01)
};

class Overrides : public ::testing::TestWithParam<OverrideCase> {};

// Field by field, in list order: a later override replaces only what it carries. The type,
// terms, limits and the other buses stay as loaded.
TEST_P(Overrides, AppliedFieldByField) {
    const OverrideCase& c = GetParam();
    const Network net = testnet::meshed(true);
    std::vector<Bus> buses = net.buses;
    apply_overrides(buses, c.overrides);
    EXPECT_EQ(buses[1].p_spec, c.p);
    EXPECT_EQ(buses[1].q_spec, c.q);
    EXPECT_EQ(buses[1].voltage_mag, c.v);
    // Restoring the three overridable fields from the loaded bus makes any other changed field,
    // such as the type or limits, show up as an inequality.
    Bus rest = buses[1];
    rest.p_spec = net.buses[1].p_spec;
    rest.q_spec = net.buses[1].q_spec;
    rest.voltage_mag = net.buses[1].voltage_mag;
    EXPECT_EQ(rest, net.buses[1]);
    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (i != 1) {
            EXPECT_EQ(buses[i], net.buses[i]) << "bus " << i;
        }
    }
}

// Builds an override aimed at bus 1; a nullopt field leaves that field of the bus untouched.
BusOverride only(std::optional<double> p, std::optional<double> q, std::optional<double> v) {
    return BusOverride{.p_spec = p, .q_spec = q, .voltage_mag = v, .bus_index = 1};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Overrides,
    ::testing::Values(
        OverrideCase{"None", {}, 0.4, 0.0, 1.01},
        OverrideCase{"Empty", {only(std::nullopt, std::nullopt, std::nullopt)}, 0.4, 0.0, 1.01},
        OverrideCase{"PandQ", {only(0.7, -0.2, std::nullopt)}, 0.7, -0.2, 1.01},
        OverrideCase{"SecondCarriesOnlyQ",
                     {only(0.7, -0.2, std::nullopt), only(std::nullopt, 0.3, std::nullopt)},
                     0.7,
                     0.3,
                     1.01},
        OverrideCase{"VoltageSetPoint", {only(std::nullopt, std::nullopt, 1.04)}, 0.4, 0.0, 1.04},
        OverrideCase{"LaterWins",
                     {only(0.1, 0.1, 1.0), only(0.2, std::nullopt, 1.03), only(0.3, 0.5, 0.99)},
                     0.3,
                     0.5,
                     0.99}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplyOverrides, BusOutsideTheListIsAnInternalFault) {
    std::vector<Bus> buses = testnet::meshed(false).buses;
    // set_pq targets index 5, which this test takes to lie past the meshed network's buses, so
    // apply_overrides must raise InternalFault rather than write there.
    EXPECT_THROW(apply_overrides(buses, std::vector<BusOverride>{set_pq(5, 0.0, 0.0)}),
                 InternalFault);
}

// ---- uniform_load_scaling -------------------------------------------------------------------

// Buses: 0 no injection but voltage-dependent terms; 1 p and q; 2 only q; 3 p = -0.0 and
// q = 0.0; 4 p NaN; 5 p only.
std::vector<Bus> scaling_template() {
    std::vector<Bus> buses = {bus(BusType::PQ),
                              bus(BusType::PQ, 1.0, -0.5, -0.25),
                              bus(BusType::PQ, 1.0, 0.0, 0.125),
                              bus(BusType::PQ, 1.0, -0.0, 0.0),
                              bus(BusType::PQ, 1.0, std::numeric_limits<double>::quiet_NaN(), 0.0),
                              bus(BusType::PV, 1.02, 0.75, 0.0)};
    buses[0].zip_terms = {{-0.3, -0.1, ZipKind::ConstantImpedance}};
    buses[3].zip_terms = {{-0.3, -0.1, ZipKind::ConstantCurrent}};
    for (std::size_t i = 0; i < buses.size(); ++i) {
        buses[i].index = i;
    }
    return buses;
}

TEST(UniformLoadScaling, FactorOneRepeatsTheTemplatesNonZeroInjections) {
    const std::vector<Bus> t = scaling_template();
    const auto overrides = uniform_load_scaling(t, 1.0);
    ASSERT_EQ(overrides.size(), 4u);
    // Buses 0 and 3 have zero p and q (3 with p = -0.0), so they are skipped despite their zip
    // terms; the overrides come out in bus order.
    const std::uint64_t want[] = {1, 2, 4, 5};
    for (std::size_t k = 0; k < overrides.size(); ++k) {
        const Bus& b = t[want[k]];
        EXPECT_EQ(overrides[k].bus_index, want[k]);
        EXPECT_FALSE(overrides[k].voltage_mag.has_value());
        ASSERT_TRUE(overrides[k].p_spec && overrides[k].q_spec);
        // NaN compares unequal to itself, so the NaN p of bus 4 is checked with isnan instead of
        // EXPECT_EQ.
        if (std::isnan(b.p_spec)) {
            EXPECT_TRUE(std::isnan(*overrides[k].p_spec));
        } else {
            EXPECT_EQ(*overrides[k].p_spec, b.p_spec);
        }
        EXPECT_EQ(*overrides[k].q_spec, b.q_spec);
    }
}

// A bus with only q non-zero gets p = 0.0 * factor, which is -0.0 for a negative factor; buses
// with zero constant-power injection (minus zero included) get none whatever their terms.
TEST(UniformLoadScaling, SignsAndSkippedBuses) {
    const std::vector<Bus> t = scaling_template();
    const auto overrides = uniform_load_scaling(t, -2.0);
    ASSERT_EQ(overrides.size(), 4u);
    EXPECT_EQ(overrides[0].bus_index, 1u);
    // Bus 1: p -0.5 * -2.0 = 1.0 and q -0.25 * -2.0 = 0.5.
    EXPECT_EQ(*overrides[0].p_spec, 1.0);
    EXPECT_EQ(*overrides[0].q_spec, 0.5);
    EXPECT_EQ(overrides[1].bus_index, 2u);
    EXPECT_EQ(*overrides[1].p_spec, 0.0);
    EXPECT_TRUE(std::signbit(*overrides[1].p_spec));
    EXPECT_EQ(*overrides[1].q_spec, -0.25);
    EXPECT_EQ(overrides[2].bus_index, 4u);
    EXPECT_TRUE(std::isnan(*overrides[2].p_spec));
    EXPECT_EQ(*overrides[2].q_spec, 0.0);
    // Bus 4: q 0.0 * -2.0 is -0.0, which EXPECT_EQ accepts as equal to 0.0, so signbit checks the
    // sign.
    EXPECT_TRUE(std::signbit(*overrides[2].q_spec));
    EXPECT_EQ(overrides[3].bus_index, 5u);
    // Bus 5: 0.75 * -2.0 = -1.5; being a PV bus does not exclude it from scaling.
    EXPECT_EQ(*overrides[3].p_spec, -1.5);
}

TEST(UniformLoadScaling, FactorZeroClearsInjectionsButNotTerms) {
    std::vector<Bus> buses = scaling_template();
    apply_overrides(buses, uniform_load_scaling(buses, 0.0));
    const std::vector<Bus> t = scaling_template();
    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (i != 4) { // NaN * 0 stays NaN
            EXPECT_EQ(buses[i].p_spec, 0.0) << i;
        }
        EXPECT_EQ(buses[i].q_spec, 0.0) << i;
        // Scaling writes only p and q, so the zip terms of buses 0 and 3 survive a zero factor
        // unchanged.
        EXPECT_EQ(buses[i].zip_terms, t[i].zip_terms) << i;
    }
}

} // namespace
} // namespace batchtest
