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
#include <bit>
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

// The reverse direction of a pair takes (-s, c) of the forward difference t only where that is
// sure to equal a sine and cosine of its own difference: t nonzero (equal angles give +0 both
// ways, whose negation is not the reverse difference) and finite, and |t| below this bound, where
// the library evaluates sine and cosine by odd and even formulas of |t| alone.
constexpr double odd_even_bound = 2.0;

bool same_bits(Complex a, Complex b) {
    return std::bit_cast<std::uint64_t>(a.real()) == std::bit_cast<std::uint64_t>(b.real()) &&
           std::bit_cast<std::uint64_t>(a.imag()) == std::bit_cast<std::uint64_t>(b.imag());
}

// The Y-bus element (i, j) as a position in the concatenated rows, or none_64 when row i does not
// store column j. `row_start` holds each row's first position.
constexpr std::uint64_t none_64 = std::numeric_limits<std::uint64_t>::max();
std::uint64_t element_of(const network::YBusSparse& ybus, std::span<const std::uint64_t> row_start,
                         std::uint32_t i, std::uint32_t j) {
    const std::vector<network::YEntry>& row = ybus.row_lists[i];
    const auto it =
        std::lower_bound(row.begin(), row.end(), std::uint64_t{j},
                         [](const network::YEntry& e, std::uint64_t col) { return e.col < col; });
    if (it == row.end() || it->col != j) {
        return none_64;
    }
    return row_start[i] + static_cast<std::uint64_t>(it - row.begin());
}

// The plan of a pattern just analysed from ybus: every entry placed in exactly one slot of one
// record. Gives an empty plan (entry_count 0) when the entries do not fit that shape, which a
// pattern made by analyze always does: one Y-bus element per (row bus, column bus), so per
// record and slot one entry, all of a direction carrying that element's value.
FillPlan make_plan(const JacobianPattern& pattern, const network::YBusSparse& ybus) {
    const std::size_t count = pattern.entries.size();
    if (count >= FillPlan::none) {
        return {};
    }
    const std::size_t bus_count = pattern.bus_count;
    std::vector<std::uint64_t> row_start(bus_count + 1, 0);
    for (std::size_t i = 0; i < bus_count; ++i) {
        row_start[i + 1] = row_start[i] + ybus.row_lists[i].size();
    }
    std::vector<std::uint32_t> diagonal_of(bus_count, none);
    std::vector<std::uint32_t> pair_of(row_start[bus_count], none);
    FillPlan plan;
    for (std::size_t k = 0; k < count; ++k) {
        const Entry& e = pattern.entries[k];
        const auto position = static_cast<std::uint32_t>(k);
        std::uint32_t* slot = nullptr;
        switch (e.kind) {
        case EntryKind::PThetaDiag:
        case EntryKind::PVmDiag:
        case EntryKind::QThetaDiag:
        case EntryKind::QVmDiag: {
            if (e.col_bus != e.row_bus) {
                return {};
            }
            std::uint32_t& r = diagonal_of[e.row_bus];
            if (r == none) {
                r = static_cast<std::uint32_t>(plan.diagonals.size());
                FillPlan::Diagonal d;
                d.g = e.y.real();
                d.b = e.y.imag();
                d.bus = e.row_bus;
                plan.diagonals.push_back(d);
            }
            FillPlan::Diagonal& d = plan.diagonals[r];
            if (!same_bits(e.y, Complex(d.g, d.b))) {
                return {};
            }
            const int s = e.kind == EntryKind::PThetaDiag   ? 0
                          : e.kind == EntryKind::PVmDiag    ? 1
                          : e.kind == EntryKind::QThetaDiag ? 2
                                                            : 3;
            slot = &d.pos[s];
            break;
        }
        case EntryKind::PThetaOff:
        case EntryKind::PVmOff:
        case EntryKind::QThetaOff:
        case EntryKind::QVmOff: {
            const std::uint64_t element = element_of(ybus, row_start, e.row_bus, e.col_bus);
            if (e.col_bus == e.row_bus || element == none_64) {
                return {};
            }
            std::uint32_t& r = pair_of[element];
            if (r == none) {
                const std::uint64_t mirror = element_of(ybus, row_start, e.col_bus, e.row_bus);
                if (mirror != none_64 && pair_of[mirror] != none) {
                    r = pair_of[mirror];
                } else {
                    r = static_cast<std::uint32_t>(plan.pairs.size());
                    FillPlan::Pair pr;
                    pr.bus[0] = e.row_bus;
                    pr.bus[1] = e.col_bus;
                    plan.pairs.push_back(pr);
                }
            }
            FillPlan::Pair& pr = plan.pairs[r];
            const int d = pr.bus[0] == e.row_bus ? 0 : 1;
            if (pr.bus[d] != e.row_bus || pr.bus[1 - d] != e.col_bus) {
                return {};
            }
            const bool first_of_direction = pr.pos[d][0] == none && pr.pos[d][1] == none &&
                                            pr.pos[d][2] == none && pr.pos[d][3] == none;
            if (first_of_direction) {
                pr.g[d] = e.y.real();
                pr.b[d] = e.y.imag();
            } else if (!same_bits(e.y, Complex(pr.g[d], pr.b[d]))) {
                return {};
            }
            const int s = e.kind == EntryKind::PThetaOff   ? 0
                          : e.kind == EntryKind::PVmOff    ? 1
                          : e.kind == EntryKind::QThetaOff ? 2
                                                           : 3;
            slot = &pr.pos[d][s];
            break;
        }
        default:
            return {};
        }
        if (*slot != none) {
            return {};
        }
        *slot = position;
    }
    plan.entry_count = count;
    return plan;
}

// The four off-diagonal values of direction d of a pair, at s, c of its own angle difference,
// vi the row bus's magnitude and vj the column bus's.
inline void write_direction(const FillPlan::Pair& pr, int d, double s, double c, double vi,
                            double vj, double* out) {
    const double g = pr.g[d];
    const double b = pr.b[d];
    const std::uint32_t* const pos = pr.pos[d];
    if (pos[0] != FillPlan::none) {
        out[pos[0]] = derivative::p_theta_off(g, b, s, c, vi, vj);
    }
    if (pos[1] != FillPlan::none) {
        out[pos[1]] = derivative::p_vm_off(g, b, s, c, vi);
    }
    if (pos[2] != FillPlan::none) {
        out[pos[2]] = derivative::q_theta_off(g, b, s, c, vi, vj);
    }
    if (pos[3] != FillPlan::none) {
        out[pos[3]] = derivative::q_vm_off(g, b, s, c, vi);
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
    pattern.plan = make_plan(pattern, ybus);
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

void JacobianPattern::fill_by_pairs(std::span<const types::Bus> buses, std::span<const double> p,
                                    std::span<const double> q, std::vector<double>& values,
                                    FillScratch& scratch) const {
    if (plan.entry_count != entries.size() || entries.empty()) {
        fill(buses, p, q, values, scratch);
        return;
    }
    // As in fill: every bus the plan names lies below bus_count, every position below the entry
    // count (make_plan took both from the entries analyze made).
    check(buses.size() >= bus_count && p.size() >= bus_count && q.size() >= bus_count,
          "index out of range: fewer buses or injections than the pattern was analysed for");
    values.resize(entries.size());
    double* const out = values.data();
    // The magnitudes and angles side by side: the pairs read them in no particular order.
    scratch.polar.resize(bus_count);
    std::array<double, 2>* const polar = scratch.polar.data();
    for (std::size_t i = 0; i < bus_count; ++i) {
        polar[i] = {buses[i].voltage_mag, buses[i].voltage_ang};
    }
    const double* const p_data = p.data();
    const double* const q_data = q.data();
    for (const FillPlan::Diagonal& d : plan.diagonals) {
        const double vi = polar[d.bus][0];
        const double p_i = p_data[d.bus];
        const double q_i = q_data[d.bus];
        if (d.pos[0] != FillPlan::none) {
            out[d.pos[0]] = derivative::p_theta_diag(q_i, vi, d.b);
        }
        if (d.pos[1] != FillPlan::none) {
            out[d.pos[1]] = derivative::p_vm_diag(p_i, vi, d.g);
        }
        if (d.pos[2] != FillPlan::none) {
            out[d.pos[2]] = derivative::q_theta_diag(p_i, vi, d.g);
        }
        if (d.pos[3] != FillPlan::none) {
            out[d.pos[3]] = derivative::q_vm_diag(q_i, vi, d.b);
        }
    }
    for (const FillPlan::Pair& pr : plan.pairs) {
        const auto [v0, a0] = polar[pr.bus[0]];
        const auto [v1, a1] = polar[pr.bus[1]];
        const double t = a0 - a1;
        double s = 0.0;
        double c = 0.0;
        ::sincos(t, &s, &c);
        write_direction(pr, 0, s, c, v0, v1, out);
        double s1 = -s;
        double c1 = c;
        if (!(t != 0.0 && std::fabs(t) < odd_even_bound)) {
            ::sincos(a1 - a0, &s1, &c1);
        }
        write_direction(pr, 1, s1, c1, v1, v0, out);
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
