// Polar Newton-Raphson over a LinearSolver backend, with the Jacobian pattern and the backend's
// prepared system kept in two slots that the caller owns across runs.
//
// Unknowns x = (angles of the non-slack buses, magnitudes of the PQ buses), each in bus order;
// equations = (P balance of the non-slack buses, Q balance of the PQ buses), the same order
// (the numbering of JacobianPattern). With the mismatch m = specified - computed injection and
// J = d(computed injection)/dx, each step solves J dx = m and adds dx to the unknowns. The
// specified injection is the effective one (voltage-dependent load terms at the present
// magnitude); J holds the network derivatives alone.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/jacobian/pattern.hpp"
#include "fluxweave/klu_native/system.hpp"
#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/ybus.hpp"
#include "fluxweave/solver/linear_solver.hpp"
#include "fluxweave/solver/newton_frame.hpp"
#include "fluxweave/sparse/real_sparse_system.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::solver {

namespace detail {

constexpr std::uint64_t no_row = std::numeric_limits<std::uint64_t>::max();

} // namespace detail

// The working storage of scalar-pattern runs: the unknowns' bus lists, the Jacobian values, the
// injections, the mismatch and the correction, with the fill's scratch. Every run rebuilds the
// lists from its bus types and overwrites every number before reading it, so nothing carries
// from one run to the next but capacity: a caller that keeps it across runs (the persistent
// solver does) makes a run after the first allocate nothing outside the backend, and any
// workspace may be given to any run.
struct NewtonWorkspace {
    std::vector<std::uint64_t> non_slack;
    std::vector<std::uint64_t> pq;
    std::vector<std::uint64_t> q_row;
    jacobian::FillScratch fill_scratch;
    std::vector<double> values;
    network::Injections injections;
    std::vector<network::Complex> injection_scratch;
    std::vector<double> mismatch;
    std::vector<double> x;
};

// Runs Newton-Raphson on buses in place: only voltage_ang of non-slack buses and voltage_mag of
// PQ buses change. Requires buses.size() == ybus.n and buses[i].index == i; a pattern or system
// found in a slot must have been built for the same bus types and Y-bus structure (the slots
// are keyed on nothing). The pattern slot is filled at the start of the run when empty (also
// for max_iter 0); the system slot at the first linear solve when empty, and left empty when
// S::create gives nothing, so that the next run tries again.
//
// Ends Converged at the first evaluation whose norm is strictly below tol, Singular when the
// backend gives no system or no solution (the buses then hold that evaluation's voltages), and
// MaxIterations after max_iter updates (at once for max_iter 0; the buses then hold the
// voltages after the last update, which no history entry describes).
//
// Once the slots are filled, nothing in the iteration loop allocates apart from the backend's
// own factorisation work space (and history growth beyond history_reserve evaluations).
//
// `w` is working storage only (see NewtonWorkspace): the results do not depend on what it holds.
// `stop` is asked between iterations (run_newton_frame); true ends the run Stopped.
template <LinearSolver S>
SolveStats newton_raphson_cached(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                                 std::uint64_t max_iter, double tol,
                                 std::optional<jacobian::JacobianPattern>& pattern_slot,
                                 std::optional<S>& system_slot, NewtonWorkspace& w,
                                 const StopCheck& stop = {}) {
    const std::size_t bus_count = buses.size();
    check(bus_count == ybus.n, "index out of range: bus list length differs from the Y-bus order");

    // The unknowns, from the bus types as they stand. q_row[k] is the Q row of non-slack bus k
    // when it is PQ, so one walk over the non-slack list fills both halves of the mismatch.
    std::vector<std::uint64_t>& non_slack = w.non_slack;
    std::vector<std::uint64_t>& pq = w.pq;
    non_slack.clear();
    pq.clear();
    for (std::size_t i = 0; i < bus_count; ++i) {
        check(buses[i].index == i, "index out of range: bus index differs from its position");
        if (buses[i].bus_type != types::BusType::Slack) {
            non_slack.push_back(i);
        }
        if (buses[i].bus_type == types::BusType::PQ) {
            pq.push_back(i);
        }
    }
    const std::size_t n_a = non_slack.size();
    const std::size_t n = n_a + pq.size();
    std::vector<std::uint64_t>& q_row = w.q_row;
    q_row.assign(n_a, detail::no_row);
    for (std::size_t k = 0, p = 0; k < n_a; ++k) {
        if (buses[non_slack[k]].bus_type == types::BusType::PQ) {
            q_row[k] = n_a + p++;
        }
    }

    if (!pattern_slot) {
        pattern_slot = jacobian::JacobianPattern::analyze(buses, ybus);
    }
    const jacobian::JacobianPattern& pattern = *pattern_slot;
    check(pattern.n == n && pattern.bus_count == bus_count,
          "cached Jacobian pattern was built for other bus types");

    jacobian::FillScratch& fill_scratch = w.fill_scratch;
    std::vector<double>& values = w.values;
    values.reserve(pattern.entries.size());
    network::Injections& injections = w.injections;
    injections.p.reserve(bus_count);
    injections.q.reserve(bus_count);
    std::vector<network::Complex>& scratch = w.injection_scratch;
    scratch.reserve(2 * bus_count);
    // Every entry is written by each evaluation before anything reads it.
    std::vector<double>& mismatch = w.mismatch;
    mismatch.resize(n);
    std::vector<double>& x = w.x;
    x.reserve(n);

    const auto evaluate = [&] {
        network::power_injections_into(buses, ybus, injections, scratch);
        double norm = 0.0;
        for (std::size_t k = 0; k < n_a; ++k) {
            const std::uint64_t i = non_slack[k];
            const auto [p_eff, q_eff] = types::effective_injection(buses[i]);
            mismatch[k] = p_eff - injections.p[i];
            norm = fold_max_abs(norm, mismatch[k]);
            if (q_row[k] != detail::no_row) {
                mismatch[q_row[k]] = q_eff - injections.q[i];
                norm = fold_max_abs(norm, mismatch[q_row[k]]);
            }
        }
        return norm;
    };
    const auto step = [&] {
        pattern.fill_by_pairs(buses, injections.p, injections.q, values, fill_scratch);
        if (!system_slot) {
            const std::vector<sparse::RealTriplet> triplets = pattern.to_triplets(values);
            system_slot = S::create(n, triplets);
            if (!system_slot) {
                return false;
            }
        }
        if (!system_slot->factor_and_solve_values_into(values, mismatch, x)) {
            return false;
        }
        for (std::size_t k = 0; k < n_a; ++k) {
            buses[non_slack[k]].voltage_ang += x[k];
        }
        for (std::size_t k = 0; k < pq.size(); ++k) {
            buses[pq[k]].voltage_mag += x[n_a + k];
        }
        return true;
    };
    return run_newton_frame(max_iter, tol, evaluate, step, stop);
}

// The same with working storage of its own for this run.
template <LinearSolver S>
SolveStats newton_raphson_cached(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                                 std::uint64_t max_iter, double tol,
                                 std::optional<jacobian::JacobianPattern>& pattern_slot,
                                 std::optional<S>& system_slot) {
    NewtonWorkspace w;
    return newton_raphson_cached<S>(buses, ybus, max_iter, tol, pattern_slot, system_slot, w);
}

extern template SolveStats newton_raphson_cached<sparse::RealSparseSystem>(
    std::span<types::Bus>, const network::YBusSparse&, std::uint64_t, double,
    std::optional<jacobian::JacobianPattern>&, std::optional<sparse::RealSparseSystem>&);
extern template SolveStats newton_raphson_cached<klu_native::KluNativeSystem>(
    std::span<types::Bus>, const network::YBusSparse&, std::uint64_t, double,
    std::optional<jacobian::JacobianPattern>&, std::optional<klu_native::KluNativeSystem>&);
extern template SolveStats newton_raphson_cached<sparse::RealSparseSystem>(
    std::span<types::Bus>, const network::YBusSparse&, std::uint64_t, double,
    std::optional<jacobian::JacobianPattern>&, std::optional<sparse::RealSparseSystem>&,
    NewtonWorkspace&, const StopCheck&);
extern template SolveStats newton_raphson_cached<klu_native::KluNativeSystem>(
    std::span<types::Bus>, const network::YBusSparse&, std::uint64_t, double,
    std::optional<jacobian::JacobianPattern>&, std::optional<klu_native::KluNativeSystem>&,
    NewtonWorkspace&, const StopCheck&);

} // namespace fluxweave::solver
