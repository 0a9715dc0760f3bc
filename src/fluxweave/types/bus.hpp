// The per-unit bus model. All electrical quantities are per unit on the model's base power,
// the bus's u_rated (V, line-to-line) being its base voltage; angles are radians.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace fluxweave::types {

enum class BusType : std::uint8_t { Slack = 0, PV = 1, PQ = 2 };

// The factor a term is multiplied by at voltage magnitude V: 1, V, V*V.
enum class ZipKind : std::uint8_t { ConstantPower = 0, ConstantCurrent = 1, ConstantImpedance = 2 };

// One voltage-dependent injection, per unit at |V| = 1, signed like the net injection
// (a load's term is negative).
struct ZipTerm {
    double p = 0.0;
    double q = 0.0;
    ZipKind kind = ZipKind::ConstantPower;

    friend bool operator==(const ZipTerm&, const ZipTerm&) = default;
};

struct Bus {
    std::vector<ZipTerm> zip_terms;
    std::uint64_t index = 0;  // always equals the bus's position in its list
    double voltage_mag = 1.0; // set-point for Slack and PV buses, the solution after a solve
    double voltage_ang = 0.0;
    double p_spec = 0.0; // net constant-power injection: generation positive, load negative
    double q_spec = 0.0;
    double q_min = -std::numeric_limits<double>::infinity(); // carried, never enforced
    double q_max = std::numeric_limits<double>::infinity();
    double u_rated = 0.0;
    BusType bus_type = BusType::PQ;

    friend bool operator==(const Bus&, const Bus&) = default;
};

// (P, Q): p_spec and q_spec plus every term, in list order, times 1, V or (p*V)*V, V being
// voltage_mag as stored (no absolute value). Every user of the net injection goes through this
// one function so that the mismatch, the island check and the initial guess agree bit for bit.
// Inline: the Newton mismatch calls it for every bus in every evaluation.
inline std::pair<double, double> effective_injection(const Bus& bus) {
    const double v = bus.voltage_mag;
    double p = bus.p_spec;
    double q = bus.q_spec;
    for (const ZipTerm& term : bus.zip_terms) {
        double a = term.p;
        double c = term.q;
        switch (term.kind) {
        case ZipKind::ConstantPower:
            break;
        case ZipKind::ConstantCurrent:
            a = term.p * v;
            c = term.q * v;
            break;
        case ZipKind::ConstantImpedance:
            a = (term.p * v) * v;
            c = (term.q * v) * v;
            break;
        }
        p = p + a;
        q = q + c;
    }
    return {p, q};
}

} // namespace fluxweave::types
