// The batch road of a model: obtain the model's cached batch solver for a thread count and solve
// the scenarios over the loaded buses with the model's tol and max_iter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "fluxweave/batch/batch_error.hpp"
#include "fluxweave/batch/batch_result.hpp"
#include "fluxweave/batch/batch_solver.hpp"
#include "fluxweave/batch/scenario.hpp"
#include "fluxweave/model/model.hpp"
#include "fluxweave/stop_check.hpp"

namespace fluxweave::model {

using batch::BatchResultRecord;

// The thread count of a batch: `threads` when given, else default_thread_count(); 0 becomes 1.
std::uint64_t batch_thread_count(std::optional<std::uint64_t> threads);

// The model's batch solver for `threads` (at least 1): the cached one when its count matches;
// otherwise a new one, which replaces the cached one (shutting the old pool down) only once it
// has been built. When it cannot be built the cache is left exactly as it was.
std::variant<batch::BatchSolver*, batch::BatchError> batch_solver_for(ModelRecord& model,
                                                                      std::uint64_t threads);

// solve_batch after its arguments are converted: the thread count, the cached solver (built
// first, so that it stays cached even when validation then fails or there are no scenarios),
// and the batch over base_buses with the model's tol and max_iter (BatchSolver::solve, `stop`
// included). Only batch_solver changes in the model.
batch::BatchSolver::Results run_batch(ModelRecord& model, std::vector<batch::Scenario> scenarios,
                                      std::optional<std::uint64_t> threads,
                                      const StopCheck& stop = {});

// solve_batch_scaled likewise: one scenario per factor, uniform_load_scaling of base_buses
// (BatchSolver::solve_scaled).
batch::BatchSolver::Results run_batch_scaled(ModelRecord& model, std::span<const double> factors,
                                             std::optional<std::uint64_t> threads,
                                             const StopCheck& stop = {});

} // namespace fluxweave::model
