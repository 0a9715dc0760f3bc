#include "fluxweave/batch/batch_solver.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "fluxweave/batch/results_lock.hpp"
#include "fluxweave/fault.hpp"
#include "fluxweave/model/model.hpp"

namespace fluxweave::batch {

std::size_t worker_count(std::size_t scenarios, std::size_t pool_threads) {
    return std::min(scenarios, std::max<std::size_t>(1, pool_threads));
}

std::variant<BatchSolver, BatchError> BatchSolver::create(std::uint64_t threads,
                                                          solver::Backend backend) {
    check(solver::is_available(backend), "backend not available in this build");
    auto made = ThreadPool::create(static_cast<std::size_t>(threads));
    if (auto* error = std::get_if<std::string>(&made)) {
        return BatchError{BatchError::ThreadPool{std::move(*error)}};
    }
    BatchSolver solver(backend);
    solver.pool_ = std::move(std::get<std::unique_ptr<ThreadPool>>(made));
    return solver;
}

std::optional<BatchError> validate_scenarios(std::span<const Scenario> scenarios,
                                             std::size_t bus_count) {
    for (std::size_t s = 0; s < scenarios.size(); ++s) {
        if (!scenarios[s].branch_outages.empty()) {
            return BatchError{BatchError::BranchOutages{s}};
        }
        for (const BusOverride& o : scenarios[s].overrides) {
            if (o.bus_index >= bus_count) {
                return BatchError{BatchError::BusOutOfRange{s, o.bus_index, bus_count}};
            }
        }
    }
    return std::nullopt;
}

std::variant<std::vector<PowerFlowReport>, BatchError>
BatchSolver::solve(std::span<const types::Bus> template_buses, const network::YBusSparse& ybus,
                   std::span<const Scenario> scenarios, double tol, std::uint64_t max_iter,
                   WorkerTally* tally) {
    if (auto invalid = validate_scenarios(scenarios, template_buses.size())) {
        return std::move(*invalid);
    }
    if (scenarios.empty()) {
        return std::vector<PowerFlowReport>{};
    }
    check(template_buses.size() == ybus.n,
          "index out of range: template length differs from the Y-bus order");

    ThreadPool* pool = pool_.get();
    if (pool == nullptr) {
        auto shared = default_pool();
        if (auto* error = std::get_if<std::string>(&shared)) {
            return BatchError{BatchError::ThreadPool{std::move(*error)}};
        }
        pool = std::get<ThreadPool*>(shared);
    }

    using Finished = std::vector<std::pair<std::uint64_t, PowerFlowReport>>;
    Finished reserved;
    reserved.reserve(scenarios.size());
    ResultsLock<Finished> results(std::move(reserved));
    std::atomic<std::size_t> next{0};
    const std::size_t workers = worker_count(scenarios.size(), pool->size());
    if (tally != nullptr) {
        tally->scenarios_per_worker.assign(workers, 0);
    }

    // Shared by every worker and only read: the template, the Y-bus, the scenarios, tol,
    // max_iter and the backend. Each worker owns its bus lists and its persistent solver. The
    // counter orders nothing else: reports are published through the results lock and the end
    // of the run.
    const solver::Backend backend = backend_;
    std::vector<ThreadPool::Task> tasks;
    tasks.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        tasks.emplace_back([&, w] {
            solver::PersistentSolver persistent(backend);
            std::size_t taken = 0;
            for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < scenarios.size();
                 i = next.fetch_add(1, std::memory_order_relaxed)) {
                std::vector<types::Bus> buses(template_buses.begin(), template_buses.end());
                apply_overrides(buses, scenarios[i].overrides);
                solver::SolveResult solved =
                    model::solve_buses(buses, ybus, persistent, max_iter, tol);
                results.update([&](Finished& finished) {
                    finished.emplace_back(i, PowerFlowReport{std::move(buses),
                                                             std::move(solved.islands),
                                                             std::move(solved.stats)});
                });
                ++taken;
            }
            if (tally != nullptr) {
                tally->scenarios_per_worker[w] = taken; // one slot per worker
            }
        });
    }
    pool->run(std::move(tasks)); // re-throws the first worker fault after all have ended

    Finished finished = results.take();
    std::stable_sort(finished.begin(), finished.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    check(finished.size() == scenarios.size(), "every scenario reported exactly once");
    std::vector<PowerFlowReport> reports;
    reports.reserve(finished.size());
    for (auto& [index, report] : finished) {
        reports.push_back(std::move(report));
    }
    return reports;
}

} // namespace fluxweave::batch
