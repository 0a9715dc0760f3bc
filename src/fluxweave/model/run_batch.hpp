// The batch road of a model: obtain the model's cached batch solver for a thread count, solve
// the scenarios over the loaded buses and keep of each report what a caller reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fluxweave/batch/batch_error.hpp"
#include "fluxweave/batch/batch_solver.hpp"
#include "fluxweave/batch/scenario.hpp"
#include "fluxweave/model/model.hpp"

namespace fluxweave::model {

// One scenario's outcome as the caller sees it: the voltages in bus order and the run's detail.
struct BatchResultRecord {
    std::vector<double> voltage_mag;
    std::vector<double> voltage_ang;
    std::uint64_t iterations = 0; // mismatch evaluations of the run
    double max_mismatch = 0.0;    // the last evaluation's norm, 0.0 when there was none
    bool converged = false;       // the run's outcome was Converged

    friend bool operator==(const BatchResultRecord&, const BatchResultRecord&) = default;
};

// The thread count of a batch: `threads` when given, else the default pool's size; 0 becomes 1.
std::uint64_t batch_thread_count(std::optional<std::uint64_t> threads);

// The model's batch solver for `threads` (at least 1): the cached one when its count matches;
// otherwise a new one, which replaces the cached one (shutting the old pool down) only once it
// has been built. When it cannot be built the cache is left exactly as it was.
std::variant<batch::BatchSolver*, batch::BatchError> batch_solver_for(ModelRecord& model,
                                                                      std::uint64_t threads);

// A report reduced to what a BatchResult carries.
BatchResultRecord batch_result_of(const PowerFlowReport& report);

// solve_batch and solve_batch_scaled after their arguments are converted: the thread count,
// the cached solver (built first, so that it stays cached even when validation then fails or
// there are no scenarios), the batch over base_buses with the model's tol and max_iter, and the
// reports reduced one by one. The error is the BatchError's text. Only batch_solver changes in
// the model.
std::variant<std::vector<BatchResultRecord>, std::string>
run_batch(ModelRecord& model, std::vector<batch::Scenario> scenarios,
          std::optional<std::uint64_t> threads);

// One scenario per factor: uniform_load_scaling of base_buses, no branch outages.
std::vector<batch::Scenario> scaled_scenarios(const ModelRecord& model,
                                              const std::vector<double>& factors);

} // namespace fluxweave::model
