// Polar Jacobian of the network injections.
//
// With theta_ij = theta_i - theta_j, s = sin theta_ij, c = cos theta_ij and Y_ij = G + jB:
//   P_i = V_i sum_j V_j (G c + B s),   Q_i = V_i sum_j V_j (G s - B c).
// Off the diagonal (j != i):
//   dP_i/dtheta_j = (G s - B c) V_i V_j        dP_i/dV_j = V_i (B s + G c)
//   dQ_i/dtheta_j = -(B s + G c) V_i V_j       dQ_i/dV_j = (G s - B c) V_i
// On the diagonal the sums collapse into the injections themselves (G, B of Y_ii):
//   dP_i/dtheta_i = -Q_i - V_i^2 B             dP_i/dV_i = G V_i + P_i / V_i
//   dQ_i/dtheta_i = P_i - V_i^2 G              dQ_i/dV_i = Q_i / V_i - B V_i
// so only the off-diagonal kinds need a sine and cosine. Every entry carries its Y-bus element
// and both bus indices, so a refill is one pass over the entries without any lookup.
#include "fluxweave/jacobian/pattern.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fluxweave/fault.hpp"
#include "fluxweave/jacobian/derivatives.hpp"

namespace fluxweave::jacobian {

namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

// s, c = sin, cos(theta_i - theta_j) for an entry that starts a new off-diagonal pair. A pair of
// a PQ bus's active-power row is recorded for that bus's reactive-power row, whose pairs come in
// the same order; a reactive-power pair takes the next record when it names the same buses
// (always, for a pattern made by analyze) and is computed afresh otherwise. Either way s and c
// are those of one sincos of the same difference.
inline void pair_sincos(const Entry& e, const types::Bus& bus_i, const types::Bus& bus_j,
                        FillScratch& scratch, std::size_t& replay, double& s, double& c) {
    const bool q_row = e.kind == EntryKind::QThetaOff || e.kind == EntryKind::QVmOff;
    if (q_row && replay < scratch.angles.size()) {
        const FillScratch::Angle& a = scratch.angles[replay];
        if (a.row_bus == e.row_bus && a.col_bus == e.col_bus) {
            ++replay;
            s = a.s;
            c = a.c;
            return;
        }
    }
    ::sincos(bus_i.voltage_ang - bus_j.voltage_ang, &s, &c);
    if (!q_row && bus_i.bus_type == types::BusType::PQ) {
        scratch.angles.push_back({e.row_bus, e.col_bus, s, c});
    }
}

} // namespace

JacobianPattern JacobianPattern::analyze(std::span<const types::Bus> buses,
                                         const network::YBusSparse& ybus) {
    const std::size_t bus_count = buses.size();
    // Places are 32-bit and none (2^32 - 1) marks "no place". A bus count below 2^32 keeps
    // every bus index and place at most 2^32 - 2, strictly below it.
    check(bus_count <= none, "index out of range: bus count does not fit 32-bit indices");

    // Places in the non-slack list and the PQ list, by bus index.
    std::vector<std::uint32_t> non_slack;
    std::vector<std::uint32_t> pq;
    std::vector<std::uint32_t> non_slack_place(bus_count, none);
    std::vector<std::uint32_t> pq_place(bus_count, none);
    for (const types::Bus& bus : buses) {
        check_index(bus.index, bus_count, "index out of range: bus index not below the bus count");
        const auto i = static_cast<std::uint32_t>(bus.index);
        if (bus.bus_type != types::BusType::Slack) {
            non_slack_place[i] = static_cast<std::uint32_t>(non_slack.size());
            non_slack.push_back(i);
        }
        if (bus.bus_type == types::BusType::PQ) {
            pq_place[i] = static_cast<std::uint32_t>(pq.size());
            pq.push_back(i);
        }
    }
    const std::uint64_t a = non_slack.size();
    const std::uint64_t m = pq.size();
    // An order below 2^32 keeps every row and column at most 2^32 - 2.
    check(a + m <= none, "index out of range: Jacobian order does not fit 32-bit indices");

    // Each stored Y-bus entry of a non-slack row gives at most two P entries, each of a PQ
    // row at most two Q entries; reserving that bound once means no list ever reallocates.
    std::size_t stored = 0;
    for (const std::uint32_t i : non_slack) {
        check_index(i, ybus.row_lists.size(), "index out of range: bus has no Y-bus row");
        stored += ybus.row_lists[i].size();
    }
    for (const std::uint32_t i : pq) {
        stored += ybus.row_lists[i].size();
    }
    JacobianPattern pattern;
    pattern.n = a + m;
    pattern.bus_count = bus_count;
    pattern.row_idx.reserve(2 * stored);
    pattern.col_idx.reserve(2 * stored);
    pattern.entries.reserve(2 * stored);

    const auto append = [&pattern](std::uint64_t row, std::uint64_t col, Complex y, std::uint32_t i,
                                   std::uint32_t j, EntryKind kind) {
        pattern.row_idx.push_back(static_cast<std::uint32_t>(row));
        pattern.col_idx.push_back(static_cast<std::uint32_t>(col));
        pattern.entries.push_back({y, i, j, kind});
    };

    // Active-power rows.
    for (std::uint64_t k = 0; k < a; ++k) {
        const std::uint32_t i = non_slack[k];
        for (const network::YEntry& e : ybus.row_lists[i]) {
            check_index(e.col, bus_count, "index out of range: Y-bus column not below bus count");
            const auto j = static_cast<std::uint32_t>(e.col);
            if (j == i) {
                append(k, k, e.value, i, i, EntryKind::PThetaDiag);
                if (pq_place[i] != none) {
                    append(k, a + pq_place[i], e.value, i, i, EntryKind::PVmDiag);
                }
            } else {
                if (non_slack_place[j] != none) {
                    append(k, non_slack_place[j], e.value, i, j, EntryKind::PThetaOff);
                }
                if (pq_place[j] != none) {
                    append(k, a + pq_place[j], e.value, i, j, EntryKind::PVmOff);
                }
            }
        }
    }

    // Reactive-power rows.
    for (std::uint64_t k = 0; k < m; ++k) {
        const std::uint32_t i = pq[k];
        const std::uint64_t row = a + k;
        for (const network::YEntry& e : ybus.row_lists[i]) {
            check_index(e.col, bus_count, "index out of range: Y-bus column not below bus count");
            const auto j = static_cast<std::uint32_t>(e.col);
            if (j == i) {
                const std::uint32_t c = non_slack_place[i];
                check(c != none, "a PQ bus is always non-slack");
                append(row, c, e.value, i, i, EntryKind::QThetaDiag);
                append(row, row, e.value, i, i, EntryKind::QVmDiag);
            } else {
                if (non_slack_place[j] != none) {
                    append(row, non_slack_place[j], e.value, i, j, EntryKind::QThetaOff);
                }
                if (pq_place[j] != none) {
                    append(row, a + pq_place[j], e.value, i, j, EntryKind::QVmOff);
                }
            }
        }
    }
    return pattern;
}

void JacobianPattern::fill(std::span<const types::Bus> buses, std::span<const double> p,
                           std::span<const double> q, std::vector<double>& values) const {
    FillScratch scratch;
    fill(buses, p, q, values, scratch);
}

void JacobianPattern::fill(std::span<const types::Bus> buses, std::span<const double> p,
                           std::span<const double> q, std::vector<double>& values,
                           FillScratch& scratch) const {
    // Every bus an entry names lies below bus_count (analyze checked it), so these three
    // checks bound every read of the loop below.
    check(buses.size() >= bus_count && p.size() >= bus_count && q.size() >= bus_count,
          "index out of range: fewer buses or injections than the pattern was analysed for");
    // Sized to the entry count and overwritten in full: no allocation once the capacity is
    // there, and no clearing pass when the size already matches.
    values.resize(entries.size());
    double* const out = values.data();
    const Entry* const entry = entries.data();
    const std::size_t count = entries.size();
    // Sine and cosine of the last off-diagonal pair: the P (or Q) angle and magnitude entries
    // of one pair are adjacent, and the same angle difference gives the same values, so the
    // second entry reuses them (a bus index never equals none, as analyze keeps all below it).
    std::uint32_t sc_i = none;
    std::uint32_t sc_j = none;
    double s = 0.0;
    double c = 0.0;
    scratch.angles.clear();
    std::size_t replay = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Entry& e = entry[k];
        const double g = e.y.real();
        const double b = e.y.imag();
        const types::Bus& bus_i = buses[e.row_bus];
        const double vi = bus_i.voltage_mag;
        double value = 0.0;
        switch (e.kind) {
        case EntryKind::PThetaDiag:
            value = derivative::p_theta_diag(q[e.row_bus], vi, b);
            break;
        case EntryKind::PVmDiag:
            value = derivative::p_vm_diag(p[e.row_bus], vi, g);
            break;
        case EntryKind::QThetaDiag:
            value = derivative::q_theta_diag(p[e.row_bus], vi, g);
            break;
        case EntryKind::QVmDiag:
            value = derivative::q_vm_diag(q[e.row_bus], vi, b);
            break;
        default: {
            const types::Bus& bus_j = buses[e.col_bus];
            const double vj = bus_j.voltage_mag;
            if (e.row_bus != sc_i || e.col_bus != sc_j) {
                pair_sincos(e, bus_i, bus_j, scratch, replay, s, c);
                sc_i = e.row_bus;
                sc_j = e.col_bus;
            }
            switch (e.kind) {
            case EntryKind::PThetaOff:
                value = derivative::p_theta_off(g, b, s, c, vi, vj);
                break;
            case EntryKind::PVmOff:
                value = derivative::p_vm_off(g, b, s, c, vi);
                break;
            case EntryKind::QThetaOff:
                value = derivative::q_theta_off(g, b, s, c, vi, vj);
                break;
            case EntryKind::QVmOff:
                value = derivative::q_vm_off(g, b, s, c, vi);
                break;
            default:
                throw InternalFault("diagonal kinds handled above");
            }
            break;
        }
        }
        out[k] = value;
    }
}

std::vector<sparse::RealTriplet>
JacobianPattern::to_triplets(std::span<const double> values) const {
    // The three pattern lists are parallel; taking the least of all four lengths keeps every
    // read in range even for a pattern whose lists were changed by hand.
    const std::size_t count =
        std::min({entries.size(), row_idx.size(), col_idx.size(), values.size()});
    std::vector<sparse::RealTriplet> triplets;
    triplets.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        triplets.push_back({row_idx[k], col_idx[k], values[k]});
    }
    return triplets;
}

} // namespace fluxweave::jacobian
