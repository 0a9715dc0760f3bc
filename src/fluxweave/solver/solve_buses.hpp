// One solve of a prepared bus list: the sequence that a model's solve and every batch scenario
// run, so that both give the same voltages from the same buses.
#pragma once

#include <cstdint>
#include <span>

#include "fluxweave/network/ybus.hpp"
#include "fluxweave/solver/persistent_solver.hpp"
#include "fluxweave/stop_check.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::solver {

// The linear initial guess, then every island in one run of the persistent solver. `buses`
// must be a copy of a model's template (with any scenario overrides applied); it is solved in
// place. The guess's structure, like the run's, is kept in the persistent solver's caches: the
// same bus types and Y-bus on every call until reset. `stop` is asked between Newton
// iterations (PersistentSolver::solve_with_stats).
SolveResult solve_buses(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                        PersistentSolver& persistent_solver, std::uint64_t max_iter, double tol,
                        const StopCheck& stop = {});

// The same into `result`, reusing its storage (PersistentSolver::solve_with_stats_into).
void solve_buses_into(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                      PersistentSolver& persistent_solver, std::uint64_t max_iter, double tol,
                      SolveResult& result, const StopCheck& stop = {});

} // namespace fluxweave::solver
