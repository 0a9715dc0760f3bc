// A bus voltage in rectangular form, the one conversion the injections and both initial-guess
// paths share so that they see the same bits for the same bus.
#pragma once

#include <cmath>

#include "fluxweave/sparse/sparse_matrix.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::network {

// |V| (cos a + j sin a), sine and cosine from one joint evaluation (glibc's sincos).
inline sparse::Complex polar_voltage(const types::Bus& bus) {
    double s = 0.0;
    double c = 0.0;
    ::sincos(bus.voltage_ang, &s, &c);
    return {bus.voltage_mag * c, bus.voltage_mag * s};
}

} // namespace fluxweave::network
