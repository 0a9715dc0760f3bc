// Complex arithmetic with a fixed formula. std::complex division scales its operands (and may
// take a different path for infinities), which changes the last bits of the result; the model's
// admittances are defined by the textbook quotient, so every division of two complex values in
// the system goes through div_textbook.
#pragma once

#include <complex>

namespace fluxweave::types {

// (a + jb) / (c + jd) = ((a*c + b*d) + j(b*c - a*d)) / (c*c + d*d), without scaling.
inline std::complex<double> div_textbook(std::complex<double> num, std::complex<double> den) {
    const double a = num.real();
    const double b = num.imag();
    const double c = den.real();
    const double d = den.imag();
    const double denom = c * c + d * d;
    return {(a * c + b * d) / denom, (b * c - a * d) / denom};
}

// A complex value divided by a real one: both parts divided.
inline std::complex<double> div_real(std::complex<double> num, double den) {
    return {num.real() / den, num.imag() / den};
}

} // namespace fluxweave::types
