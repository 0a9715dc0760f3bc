// The result of one solved scenario: the buses as the run left them, one report per island and
// the statistics of the run. A batch returns one per scenario, in scenario order.
#pragma once

#include <vector>

#include "fluxweave/solver/persistent_solver.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave {

struct PowerFlowReport {
    std::vector<types::Bus> buses;
    std::vector<solver::IslandReport> islands;
    solver::SolveStats stats;
};

} // namespace fluxweave
