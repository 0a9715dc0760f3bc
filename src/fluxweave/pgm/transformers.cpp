// Transformer conversion.
//
// Two-winding record: the tap position is clamped to [min(tap_min, tap_max), max(...)],
//   du = (pos - tap_nom) * tap_size, negated when tap_max <= tap_min (a range written backwards
//   means the tap acts the other way), and the complex ratio on the from side is
//   k e^(j clock pi/6) with k = (u1 + du)/u1 (tap on the from side) or u2/(u2 + du) (to side).
//   The nameplate data are referred to u2 and per-unitised on u2; the nodes' rated voltages
//   play no part.
// Three-winding record: a star bus on the first node's rated voltage ur1 and one branch per
//   winding from its node to the star. The pairwise short-circuit data are referred to sn_1
//   (through the NaN-ignoring minimum of the two ratings) and split into a star equivalent;
//   every winding is referred to winding 1's tapped voltage u1' and per-unitised on ur1, and
//   its ratio (u_w' ur1)/(ur_w u1') carries the phase (12 - clock) pi/6 on the winding's side.
//   The tap position is not clamped; du is negated when tap_max <= tap_min, as for two windings.
//
// Tap position differences are taken exactly (64-bit): every value a 32-bit difference can
// hold is unchanged, and extreme positions cannot wrap into a nonsense ratio.
#include "fluxweave/pgm/transformers.hpp"

#include <math.h> // sincos (glibc)

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string_view>

#include "fluxweave/network/winding.hpp"

namespace fluxweave::pgm {

namespace {

constexpr double kPi = 3.141592653589793;

double position_difference(std::int32_t a, std::int32_t b) {
    return static_cast<double>(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b));
}

// ratio * e^(j angle), with sin and cos from one sincos call.
std::complex<double> phased(double ratio, double angle) {
    double s = 0.0;
    double c = 0.0;
    ::sincos(angle, &s, &c);
    return {ratio * c, ratio * s};
}

} // namespace

std::optional<ConvertFault> convert_two_winding(std::span<const PgmTransformer> records,
                                                const NodeMaps& nodes, double s_base_va,
                                                std::vector<types::Transformer>& transformers) {
    for (const PgmTransformer& t : records) {
        const NodeRef* from = nodes.find(t.from_node);
        if (from == nullptr) {
            return missing_node_fault("transformer", t.id, "from_node", t.from_node);
        }
        const NodeRef* to = nodes.find(t.to_node);
        if (to == nullptr) {
            return missing_node_fault("transformer", t.id, "to_node", t.to_node);
        }

        const std::int32_t lo = std::min(t.tap_min, t.tap_max);
        const std::int32_t hi = std::max(t.tap_min, t.tap_max);
        const std::int32_t pos = t.tap_pos < lo ? lo : std::min(t.tap_pos, hi);
        double du = position_difference(pos, t.tap_nom);
        if (!(t.tap_max > t.tap_min)) {
            du = -du; // a range written backwards: the tap acts the other way
        }
        du = du * t.tap_size;

        const double theta = (static_cast<double>(t.clock) * kPi) / 6.0;
        const double k = t.tap_side == 0 ? (du + t.u1) / t.u1 : t.u2 / (du + t.u2);

        const network::WindingAdmittances adm = network::transformer_admittances_ex(
            t.u2, t.u2, t.sn, t.uk, t.pk, t.i0, t.p0, s_base_va);

        transformers.push_back(types::Transformer{adm.y_series, adm.y_shunt, phased(k, theta),
                                                  from->bus, to->bus, t.from_status, t.to_status});
    }
    return std::nullopt;
}

std::optional<ConvertFault>
convert_three_winding(std::span<const PgmThreeWindingTransformer> records, const NodeMaps& nodes,
                      double s_base_va, std::vector<types::Bus>& buses,
                      std::vector<types::Transformer>& transformers) {
    const std::uint64_t node_count = nodes.node_count();
    for (std::size_t ordinal = 0; ordinal < records.size(); ++ordinal) {
        const PgmThreeWindingTransformer& t = records[ordinal];
        const std::uint64_t star = node_count + ordinal;
        const std::uint64_t node_w[3] = {t.node_1, t.node_2, t.node_3};
        double ur_w[3] = {};
        for (int w = 0; w < 3; ++w) {
            const NodeRef* node = nodes.find(node_w[w]);
            if (node == nullptr) {
                static constexpr std::string_view kField[3] = {"node_1", "node_2", "node_3"};
                return missing_node_fault("three_winding_transformer", t.id, kField[w], node_w[w]);
            }
            ur_w[w] = node->u_rated;
        }
        const double ur1 = ur_w[0];

        double du = position_difference(t.tap_pos, t.tap_nom);
        if (!(t.tap_max > t.tap_min)) {
            du = -du;
        }
        du = du * t.tap_size;
        double u1 = t.u1;
        double u2 = t.u2;
        double u3 = t.u3;
        if (t.tap_side == 0) {
            u1 = t.u1 + du;
        } else if (t.tap_side == 1) {
            u2 = t.u2 + du;
        } else {
            u3 = t.u3 + du;
        }

        // Pairwise data referred to sn_1 through the smaller rating of the pair.
        const double m12 = std::fmin(t.sn_1, t.sn_2);
        const double m13 = std::fmin(t.sn_1, t.sn_3);
        const double m23 = std::fmin(t.sn_2, t.sn_3);
        const double uk12 = (t.uk_12 * t.sn_1) / m12;
        const double uk13 = (t.uk_13 * t.sn_1) / m13;
        const double uk23 = (t.uk_23 * t.sn_1) / m23;
        const double pk12 = ((t.sn_1 / m12) * (t.sn_1 / m12)) * t.pk_12;
        const double pk13 = ((t.sn_1 / m13) * (t.sn_1 / m13)) * t.pk_13;
        const double pk23 = ((t.sn_1 / m23) * (t.sn_1 / m23)) * t.pk_23;

        // Star equivalent; windings 2 and 3 scaled back to their own ratings.
        const double rho2 = t.sn_2 / t.sn_1;
        const double rho3 = t.sn_3 / t.sn_1;
        const double uk_w[3] = {((uk12 + uk13) - uk23) * 0.5, (((uk12 + uk23) - uk13) * 0.5) * rho2,
                                (((uk13 + uk23) - uk12) * 0.5) * rho3};
        const double pk_w[3] = {((pk12 + pk13) - pk23) * 0.5,
                                (rho2 * rho2) * (((pk12 + pk23) - pk13) * 0.5),
                                (rho3 * rho3) * (((pk13 + pk23) - pk12) * 0.5)};

        types::Bus star_bus;
        star_bus.index = star;
        star_bus.u_rated = ur1;
        buses.push_back(std::move(star_bus));

        const double sn_w[3] = {t.sn_1, t.sn_2, t.sn_3};
        const double i0_w[3] = {t.i0, 0.0, 0.0};
        const double p0_w[3] = {t.p0, 0.0, 0.0};
        const double u_w[3] = {u1, u2, u3};
        const std::uint8_t status_w[3] = {t.status_1, t.status_2, t.status_3};
        for (int w = 0; w < 3; ++w) {
            const network::WindingAdmittances adm = network::transformer_admittances_ex(
                u1, ur1, sn_w[w], uk_w[w], pk_w[w], i0_w[w], p0_w[w], s_base_va);
            const double a = (u_w[w] * ur1) / (ur_w[w] * u1);
            std::complex<double> tap{a, a * 0.0};
            if (w > 0) {
                const std::int32_t clock = w == 1 ? t.clock_12 : t.clock_13;
                const double steps = static_cast<double>(12 - static_cast<std::int64_t>(clock));
                tap = phased(a, (steps * kPi) / 6.0);
            }
            // Every node was found above.
            transformers.push_back(types::Transformer{adm.y_series, adm.y_shunt, tap,
                                                      nodes.bus(node_w[w]), star, status_w[w], 1});
        }
    }
    return std::nullopt;
}

} // namespace fluxweave::pgm
