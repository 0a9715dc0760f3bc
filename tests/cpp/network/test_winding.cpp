#include "fluxweave/network/winding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>

namespace {

using fluxweave::network::transformer_admittances_ex;
using fluxweave::network::WindingAdmittances;
using C = std::complex<double>;

struct WindingCase {
    std::string name;
    double u_nom, u_base, s_nom, uk, pk, i0, p0, s_base;
};

// Reference by a different road: per-unit impedances on the winding's own rating, moved to the
// system base, inverted with std::complex.
WindingAdmittances reference(const WindingCase& c) {
    const double ratio = c.u_nom / c.u_base;
    const double to_system = (c.s_base / c.s_nom) * ratio * ratio;
    const double z = std::abs(c.uk) * to_system;
    const double r = (c.pk / c.s_nom) * to_system;
    const double x = (z > r ? std::sqrt(z * z - r * r) : 0.0) * (c.uk < 0.0 ? -1.0 : 1.0);
    const double y_m = c.i0 / to_system; // i0 is the no-load admittance on the own rating
    const double g_m = (c.p0 / c.s_nom) / to_system;
    const double b_m = y_m > g_m ? -std::sqrt(y_m * y_m - g_m * g_m) : 0.0;
    return {C{1.0, 0.0} / C{r, x}, C{g_m, b_m}};
}

class WindingAdmittancesTable : public testing::TestWithParam<WindingCase> {};

TEST_P(WindingAdmittancesTable, MatchesPerUnitReference) {
    const WindingCase& c = GetParam();
    const WindingAdmittances got =
        transformer_admittances_ex(c.u_nom, c.u_base, c.s_nom, c.uk, c.pk, c.i0, c.p0, c.s_base);
    const WindingAdmittances want = reference(c);
    const double ys_tol = 1e-12 * std::abs(want.y_series);
    const double ysh_tol = 1e-12 * std::abs(want.y_shunt) + 1e-300;
    EXPECT_NEAR(got.y_series.real(), want.y_series.real(), ys_tol);
    EXPECT_NEAR(got.y_series.imag(), want.y_series.imag(), ys_tol);
    EXPECT_NEAR(got.y_shunt.real(), want.y_shunt.real(), ysh_tol);
    EXPECT_NEAR(got.y_shunt.imag(), want.y_shunt.imag(), ysh_tol);
}

INSTANTIATE_TEST_SUITE_P(
    Nameplates, WindingAdmittancesTable,
    testing::Values(
        WindingCase{"LosslessOnOwnBase", 10e3, 10e3, 1e6, 0.1, 0.0, 0.01, 0.0, 1e6},
        WindingCase{"LossesAndOtherBases", 10.5e3, 10e3, 630e3, 0.06, 6e3, 0.004, 900.0, 1e6},
        WindingCase{"NegativeUkIsCapacitive", 400.0, 420.0, 250e3, -0.04, 2e3, 0.0, 0.0, 1e5},
        WindingCase{"LossesAboveImpedance", 10e3, 10e3, 1e6, 0.01, 5e4, 0.0, 0.0, 1e6},
        WindingCase{"NoLoadLossesAboveNoLoadCurrent", 10e3, 10e3, 1e6, 0.1, 0.0, 0.001, 5e3, 1e6}),
    [](const testing::TestParamInfo<WindingCase>& info) { return info.param.name; });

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
    EXPECT_EQ(y.y_shunt.imag(), 0.0);
    EXPECT_FALSE(std::signbit(y.y_shunt.imag()));
    EXPECT_DOUBLE_EQ(y.y_shunt.real(), 5e-5 / 1e-2);
}

TEST(WindingAdmittances, ZeroImpedanceGivesNonFiniteSeriesAdmittance) {
    const WindingAdmittances y = transformer_admittances_ex(10e3, 10e3, 1e6, 0.0, 0.0, 0, 0, 1e6);
    EXPECT_FALSE(std::isfinite(y.y_series.real()) && std::isfinite(y.y_series.imag()));
}

} // namespace
