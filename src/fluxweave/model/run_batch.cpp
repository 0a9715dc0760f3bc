#include "fluxweave/model/run_batch.hpp"

#include <algorithm>
#include <utility>

#include "fluxweave/batch/thread_pool.hpp"

namespace fluxweave::model {

std::uint64_t batch_thread_count(std::optional<std::uint64_t> threads) {
    const std::uint64_t t = threads ? *threads : batch::default_thread_count();
    return std::max<std::uint64_t>(t, 1);
}

std::variant<batch::BatchSolver*, batch::BatchError> batch_solver_for(ModelRecord& model,
                                                                      std::uint64_t threads) {
    if (model.batch_solver && model.batch_solver->first == threads) {
        return &model.batch_solver->second;
    }
    auto made = batch::BatchSolver::create(threads, model.backend);
    if (auto* error = std::get_if<batch::BatchError>(&made)) {
        return std::move(*error);
    }
    // Assigning destroys the previous solver, whose pool lets its idle threads end.
    model.batch_solver.emplace(threads, std::move(std::get<batch::BatchSolver>(made)));
    return &model.batch_solver->second;
}

BatchResultRecord batch_result_of(const PowerFlowReport& report) {
    BatchResultRecord out;
    const std::size_t n = report.buses.size();
    out.voltage_mag.resize(n);
    out.voltage_ang.resize(n);
    for (std::size_t b = 0; b < n; ++b) {
        out.voltage_mag[b] = report.buses[b].voltage_mag;
        out.voltage_ang[b] = report.buses[b].voltage_ang;
    }
    const std::vector<double>& history = report.stats.mismatch_history;
    out.iterations = history.size();
    out.max_mismatch = history.empty() ? 0.0 : history.back();
    out.converged = report.stats.outcome == solver::SolveOutcome::Converged;
    return out;
}

std::variant<std::vector<BatchResultRecord>, std::string>
run_batch(ModelRecord& model, std::vector<batch::Scenario> scenarios,
          std::optional<std::uint64_t> threads) {
    auto obtained = batch_solver_for(model, batch_thread_count(threads));
    if (auto* error = std::get_if<batch::BatchError>(&obtained)) {
        return error->text();
    }
    batch::BatchSolver& solver = *std::get<batch::BatchSolver*>(obtained);
    auto solved = solver.solve(model.base_buses, model.ybus, scenarios, model.tol, model.max_iter);
    if (auto* error = std::get_if<batch::BatchError>(&solved)) {
        return error->text();
    }
    scenarios = {};
    std::vector<PowerFlowReport>& reports = std::get<std::vector<PowerFlowReport>>(solved);
    std::vector<BatchResultRecord> results;
    results.reserve(reports.size());
    for (PowerFlowReport& report : reports) {
        results.push_back(batch_result_of(report));
        report = {}; // the buses, islands and history are not needed any more
    }
    return results;
}

std::vector<batch::Scenario> scaled_scenarios(const ModelRecord& model,
                                              const std::vector<double>& factors) {
    std::vector<batch::Scenario> scenarios;
    scenarios.reserve(factors.size());
    for (const double f : factors) {
        scenarios.push_back(batch::Scenario{batch::uniform_load_scaling(model.base_buses, f), {}});
    }
    return scenarios;
}

} // namespace fluxweave::model
