// Per-unit admittances of one transformer winding from its nameplate data.
#pragma once

#include <complex>

namespace fluxweave::network {

struct WindingAdmittances {
    std::complex<double> y_series; // series (short-circuit) admittance, per unit
    std::complex<double> y_shunt;  // magnetising admittance, per unit: conductance, -susceptance
};

// Nameplate data referred to u_nom (V), per-unitised on u_base (V) and s_base (VA):
//   z = |uk| u_nom^2 / s_nom,  r = pk u_nom^2 / s_nom^2 (ohm),  x = +-sqrt(z^2 - r^2), minus for
//   a negative or NaN uk (a signed 0 when r >= z or the difference is NaN);
//   y_series = (1 / (r + jx)) / Y_b, the textbook quotient;
//   y_m = i0 s_nom / u_nom^2,  g_m = p0 / u_nom^2,  y_shunt = (g_m - j sqrt(y_m^2 - g_m^2)) / Y_b
//   (susceptance +0.0 when g_m >= y_m),  Y_b = s_base / u_base^2.
// Pure; nothing is validated: zero or non-finite data give non-finite admittances.
WindingAdmittances transformer_admittances_ex(double u_nom, double u_base, double s_nom, double uk,
                                              double pk, double i0, double p0, double s_base);

} // namespace fluxweave::network
