#include "fluxweave/solver/newton_raphson_block.hpp"

#include <cmath>
#include <limits>

#include "fluxweave/fault.hpp"
#include "fluxweave/jacobian/derivatives.hpp"

namespace fluxweave::solver {

namespace {

constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

namespace d = jacobian::derivative;

// Calls put(e, k, c, block) for the e-th block of the Jacobian at the present voltages: for
// each non-slack bus k in order, one block per stored element of its Y-bus row whose column is
// not a Slack bus, in the row's (ascending) column order. Every off-diagonal block evaluates the
// sine and cosine of its own difference theta_i - theta_j: its mirror's (-sin, cos) would differ
// in the sign of a zero (both differences are +0 for equal angles) and of a NaN.
template <typename Put>
void walk_blocks(std::span<const types::Bus> buses, const network::YBusSparse& ybus,
                 const network::Injections& injections, const BlockNewtonWorkspace& w, Put put) {
    using block_sparse::Block;
    const std::uint64_t* const position = w.position.data();
    const std::size_t m = w.non_slack.size();
    std::size_t e = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint64_t i = w.non_slack[k];
        const types::Bus& bus_i = buses[i];
        const bool pv = bus_i.bus_type == types::BusType::PV;
        const double vi = bus_i.voltage_mag;
        const double p_i = injections.p[i];
        const double q_i = injections.q[i];
        for (const network::YEntry& y : ybus.row_lists[i]) {
            const double g = y.value.real();
            const double b = y.value.imag();
            if (y.col == i) {
                put(e++, k, k,
                    Block{d::p_theta_diag(q_i, vi, b), d::p_vm_diag(p_i, vi, g),
                          pv ? 0.0 : d::q_theta_diag(p_i, vi, g),
                          pv ? 1.0 : d::q_vm_diag(q_i, vi, b)});
                continue;
            }
            const std::uint64_t c = position[y.col];
            if (c == none) {
                continue; // a Slack neighbour: no unknowns, no block
            }
            const types::Bus& bus_j = buses[y.col];
            const double vj = bus_j.voltage_mag;
            double s = 0.0;
            double cs = 0.0;
            ::sincos(bus_i.voltage_ang - bus_j.voltage_ang, &s, &cs);
            put(e++, k, c,
                Block{d::p_theta_off(g, b, s, cs, vi, vj), d::p_vm_off(g, b, s, cs, vi),
                      pv ? 0.0 : d::q_theta_off(g, b, s, cs, vi, vj),
                      pv ? 0.0 : d::q_vm_off(g, b, s, cs, vi)});
        }
    }
}

// After a finish of entries strictly ascending by (row, column), block e sits at row slot e;
// col_slot[e] is its slot in the column lists. Entries that shared a position (a Y-bus row
// naming one column twice, which loading never makes) were added by the finish and have no
// slot of their own: such a structure is not kept, and every step fills and finishes anew.
void map_slots(BlockNewtonWorkspace& w) {
    const block_sparse::BlockAdjacency& a = w.adjacency;
    const std::size_t count = a.row_cols.size();
    if (count != w.matrix.entries.size()) {
        w.structure_made = false;
        return;
    }
    w.col_slot.resize(count);
    std::vector<std::uint64_t>& cursor = w.finish_scratch.cursor;
    cursor.assign(a.col_ptr.begin(), a.col_ptr.end() - 1);
    for (std::uint64_t r = 0; r < a.n; ++r) {
        for (std::uint64_t e = a.row_ptr[r]; e < a.row_ptr[r + 1]; ++e) {
            w.col_slot[e] = cursor[a.row_cols[e]]++;
        }
    }
    w.structure_made = true;
}

} // namespace

void fill_block_jacobian(std::span<const types::Bus> buses, const network::YBusSparse& ybus,
                         const network::Injections& injections, BlockNewtonWorkspace& w) {
    std::vector<block_sparse::BlockEntry>& entries = w.matrix.entries;
    entries.clear();
    walk_blocks(buses, ybus, injections, w,
                [&](std::size_t, std::uint64_t k, std::uint64_t c, const block_sparse::Block& b) {
                    entries.push_back({k, c, b});
                });
}

bool refill_block_adjacency(std::span<const types::Bus> buses, const network::YBusSparse& ybus,
                            const network::Injections& injections, BlockNewtonWorkspace& w) {
    const block_sparse::BlockAdjacency& a = w.adjacency;
    if (!w.structure_made || a.n != w.non_slack.size()) {
        return false;
    }
    const std::size_t count = a.row_cols.size();
    block_sparse::Block* const row_blocks = w.adjacency.row_blocks.data();
    block_sparse::Block* const col_blocks = w.adjacency.col_blocks.data();
    const std::uint64_t* const row_ptr = a.row_ptr.data();
    const std::uint64_t* const row_cols = a.row_cols.data();
    const std::uint64_t* const col_slot = w.col_slot.data();
    bool same = true;
    std::size_t walked = 0;
    walk_blocks(buses, ybus, injections, w,
                [&](std::size_t e, std::uint64_t k, std::uint64_t c, const block_sparse::Block& b) {
                    walked = e + 1;
                    if (e < count && row_cols[e] == c && e >= row_ptr[k] && e < row_ptr[k + 1]) {
                        row_blocks[e] = b;
                        col_blocks[col_slot[e]] = b;
                    } else {
                        same = false;
                    }
                });
    return same && walked == count;
}

void set_block_unknowns(std::span<const types::Bus> buses, const network::YBusSparse& ybus,
                        BlockNewtonWorkspace& w) {
    const std::size_t bus_count = buses.size();
    check(bus_count == ybus.n && ybus.row_lists.size() == bus_count,
          "index out of range: bus list length differs from the Y-bus order");
    w.non_slack.clear();
    w.position.assign(bus_count, none);
    for (std::size_t i = 0; i < bus_count; ++i) {
        check(buses[i].index == i, "index out of range: bus index differs from its position");
        if (buses[i].bus_type != types::BusType::Slack) {
            w.position[i] = w.non_slack.size();
            w.non_slack.push_back(i);
        }
    }
    std::size_t stored = 0;
    for (const std::uint64_t i : w.non_slack) {
        for (const network::YEntry& e : ybus.row_lists[i]) {
            check_index(e.col, bus_count, "index out of range: Y-bus column not below bus count");
        }
        stored += ybus.row_lists[i].size();
    }
    w.matrix.n = w.non_slack.size();
    w.matrix.entries.reserve(stored);
}

SolveStats newton_raphson_block_cached(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                                       std::uint64_t max_iter, double tol,
                                       std::optional<block_sparse::BlockSymbolic>& symbolic_slot,
                                       BlockNewtonWorkspace& w, const StopCheck& stop) {
    set_block_unknowns(buses, ybus, w);
    const std::size_t m = w.non_slack.size();
    if (symbolic_slot) {
        check(symbolic_slot->n == m, "cached block analysis was built for other bus types");
    }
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
        // Blocks are written straight into the finished lists' slots (one block per position,
        // so the sums of a finish are the blocks themselves). A workspace without lists, or with
        // those of another block structure, gets them made: fill, finish, map.
        if (!refill_block_adjacency(buses, ybus, w.injections, w)) {
            fill_block_jacobian(buses, ybus, w.injections, w);
            block_sparse::BlockMatrix::finish_into(w.matrix, w.adjacency, w.finish_scratch);
            map_slots(w);
        }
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
    return run_newton_frame(max_iter, tol, evaluate, step, stop);
}

SolveStats newton_raphson_block_cached(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                                       std::uint64_t max_iter, double tol,
                                       std::optional<block_sparse::BlockSymbolic>& symbolic_slot) {
    BlockNewtonWorkspace workspace;
    return newton_raphson_block_cached(buses, ybus, max_iter, tol, symbolic_slot, workspace);
}

} // namespace fluxweave::solver
