/*
 * Runs a model's batch solves through a solver cached on the model for one thread count.
 * batch_thread_count settles the count, batch_solver_for reuses or replaces the cached solver, and
 * with_batch_solver joins the two before handing the solver to a solve lambda. A failure to build
 * the solver comes back as the returned Results instead of a solve.
 */
#include "fluxweave/model/run_batch.hpp"

#include <algorithm>
#include <utility>

#include "fluxweave/batch/thread_pool.hpp"

namespace fluxweave::model {

std::uint64_t batch_thread_count(std::optional<std::uint64_t> threads) {
    const std::uint64_t t = threads ? *threads : batch::default_thread_count();
    // Example: threads = 0 gives 1; an absent count takes the pool default, also lifted to at
    // least 1.
    return std::max<std::uint64_t>(t, 1);
}

std::variant<batch::BatchSolver*, batch::BatchError> batch_solver_for(ModelRecord& model,
                                                                      std::uint64_t threads) {
    // Reuse needs an exact match: a solver cached for 4 threads and a request for 8 builds a new
    // one.
    if (model.batch_solver && model.batch_solver->first == threads) {
        return &model.batch_solver->second;
    }
    auto made = batch::BatchSolver::create(threads, model.backend);
    // Returning before emplace leaves the cached solver in place when the new one cannot be built.
    if (auto* error = std::get_if<batch::BatchError>(&made)) {
        return std::move(*error);
    }
    // Assigning destroys the previous solver, whose pool lets its idle threads end.
    model.batch_solver.emplace(threads, std::move(std::get<batch::BatchSolver>(made)));
    return &model.batch_solver->second;
}

namespace {

// The model's solver for the batch's thread count, then `solve` on it.
template <class Solve>
batch::BatchSolver::Results with_batch_solver(ModelRecord& model,
                                              std::optional<std::uint64_t> threads, Solve solve) {
    auto obtained = batch_solver_for(model, batch_thread_count(threads));
    if (auto* error = std::get_if<batch::BatchError>(&obtained)) {
        // No scenario is solved then.
        return std::move(*error);
    }
    return solve(*std::get<batch::BatchSolver*>(obtained));
}

} // namespace

batch::BatchSolver::Results run_batch(ModelRecord& model, std::vector<batch::Scenario> scenarios,
                                      std::optional<std::uint64_t> threads,
                                      const StopCheck& stop) {
    return with_batch_solver(model, threads, [&](batch::BatchSolver& solver) {
        // The model supplies base_buses, ybus, tol and max_iter.
        return solver.solve(model.base_buses, model.ybus, scenarios, model.tol, model.max_iter,
                            nullptr, stop);
    });
}

batch::BatchSolver::Results run_batch_scaled(ModelRecord& model, std::span<const double> factors,
                                             std::optional<std::uint64_t> threads,
                                             const StopCheck& stop) {
    return with_batch_solver(model, threads, [&](batch::BatchSolver& solver) {
        // Each factor gives one scenario scaled from base_buses.
        return solver.solve_scaled(model.base_buses, model.ybus, factors, model.tol,
                                   model.max_iter, nullptr, stop);
    });
}

} // namespace fluxweave::model
