// Real (row, column, value) triplets: the form in which a Jacobian pattern and one set of its
// values reach a linear backend's first structural analysis.
#pragma once

#include <cstdint>

namespace fluxweave::sparse {

// Indices count from 0. A list of these may name a position more than once; a consumer that
// builds a matrix from it adds the values at a repeated position.
struct RealTriplet {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    double value = 0.0;

    friend bool operator==(const RealTriplet&, const RealTriplet&) = default;
};

} // namespace fluxweave::sparse
