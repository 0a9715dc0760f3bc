// Branch records of the per-unit model.
#pragma once

#include <complex>
#include <cstdint>

namespace fluxweave::types {

// A series impedance r + jx with a total shunt g + jb split half to each end. A line whose
// from equals to is a pure shunt g + jb at that bus; its r and x play no part.
struct Line {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    double r = 0.0;
    double x = 0.0;
    double b = 0.0;
    double g = 0.0;

    friend bool operator==(const Line&, const Line&) = default;
};

// A two-winding transformer, or one winding of a three-winding transformer between its node
// and its star bus. tap is the complex ratio (magnitude times e^(j shift)) on the from side.
// A status is 1 when that side is connected, 0 when open (conversion refuses any other value).
// Only a transformer with both statuses 1 joins its two buses; with exactly one side 1 it is the
// magnetising admittance seen from that side, and otherwise it takes no part in the network.
struct Transformer {
    std::complex<double> y_series;
    std::complex<double> y_shunt;
    std::complex<double> tap{1.0, 0.0};
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint8_t from_status = 1;
    std::uint8_t to_status = 1;

    // Both sides closed: the one state in which this transformer links its two buses. The
    // Y-bus's coupling stamps (and through their positions the islands and the patterns) and the
    // walk across phase shifts all ask this, so they agree on what an open transformer joins.
    constexpr bool joins_buses() const { return from_status == 1 && to_status == 1; }

    friend bool operator==(const Transformer&, const Transformer&) = default;
};

} // namespace fluxweave::types
