/*
 * Performs one solve of a bus list: the linear initial guess, then the persistent solver's Newton
 * run, with the guess's structure cached in the solver's initial_guess slot beside the run's
 * caches.
 */
#include "fluxweave/solver/solve_buses.hpp"

#include "fluxweave/network/initial_guess_system.hpp"

namespace fluxweave::solver {

void solve_buses_into(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                      PersistentSolver& persistent_solver, std::uint64_t max_iter, double tol,
                      SolveResult& result, const StopCheck& stop) {
    // The guess runs first, on the same buses that the Newton run then starts from.
    network::linear_initial_guess_cached(buses, ybus, persistent_solver.initial_guess);
    persistent_solver.solve_with_stats_into(buses, ybus, max_iter, tol, result, stop);
}

SolveResult solve_buses(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                        PersistentSolver& persistent_solver, std::uint64_t max_iter, double tol,
                        const StopCheck& stop) {
    SolveResult result;
    solve_buses_into(buses, ybus, persistent_solver, max_iter, tol, result, stop);
    return result;
}

} // namespace fluxweave::solver
