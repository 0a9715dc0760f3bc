// Winding admittances. The operation order below is part of the contract: the two- and
// three-winding conversions and every test reproduce these exact products and quotients, and
// the series admittance is the textbook quotient 1 / (r + jx), never std::complex division.
#include "fluxweave/network/winding.hpp"

#include <cmath>

#include "fluxweave/types/complex_ops.hpp"

namespace fluxweave::network {

WindingAdmittances transformer_admittances_ex(double u_nom, double u_base, double s_nom, double uk,
                                              double pk, double i0, double p0, double s_base) {
    const double y_base = s_base / (u_base * u_base);

    const double z = ((std::fabs(uk) * u_nom) * u_nom) / s_nom;
    const double r = ((pk * u_nom) * u_nom) / (s_nom * s_nom);
    const double d = z * z - r * r;
    // `d > 0` is false for NaN as well: no reactance is left once losses reach the impedance.
    const double x_mag = d > 0.0 ? std::sqrt(d) : 0.0;
    const double x = uk >= 0.0 ? x_mag : -x_mag;
    const std::complex<double> y =
        types::div_textbook(std::complex<double>{1.0, 0.0}, std::complex<double>{r, x});

    const double y_m = (i0 * s_nom) / (u_nom * u_nom);
    const double g_m = p0 / (u_nom * u_nom);
    const double e = y_m * y_m - g_m * g_m;
    const double b_m = e > 0.0 ? -std::sqrt(e) : 0.0;

    return {types::div_real(y, y_base), {g_m / y_base, b_m / y_base}};
}

} // namespace fluxweave::network
