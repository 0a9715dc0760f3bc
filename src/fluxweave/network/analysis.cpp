// Bus injections, islands, their classification and the linear initial guess.
//
// Injections: with V_i = |V_i| (cos a_i + j sin a_i) and I = Y V, the power bus i feeds into the
// network is S_i = V_i conj(I_i), so P_i = Re V_i Re I_i + Im V_i Im I_i and
// Q_i = Im V_i Re I_i - Re V_i Im I_i.
//
// Initial guess: every PQ load is taken as the constant admittance -conj(S_i) at its bus, which
// makes the power-flow equations of the PQ buses linear in their voltages:
//   sum_j Y_ij V_j - conj(S_i) V_i = 0   for every PQ bus i,
// the Slack and PV voltages (at their present values) moving to the right-hand side. One
// complex solve over the PQ buses of all islands that hold a Slack bus gives their magnitudes
// and angles. An island without a Slack bus has no voltage to draw its buses from (its
// right-hand side is zero, or a PV set-point at an arbitrary angle) and the solve holds it at
// zero anyway; left in, one bus with nothing attached and nothing drawn gives an empty row and
// takes the guess away from every island. No Y-bus entry joins two islands, so leaving one out
// removes exactly its rows and columns and changes no other row.
#include "fluxweave/network/analysis.hpp"

#include <algorithm>
#include <cmath>

#include "fluxweave/fault.hpp"
#include "fluxweave/network/polar_voltage.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::network {

void power_injections_into(std::span<const types::Bus> buses, const YBusSparse& ybus,
                           Injections& out, std::vector<Complex>& scratch) {
    const std::size_t n = buses.size();
    check(n == ybus.n, "index out of range: bus list length differs from the Y-bus order");
    scratch.resize(2 * n);
    const std::span<Complex> v(scratch.data(), n);
    const std::span<Complex> current(scratch.data() + n, n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = polar_voltage(buses[i]);
    }
    ybus.matrix.mul_vec_into(v, current);
    out.p.resize(n);
    out.q.resize(n);
    double* const p = out.p.data();
    double* const q = out.q.data();
    for (std::size_t i = 0; i < n; ++i) {
        const double vr = v[i].real();
        const double vi = v[i].imag();
        const double ir = current[i].real();
        const double ii = current[i].imag();
        p[i] = vr * ir + vi * ii;
        q[i] = vi * ir - vr * ii;
    }
}

Injections power_injections(std::span<const types::Bus> buses, const YBusSparse& ybus) {
    Injections out;
    std::vector<Complex> scratch;
    power_injections_into(buses, ybus, out, scratch);
    return out;
}

std::vector<Component> connected_components(const YBusSparse& ybus) {
    const std::size_t n = static_cast<std::size_t>(ybus.n);
    check(ybus.row_lists.size() == n, "index out of range: Y-bus has fewer rows than its order");
    std::vector<Component> components;
    std::vector<char> visited(n, 0);
    std::vector<std::uint64_t> stack;
    for (std::size_t s = 0; s < n; ++s) {
        if (visited[s] != 0) {
            continue;
        }
        Component component;
        visited[s] = 1;
        stack.push_back(s);
        while (!stack.empty()) {
            const std::uint64_t u = stack.back();
            stack.pop_back();
            component.push_back(u);
            for (const YEntry& e : ybus.row_lists[u]) {
                check_index(e.col, n, "index out of range: Y-bus column not below the bus count");
                if (e.col != u && visited[e.col] == 0) {
                    visited[e.col] = 1;
                    stack.push_back(e.col);
                }
            }
        }
        std::sort(component.begin(), component.end());
        components.push_back(std::move(component));
    }
    return components;
}

std::vector<Classified> classify(std::span<const Component> components,
                                 std::span<const types::Bus> buses) {
    std::vector<Classified> out;
    out.reserve(components.size());
    for (const Component& component : components) {
        Classified c;
        c.bus_indices = component;
        for (const std::uint64_t i : component) {
            check_index(i, buses.size(), "index out of range: component bus not in the bus list");
            if (buses[i].bus_type == types::BusType::Slack) {
                c.slack_indices.push_back(i);
            }
        }
        if (c.slack_indices.empty()) {
            c.slack_count = SlackCount::NoSlack;
        } else if (c.slack_indices.size() == 1) {
            c.slack_count = SlackCount::OneSlack;
        } else {
            c.slack_count = SlackCount::SeveralSlacks;
        }
        out.push_back(std::move(c));
    }
    return out;
}

IslandLabels island_labels(std::span<const Component> components, std::uint64_t n) {
    IslandLabels labels;
    labels.of_bus.assign(static_cast<std::size_t>(n), 0);
    for (std::size_t c = 0; c < components.size(); ++c) {
        for (const std::uint64_t i : components[c]) {
            check_index(i, labels.of_bus.size(), "index out of range: component bus not below n");
            labels.of_bus[i] = c;
        }
    }
    labels.count = components.size();
    return labels;
}

const IslandLabels& derived_labels(const YBusSparse& ybus) {
    check(ybus.labels.of_bus.size() == ybus.n && ybus.labels.count == ybus.components.size(),
          "Y-bus islands were not derived from its rows");
    return ybus.labels;
}

void mark_fed_islands(const IslandLabels& labels, std::span<const types::Bus> buses,
                      std::vector<char>& fed) {
    check(buses.size() == labels.of_bus.size(),
          "index out of range: bus list length differs from the island labels");
    fed.assign(static_cast<std::size_t>(labels.count), 0);
    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (buses[i].bus_type == types::BusType::Slack) {
            check_index(labels.of_bus[i], fed.size(), "index out of range: island label");
            fed[labels.of_bus[i]] = 1;
        }
    }
}

GuessUnknowns guess_unknowns(const IslandLabels& labels, std::span<const types::Bus> buses,
                             std::vector<char>& fed) {
    mark_fed_islands(labels, buses, fed);
    GuessUnknowns u;
    u.place.assign(buses.size(), GuessUnknowns::none);
    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (buses[i].bus_type == types::BusType::PQ) {
            check_index(labels.of_bus[i], fed.size(), "index out of range: island label");
            if (fed[labels.of_bus[i]] != 0) {
                u.place[i] = u.pq.size();
                u.pq.push_back(i);
            }
        }
    }
    return u;
}

void linear_initial_guess(std::vector<types::Bus>& buses, const YBusSparse& ybus) {
    const std::size_t n = buses.size();
    check(n == ybus.n && ybus.row_lists.size() == n,
          "index out of range: bus list length differs from the Y-bus order");

    std::vector<char> fed;
    const GuessUnknowns unknowns = guess_unknowns(derived_labels(ybus), buses, fed);
    const std::vector<std::uint64_t>& place = unknowns.place;
    const std::vector<std::uint64_t>& pq = unknowns.pq;
    const std::size_t m = pq.size();
    if (m == 0) {
        return;
    }

    std::vector<sparse::ComplexTriplet> triplets;
    std::vector<Complex> b(m, Complex(0.0, 0.0));
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = pq[k];
        const auto [s_re, s_im] = types::effective_injection(buses[i]);
        bool has_diagonal = false;
        Complex& bk = b[k];
        for (const YEntry& e : ybus.row_lists[i]) {
            const std::uint64_t j = e.col;
            check_index(j, n, "index out of range: Y-bus column not below the bus count");
            Complex value = e.value;
            if (j == i) {
                value = {e.value.real() - s_re, e.value.imag() + s_im};
                has_diagonal = true;
            }
            if (place[j] != GuessUnknowns::none) {
                triplets.push_back({k, place[j], value});
            } else {
                const Complex vj = polar_voltage(buses[j]);
                const Complex product{value.real() * vj.real() - value.imag() * vj.imag(),
                                      value.real() * vj.imag() + value.imag() * vj.real()};
                bk = {bk.real() - product.real(), bk.imag() - product.imag()};
            }
        }
        if (!has_diagonal) {
            triplets.push_back({k, k, {-s_re, s_im}});
        }
    }

    const std::optional<std::vector<Complex>> x = sparse::solve_complex(m, triplets, b);
    if (!x) {
        return;
    }
    for (std::size_t k = 0; k < m; ++k) {
        const Complex xk = (*x)[k];
        types::Bus& bus = buses[pq[k]];
        bus.voltage_mag = std::hypot(xk.real(), xk.imag());
        bus.voltage_ang = std::atan2(xk.imag(), xk.real());
    }
}

} // namespace fluxweave::network
