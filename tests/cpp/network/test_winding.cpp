/*
 * Checks transformer_admittances_ex, which turns a winding's nameplate data (voltages, rating,
 * short-circuit and no-load values) into series and shunt admittances on the system base. Each
 * table case is checked against two references: `reference` takes a per-unit route on the
 * winding's own rating and must agree within a relative 1e-12, and `nameplate_formula` repeats the
 * ohm-based formulas step for step and must match bit for bit, down to signed zeros and NaN. A
 * seeded random sweep and hand-worked cases cover the clamps where losses exceed impedance or
 * admittance.
 */
#include "fluxweave/network/winding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>

namespace {

using fluxweave::network::transformer_admittances_ex;
using fluxweave::network::WindingAdmittances;
using C = std::complex<double>;

// Fields follow the argument order of transformer_admittances_ex; name becomes the test name and
// the printed parameter.
struct WindingCase {
    std::string name;
    double u_nom, u_base, s_nom, uk, pk, i0, p0, s_base;

    friend void PrintTo(const WindingCase& c, std::ostream* os) { *os << c.name; }
};

// Reference by a different road: per-unit impedances on the winding's own rating, moved to the
// system base, inverted with std::complex.
WindingAdmittances reference(const WindingCase& c) {
    const double ratio = c.u_nom / c.u_base;
    // Per-unit impedance scales by (s_base / s_nom) * (u_nom / u_base)^2; for LossesAndOtherBases
    // that is (1e6 / 630e3) * 1.05^2 = 1.75.
    const double to_system = (c.s_base / c.s_nom) * ratio * ratio;
    const double z = std::abs(c.uk) * to_system;
    const double r = (c.pk / c.s_nom) * to_system;
    // When r reaches z no reactance is left, so x is 0; otherwise x takes the sign of uk, and -0.0
    // counts as positive because -0.0 < 0.0 is false.
    const double x = (z > r ? std::sqrt(z * z - r * r) : 0.0) * (c.uk < 0.0 ? -1.0 : 1.0);
    // Admittances scale opposite to impedances, so the shunt terms are divided by the factor
    // rather than multiplied.
    const double y_m = c.i0 / to_system; // i0 is the no-load admittance on the own rating
    const double g_m = (c.p0 / c.s_nom) / to_system;
    // The magnetising susceptance is negative, and it is clamped to +0.0 when the no-load losses
    // reach the no-load admittance.
    const double b_m = y_m > g_m ? -std::sqrt(y_m * y_m - g_m * g_m) : 0.0;
    return {C{1.0, 0.0} / C{r, x}, C{g_m, b_m}};
}

// The nameplate formulas as written, each product and quotient in its stated order: impedances
// in ohm on u_nom, the series admittance as the textbook quotient (1 + 0j) / (r + jx), both
// admittances divided part by part by Y_b.
WindingAdmittances nameplate_formula(double u_nom, double u_base, double s_nom, double uk,
                                     double pk, double i0, double p0, double s_base) {
    const double y_b = s_base / (u_base * u_base);
    // For LosslessOnOwnBase, z = 0.1 * 1e4 * 1e4 / 1e6 = 10 ohm and y_b = 1e6 / 1e8 = 0.01, so the
    // series admittance is -j0.1 / 0.01 = -j10.
    const double z = ((std::fabs(uk) * u_nom) * u_nom) / s_nom;
    const double r = ((pk * u_nom) * u_nom) / (s_nom * s_nom);
    const double d = z * z - r * r;
    const double x_m = d > 0.0 ? std::sqrt(d) : 0.0;
    // uk >= 0.0 holds for -0.0, so that case keeps +x_m. A NaN uk fails the test, and because d >
    // 0 is then false it gives x = -0.0.
    const double x = uk >= 0.0 ? x_m : -x_m;
    const double den = r * r + x * x;
    // The 0.0 * x and 0.0 * r terms decide the sign of a zero part; a negative r makes 0.0 * r
    // equal -0.0. Dropping them changes the bits that are compared.
    const double y_re = (r + 0.0 * x) / den;
    const double y_im = (0.0 * r - x) / den;
    // i0 is taken on the winding's own rating, so i0 * s_nom / u_nom^2 gives siemens.
    const double y_m = (i0 * s_nom) / (u_nom * u_nom);
    const double g_m = p0 / (u_nom * u_nom);
    const double e = y_m * y_m - g_m * g_m;
    const double b_m = e > 0.0 ? -std::sqrt(e) : 0.0;
    return {{y_re / y_b, y_im / y_b}, {g_m / y_b, b_m / y_b}};
}

// Equal down to the sign of a zero; NaN matches NaN.
bool same_bits(double a, double b) {
    // NaN is tested first because its bit patterns can differ. Every other value is compared by
    // raw bits, so 0.0 and -0.0 count as different.
    return std::isnan(a) ? std::isnan(b)
                         : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expect_bits(const WindingAdmittances& got, const WindingAdmittances& want,
                 const std::string& what) {
    // The four parts are flattened so that a mismatch names the exact part and shows both values.
    const double g[4] = {got.y_series.real(), got.y_series.imag(), got.y_shunt.real(),
                         got.y_shunt.imag()};
    const double w[4] = {want.y_series.real(), want.y_series.imag(), want.y_shunt.real(),
                         want.y_shunt.imag()};
    const char* part[4] = {"y_series.real", "y_series.imag", "y_shunt.real", "y_shunt.imag"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(same_bits(g[i], w[i]))
            << what << " " << part[i] << ": got " << g[i] << ", want " << w[i];
    }
}

class WindingAdmittancesTable : public testing::TestWithParam<WindingCase> {};

TEST_P(WindingAdmittancesTable, MatchesPerUnitReference) {
    const WindingCase& c = GetParam();
    const WindingAdmittances got =
        transformer_admittances_ex(c.u_nom, c.u_base, c.s_nom, c.uk, c.pk, c.i0, c.p0, c.s_base);
    const WindingAdmittances want = reference(c);
    const double ys_tol = 1e-12 * std::abs(want.y_series);
    // Cases with i0 = 0 have a zero shunt, and the 1e-300 keeps their tolerance above zero.
    const double ysh_tol = 1e-12 * std::abs(want.y_shunt) + 1e-300;
    EXPECT_NEAR(got.y_series.real(), want.y_series.real(), ys_tol);
    EXPECT_NEAR(got.y_series.imag(), want.y_series.imag(), ys_tol);
    EXPECT_NEAR(got.y_shunt.real(), want.y_shunt.real(), ysh_tol);
    EXPECT_NEAR(got.y_shunt.imag(), want.y_shunt.imag(), ysh_tol);
}

// Bit for bit: reordering any product (say |uk| (u_nom u_nom)) or using a scaled complex
// quotient changes the last bits of these results.
TEST_P(WindingAdmittancesTable, MatchesTheNameplateFormulaBitForBit) {
    const WindingCase& c = GetParam();
    expect_bits(
        transformer_admittances_ex(c.u_nom, c.u_base, c.s_nom, c.uk, c.pk, c.i0, c.p0, c.s_base),
        nameplate_formula(c.u_nom, c.u_base, c.s_nom, c.uk, c.pk, c.i0, c.p0, c.s_base), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Nameplates, WindingAdmittancesTable,
    testing::Values(
        WindingCase{"LosslessOnOwnBase", 10e3, 10e3, 1e6, 0.1, 0.0, 0.01, 0.0, 1e6},
        WindingCase{"LossesAndOtherBases", 10.5e3, 10e3, 630e3, 0.06, 6e3, 0.004, 900.0, 1e6},
        WindingCase{"NegativeUkIsCapacitive", 400.0, 420.0, 250e3, -0.04, 2e3, 0.0, 0.0, 1e5},
        WindingCase{"LossesAboveImpedance", 10e3, 10e3, 1e6, 0.01, 5e4, 0.0, 0.0, 1e6},
        WindingCase{"NoLoadLossesAboveNoLoadCurrent", 10e3, 10e3, 1e6, 0.1, 0.0, 0.001, 5e3, 1e6},
        WindingCase{"NegativeUkWithLossesAboveImpedance", 10e3, 10e3, 1e6, -0.01, 5e4, 0.0, 0.0,
                    1e6},
        WindingCase{"NegativeZeroUk", 10e3, 11e3, 1e6, -0.0, 3e3, 0.0, 0.0, 1e6},
        WindingCase{"NegativeLosses", 20e3, 20e3, 40e6, 0.12, -1e5, 0.0, 0.0, 1e6},
        WindingCase{"NaNUkWithNegativeLosses", 10e3, 10e3, 1e6,
                    std::numeric_limits<double>::quiet_NaN(), -1e4, 0.0, 0.0, 1e6}),
    [](const testing::TestParamInfo<WindingCase>& info) { return info.param.name; });

TEST(WindingAdmittances, RandomNameplatesMatchTheFormulaBitForBit) {
    // Seed 11 makes the 2000 nameplates the same on every run.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 2000; ++i) {
        const double u_nom = 100.0 + 4e5 * unit(rng);
        const double u_base = 100.0 + 4e5 * unit(rng);
        const double s_nom = 1e4 + 1e9 * unit(rng);
        // Every seventh case moves uk down into [-0.2, 0.1), which reaches negative reactances.
        const double uk = 0.3 * unit(rng) - (i % 7 == 0 ? 0.2 : 0.0);
        // Every fifth case has a hundredfold larger pk, which pushes r toward or past z and
        // reaches the reactance clamp.
        const double pk = (i % 5 == 0 ? 1e-3 : 1e-5) * s_nom * unit(rng);
        const double i0 = 0.05 * unit(rng);
        // Every third case has tenfold core losses, so g_m can exceed y_m and reach the
        // susceptance clamp.
        const double p0 = (i % 3 == 0 ? 0.1 : 0.01) * i0 * s_nom * unit(rng);
        const double s_base = 1e5 + 1e8 * unit(rng);
        expect_bits(transformer_admittances_ex(u_nom, u_base, s_nom, uk, pk, i0, p0, s_base),
                    nameplate_formula(u_nom, u_base, s_nom, uk, pk, i0, p0, s_base),
                    "nameplate " + std::to_string(i));
    }
}

TEST(WindingAdmittances, LosslessWindingOnItsOwnBaseIsMinusJTenAndMinusJHundredth) {
    const WindingAdmittances y =
        transformer_admittances_ex(10e3, 10e3, 1e6, 0.1, 0.0, 0.01, 0.0, 1e6);
    EXPECT_EQ(y.y_series.real(), 0.0);
    EXPECT_NEAR(y.y_series.imag(), -10.0, 1e-12);
    EXPECT_EQ(y.y_shunt.real(), 0.0);
    EXPECT_NEAR(y.y_shunt.imag(), -0.01, 1e-15);
}

TEST(WindingAdmittances, LossesAtOrAboveImpedanceLeaveAPurelyRealSeriesBranch) {
    // z = 0.01 * 100 ohm = 1 ohm, r = 5e4 * 1e8 / 1e12 = 5 ohm: no reactance is left.
    const WindingAdmittances y = transformer_admittances_ex(10e3, 10e3, 1e6, 0.01, 5e4, 0, 0, 1e6);
    EXPECT_EQ(y.y_series.imag(), 0.0);
    // The series branch is 1 / 5 S in ohm terms; divided by y_b = 1e6 / 1e8 = 0.01, that gives 20.
    EXPECT_DOUBLE_EQ(y.y_series.real(), (1.0 / 5.0) / (1e6 / 1e8));
}

TEST(WindingAdmittances, NegativeUkGivesNegativeReactance) {
    const WindingAdmittances y = transformer_admittances_ex(10e3, 10e3, 1e6, -0.1, 0, 0, 0, 1e6);
    EXPECT_NEAR(y.y_series.imag(), 10.0, 1e-12);
}

TEST(WindingAdmittances, NoLoadLossesAboveNoLoadAdmittanceGivePositiveZeroSusceptance) {
    // y_m = 1e-3 * 1e6 / 1e8 = 1e-5 S, g_m = 5e3 / 1e8 = 5e-5 S.
    const WindingAdmittances y =
        transformer_admittances_ex(10e3, 10e3, 1e6, 0.1, 0.0, 0.001, 5e3, 1e6);
    // With g_m above y_m, the clamp must yield +0.0 and not -0.0.
    EXPECT_EQ(y.y_shunt.imag(), 0.0);
    EXPECT_FALSE(std::signbit(y.y_shunt.imag()));
    EXPECT_DOUBLE_EQ(y.y_shunt.real(), 5e-5 / 1e-2);
}

TEST(WindingAdmittances, ZeroImpedanceGivesNonFiniteSeriesAdmittance) {
    // With uk = 0 and pk = 0, both r and x are 0, so den is 0 and the quotient cannot be finite.
    const WindingAdmittances y = transformer_admittances_ex(10e3, 10e3, 1e6, 0.0, 0.0, 0, 0, 1e6);
    EXPECT_FALSE(std::isfinite(y.y_series.real()) && std::isfinite(y.y_series.imag()));
}

} // namespace
