// Shared fixtures of the batch tests: a template network, scenarios over it, the backends this
// build can solve with, and the sequential reference every batch report must match.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "fluxweave/batch/batch_result.hpp"
#include "fluxweave/batch/batch_solver.hpp"
#include "fluxweave/batch/scenario.hpp"
#include "fluxweave/solver/backends.hpp"
#include "fluxweave/solver/persistent_solver.hpp"
#include "fluxweave/solver/solve_buses.hpp"

#include "../solver/networks.hpp"

namespace batchtest {

using fluxweave::batch::BatchError;
using fluxweave::batch::BatchResultRecord;
using fluxweave::batch::BatchSolver;
using fluxweave::batch::BusOverride;
using fluxweave::batch::Scenario;
using fluxweave::solver::Backend;
using testnet::Network;
using namespace testgrid;

// The meshed five-bus network (Slack 0, PV 1, PQ 2-4, voltage-dependent terms on 3 and 4) and a
// sourceless pair of PQ buses 5-6: every scenario has a one-slack island and a placeholder one.
inline Network template_network() {
    Network five = testnet::meshed(true);
    std::vector<Bus> buses = five.buses;
    buses.push_back(bus(BusType::PQ, 1.0, -0.1, -0.02));
    buses.push_back(bus(BusType::PQ, 1.0, -0.2, -0.05));
    std::vector<Line> lines = testnet::meshed_lines();
    lines.push_back(line(5, 6, 0.01, 0.03));
    return testnet::make(std::move(buses), lines);
}

inline BusOverride set_pq(std::uint64_t bus_index, double p, double q) {
    return BusOverride{
        .p_spec = p, .q_spec = q, .voltage_mag = std::nullopt, .bus_index = bus_index};
}

// Scenarios that differ from one another: load levels on the PQ buses, a PV set-point, one
// scenario without overrides, and (when `diverging` is set) a load no network can carry at
// position 0 and in the middle, so that those scenarios run to max_iter while the others
// finish early.
inline std::vector<Scenario> varied_scenarios(std::size_t count, bool diverging) {
    std::vector<Scenario> scenarios;
    for (std::size_t s = 0; s < count; ++s) {
        const double k = 0.5 + 0.05 * static_cast<double>(s);
        Scenario sc;
        if (s % 5 == 1) {
            // no overrides: the template as loaded
        } else if (s % 5 == 3) {
            sc.overrides = {BusOverride{.p_spec = std::nullopt,
                                        .q_spec = std::nullopt,
                                        .voltage_mag = 1.0 + 0.002 * static_cast<double>(s),
                                        .bus_index = 1},
                            set_pq(4, -0.4 * k, -0.1 * k)};
        } else {
            sc.overrides = {set_pq(2, -0.6 * k, -0.25 * k), set_pq(3, -0.3 * k, -0.1 * k),
                            set_pq(6, -0.3 * k, 0.0)};
        }
        if (diverging && (s == 0 || s == count / 2)) {
            sc.overrides.push_back(set_pq(2, -40.0, -20.0));
        }
        scenarios.push_back(std::move(sc));
    }
    return scenarios;
}

// What a model with the scenario's injections gives from one solve: a copy of the template,
// the overrides, the shared solve sequence on a solver of its own, the voltages and the run's
// detail.
inline BatchResultRecord sequential_record(const Network& net, const Scenario& scenario,
                                           Backend backend, double tol, std::uint64_t max_iter) {
    std::vector<Bus> buses = net.buses;
    fluxweave::batch::apply_overrides(buses, scenario.overrides);
    fluxweave::solver::PersistentSolver solver(backend);
    const auto solved = fluxweave::solver::solve_buses(buses, net.ybus, solver, max_iter, tol);
    BatchResultRecord want;
    for (const Bus& bus : buses) {
        want.voltage_mag.push_back(bus.voltage_mag);
        want.voltage_ang.push_back(bus.voltage_ang);
    }
    want.iterations = solved.stats.mismatch_history.size();
    want.max_mismatch =
        solved.stats.mismatch_history.empty() ? 0.0 : solved.stats.mismatch_history.back();
    want.converged = solved.stats.outcome == fluxweave::solver::SolveOutcome::Converged;
    return want;
}

// Backends whose refactorisation keeps a pivot order fixed by an earlier matrix: a worker's
// later scenarios may round differently from a fresh solver's, so they compare to a tolerance.
inline bool keeps_pivot_history(Backend backend) {
    return backend == Backend::KluNative;
}

inline void expect_same_record(const BatchResultRecord& got, const BatchResultRecord& want,
                               Backend backend, const std::string& where) {
    SCOPED_TRACE(where);
    if (!keeps_pivot_history(backend)) {
        EXPECT_EQ(got, want);
        return;
    }
    ASSERT_EQ(got.voltage_mag.size(), want.voltage_mag.size());
    ASSERT_EQ(got.voltage_ang.size(), want.voltage_ang.size());
    for (std::size_t i = 0; i < got.voltage_mag.size(); ++i) {
        EXPECT_NEAR(got.voltage_mag[i], want.voltage_mag[i], 1e-9) << "bus " << i;
        EXPECT_NEAR(got.voltage_ang[i], want.voltage_ang[i], 1e-9) << "bus " << i;
    }
    EXPECT_EQ(got.converged, want.converged);
    EXPECT_EQ(got.iterations, want.iterations);
}

// Every backend this build can solve with, by name.
inline std::vector<Backend> available_backends() {
    std::vector<Backend> out;
    for (const auto& entry : fluxweave::solver::backend_table) {
        if (entry.available) {
            out.push_back(entry.code);
        }
    }
    return out;
}

inline std::string backend_name(Backend backend) {
    for (const auto& entry : fluxweave::solver::backend_table) {
        if (entry.code == backend) {
            return std::string(entry.name);
        }
    }
    return "unknown";
}

// A solver with a pool of `threads`; a pool that cannot be started fails the test (by throwing,
// which the test framework reports).
inline BatchSolver make_solver(std::uint64_t threads, Backend backend = Backend::Scalar) {
    auto made = BatchSolver::create(threads, backend);
    if (auto* error = std::get_if<BatchError>(&made)) {
        throw std::runtime_error(error->text());
    }
    return std::move(std::get<BatchSolver>(made));
}

} // namespace batchtest
