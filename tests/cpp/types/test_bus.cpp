/*
 * Tests effective_injection, which adds each ZIP term of a bus to p_spec and q_spec, scaled by the
 * voltage magnitude as its kind requires. It also tests that a copied Bus holds its own terms.
 * Exact equality is used because each expected value is summed in the same left-to-right order.
 */
#include "fluxweave/types/bus.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using fluxweave::types::Bus;
using fluxweave::types::effective_injection;
using fluxweave::types::ZipKind;
using fluxweave::types::ZipTerm;

// One term of each kind, so each kind's scaling by v shows separately.
Bus bus_with_terms(double v) {
    Bus bus;
    bus.voltage_mag = v;
    bus.p_spec = 0.5;
    bus.q_spec = -0.25;
    bus.zip_terms = {{-0.1, -0.05, ZipKind::ConstantPower},
                     {-0.2, -0.1, ZipKind::ConstantCurrent},
                     {-0.3, -0.15, ZipKind::ConstantImpedance}};
    return bus;
}

TEST(EffectiveInjection, NoTermsGivesSpecExactly) {
    Bus bus;
    bus.voltage_mag = 0.93;
    // 0.1 + 0.2 is not exactly 0.3, so with no terms the result must equal the stored specs bit
    // for bit.
    bus.p_spec = 0.1 + 0.2;
    bus.q_spec = -1e-300;
    const auto [p, q] = effective_injection(bus);
    EXPECT_EQ(p, bus.p_spec);
    EXPECT_EQ(q, bus.q_spec);
}

TEST(EffectiveInjection, TermsFollowTheirKindsLeftToRight) {
    const double v = 0.97;
    const auto [p, q] = effective_injection(bus_with_terms(v));
    // Sum formed left to right from p_spec; the impedance term as (p*V)*V.
    const double p_ref = ((0.5 + -0.1) + (-0.2 * v)) + ((-0.3 * v) * v);
    const double q_ref = ((-0.25 + -0.05) + (-0.1 * v)) + ((-0.15 * v) * v);
    EXPECT_EQ(p, p_ref);
    EXPECT_EQ(q, q_ref);
}

TEST(EffectiveInjection, AtUnitVoltageEveryTermAddsItsOwnValue) {
    const auto [p, q] = effective_injection(bus_with_terms(1.0));
    EXPECT_EQ(p, ((0.5 + -0.1) + -0.2) + -0.3);
    EXPECT_EQ(q, ((-0.25 + -0.05) + -0.1) + -0.15);
}

TEST(EffectiveInjection, AtZeroVoltageOnlyConstantPowerContributes) {
    // At v = 0 the current and impedance terms scale to zero.
    const auto [p, q] = effective_injection(bus_with_terms(0.0));
    EXPECT_EQ(p, 0.5 + -0.1);
    EXPECT_EQ(q, -0.25 + -0.05);
}

TEST(EffectiveInjection, NegativeMagnitudeIsUsedAsStored) {
    Bus bus;
    bus.voltage_mag = -2.0;
    bus.zip_terms = {{1.0, 1.0, ZipKind::ConstantCurrent}};
    // 0 + 1.0 x (-2.0) = -2.0: the sign of the magnitude is kept, not taken as an absolute value.
    EXPECT_EQ(effective_injection(bus).first, -2.0);
}

TEST(BusCopy, CopyOwnsItsTerms) {
    std::vector<Bus> original{bus_with_terms(1.0)};
    std::vector<Bus> copy = original;
    copy[0].voltage_mag = 0.5;
    copy[0].zip_terms[0].p = 42.0;
    copy[0].zip_terms.pop_back();
    // The copy's magnitude and terms were changed, yet the original still compares equal to a
    // fresh bus.
    EXPECT_EQ(original[0], bus_with_terms(1.0));
}

} // namespace
