#pragma once

#include <complex>
#include <cstdint>

namespace fluxweave::network {

// One fixed shunt admittance, per unit, at bus_index.
struct ShuntAdm {
    std::complex<double> y;
    std::uint64_t bus_index = 0;

    friend bool operator==(const ShuntAdm&, const ShuntAdm&) = default;
};

} // namespace fluxweave::network
