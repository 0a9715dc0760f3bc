#include "fluxweave/solver/newton_raphson_block.hpp"

#include <cmath>
#include <limits>

#include "fluxweave/fault.hpp"
#include "fluxweave/jacobian/derivatives.hpp"

namespace fluxweave::solver {

namespace {

constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

namespace d = jacobian::derivative;

// The blocks of every non-slack bus's Y-bus row at the present voltages, appended in row order
// and, within a row, in the row's stored (ascending) column order: so the entries come strictly
// ascending by (row, column), one per position, and finishing them needs no sort.
void fill_blocks(std::span<const types::Bus> buses, const network::YBusSparse& ybus,
                 const network::Injections& injections, BlockNewtonWorkspace& w) {
    using block_sparse::Block;
    std::vector<block_sparse::BlockEntry>& entries = w.matrix.entries;
    entries.clear();
    const std::uint64_t* const position = w.position.data();
    const std::size_t m = w.non_slack.size();
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint64_t i = w.non_slack[k];
        const types::Bus& bus_i = buses[i];
        const bool pv = bus_i.bus_type == types::BusType::PV;
        const double vi = bus_i.voltage_mag;
        const double p_i = injections.p[i];
        const double q_i = injections.q[i];
        for (const network::YEntry& e : ybus.row_lists[i]) {
            const double g = e.value.real();
            const double b = e.value.imag();
            if (e.col == i) {
                const Block diag{d::p_theta_diag(q_i, vi, b), d::p_vm_diag(p_i, vi, g),
                                 pv ? 0.0 : d::q_theta_diag(p_i, vi, g),
                                 pv ? 1.0 : d::q_vm_diag(q_i, vi, b)};
                entries.push_back({k, k, diag});
                continue;
            }
            const std::uint64_t c = position[e.col];
            if (c == none) {
                continue; // a Slack neighbour: no unknowns, no block
            }
            const types::Bus& bus_j = buses[e.col];
            const double vj = bus_j.voltage_mag;
            double s = 0.0;
            double cs = 0.0;
            ::sincos(bus_i.voltage_ang - bus_j.voltage_ang, &s, &cs);
            const Block off{d::p_theta_off(g, b, s, cs, vi, vj), d::p_vm_off(g, b, s, cs, vi),
                            pv ? 0.0 : d::q_theta_off(g, b, s, cs, vi, vj),
                            pv ? 0.0 : d::q_vm_off(g, b, s, cs, vi)};
            entries.push_back({k, c, off});
        }
    }
}

} // namespace

SolveStats newton_raphson_block_cached(std::span<types::Bus> buses,
                                       const network::YBusSparse& ybus, std::uint64_t max_iter,
                                       double tol,
                                       std::optional<block_sparse::BlockSymbolic>& symbolic_slot,
                                       BlockNewtonWorkspace& w) {
    const std::size_t bus_count = buses.size();
    check(bus_count == ybus.n && ybus.row_lists.size() == bus_count,
          "index out of range: bus list length differs from the Y-bus order");

    // The non-slack list and the position table, from the bus types as they stand.
    w.non_slack.clear();
    w.position.assign(bus_count, none);
    for (std::size_t i = 0; i < bus_count; ++i) {
        check(buses[i].index == i, "index out of range: bus index differs from its position");
        if (buses[i].bus_type != types::BusType::Slack) {
            w.position[i] = w.non_slack.size();
            w.non_slack.push_back(i);
        }
    }
    const std::size_t m = w.non_slack.size();
    // Every column of a non-slack row lies below the bus count: the block fill then reads the
    // position table and the bus list unchecked.
    std::size_t stored = 0;
    for (const std::uint64_t i : w.non_slack) {
        for (const network::YEntry& e : ybus.row_lists[i]) {
            check_index(e.col, bus_count, "index out of range: Y-bus column not below bus count");
        }
        stored += ybus.row_lists[i].size();
    }
    if (symbolic_slot) {
        check(symbolic_slot->n == m, "cached block analysis was built for other bus types");
    }
    w.matrix.n = m;
    w.matrix.entries.reserve(stored);
    w.mismatch.resize(m);

    const auto evaluate = [&] {
        network::power_injections_into(buses, ybus, w.injections, w.injection_scratch);
        const double* const p = w.injections.p.data();
        const double* const q = w.injections.q.data();
        double norm = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint64_t i = w.non_slack[k];
            const auto [p_eff, q_eff] = types::effective_injection(buses[i]);
            block_sparse::Pair& pair = w.mismatch[k];
            pair[0] = p_eff - p[i];
            pair[1] = buses[i].bus_type == types::BusType::PQ ? q_eff - q[i] : 0.0;
            norm = fold_max_abs(norm, pair[0]);
            norm = fold_max_abs(norm, pair[1]);
        }
        return norm;
    };
    const auto step = [&] {
        fill_blocks(buses, ybus, w.injections, w);
        block_sparse::BlockMatrix::finish_into(w.matrix, w.adjacency, w.finish_scratch);
        if (!symbolic_slot) {
            symbolic_slot = block_sparse::BlockSymbolic::analyze(w.adjacency);
        }
        if (!block_sparse::BlockLu::refactor_into(*symbolic_slot, w.adjacency, w.lu,
                                                  w.refactor_work)) {
            return false;
        }
        block_sparse::BlockLu::solve_into(w.lu, w.mismatch, w.x, w.solve_scratch);
        for (std::size_t k = 0; k < m; ++k) {
            types::Bus& bus = buses[w.non_slack[k]];
            bus.voltage_ang += w.x[k][0];
            bus.voltage_mag += w.x[k][1];
        }
        return true;
    };
    return run_newton_frame(max_iter, tol, evaluate, step);
}

SolveStats newton_raphson_block_cached(std::span<types::Bus> buses,
                                       const network::YBusSparse& ybus, std::uint64_t max_iter,
                                       double tol,
                                       std::optional<block_sparse::BlockSymbolic>& symbolic_slot) {
    BlockNewtonWorkspace workspace;
    return newton_raphson_block_cached(buses, ybus, max_iter, tol, symbolic_slot, workspace);
}

} // namespace fluxweave::solver
