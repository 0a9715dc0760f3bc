// One scenario's outcome as a batch returns it: the voltages in bus order and the run's detail.
// A worker reduces each solved scenario to this before it joins the collected results, so a
// batch holds per scenario only what its caller reads, whatever the size of the solve.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fluxweave/solver/newton_frame.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::batch {

struct BatchResultRecord {
    std::vector<double> voltage_mag;
    std::vector<double> voltage_ang;
    std::uint64_t iterations = 0; // mismatch evaluations of the run
    double max_mismatch = 0.0;    // the last evaluation's norm, 0.0 when there was none
    bool converged = false;       // the run's outcome was Converged

    friend bool operator==(const BatchResultRecord&, const BatchResultRecord&) = default;
};

// A solved scenario reduced to its record: the buses' magnitudes and angles in bus order, the
// number of entries of the run's history, its last entry (0.0 when empty), and whether the run
// ended Converged.
BatchResultRecord batch_result_of(std::span<const types::Bus> buses,
                                  const solver::SolveStats& stats);

} // namespace fluxweave::batch
