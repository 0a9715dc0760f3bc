#include "fluxweave/batch/batch_solver.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "fluxweave/batch/result_slots.hpp"
#include "fluxweave/fault.hpp"
#include "fluxweave/solver/persistent_solver.hpp"
#include "fluxweave/solver/solve_buses.hpp"

namespace fluxweave::batch {

namespace {

// The scenarios `count` of them, on `pool`: w = worker_count tasks share them through one
// counter. overrides_of(i, buffer) gives scenario i's overrides, either a list the scenario
// holds or one it makes in `buffer`, a list that its worker keeps.
template <class OverridesOf>
BatchSolver::Results
run_scenarios(ThreadPool& pool, solver::Backend backend, std::span<const types::Bus> template_buses,
              const network::YBusSparse& ybus, std::size_t count, const OverridesOf& overrides_of,
              double tol, std::uint64_t max_iter, WorkerTally* tally, const StopCheck& stop) {
    // One slot per scenario, made before the workers start. Index i is taken by exactly one
    // worker (the counter's fetch-and-add), which alone fills slot i, so no two workers write
    // the same record and no lock is needed; the end of the run (ThreadPool::run returns only
    // after every task has ended, through the pool's lock) publishes every slot to this thread.
    // An empty record holds two empty lists: the slots cost a few words per scenario, and each
    // is filled with no more than its scenario's voltages. In a child forked during the run,
    // however this function is left (an error value or the stop check's exception), destroying
    // the slots frees only the records complete at the fork (ResultSlots).
    ResultSlots records(count);
    std::atomic<std::size_t> next{0};
    // Set once, by this thread, when `stop` answers true. It publishes nothing but itself, so
    // relaxed loads suffice; workers read it before taking a scenario and between the Newton
    // iterations of the one at hand.
    std::atomic<bool> stopping{false};
    const StopCheck stop_requested = [&stopping] {
        return stopping.load(std::memory_order_relaxed);
    };
    const std::size_t workers = worker_count(count, pool.size());
    if (tally != nullptr) {
        tally->scenarios_per_worker.assign(workers, 0);
    }

    // Shared by every worker and only read: the template, the Y-bus, the scenarios, tol,
    // max_iter, the backend and the stop flag. Each worker owns its bus list, its override
    // list, its reports and its persistent solver, all kept from one scenario to the next.
    std::vector<ThreadPool::Task> tasks;
    tasks.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        tasks.emplace_back([&, w] {
            solver::PersistentSolver persistent(backend);
            std::vector<types::Bus> buses;
            std::vector<BusOverride> made;
            solver::SolveResult solved;
            std::size_t taken = 0;
            for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                 i < count && !stopping.load(std::memory_order_relaxed);
                 i = next.fetch_add(1, std::memory_order_relaxed)) {
                // Element-wise assignment over the kept list reuses its buses' term lists.
                buses.assign(template_buses.begin(), template_buses.end());
                apply_overrides(buses, overrides_of(i, made));
                solver::solve_buses_into(buses, ybus, persistent, max_iter, tol, solved,
                                         stop_requested);
                if (solved.stats.outcome == solver::SolveOutcome::Stopped) {
                    break; // the batch is being stopped: its records are dropped anyway
                }
                records.fill(i, batch_result_of(buses, solved.stats));
                ++taken;
            }
            if (tally != nullptr) {
                tally->scenarios_per_worker[w] = taken; // one slot per worker
            }
        });
    }
    // The stop check runs on this thread only, never after it has answered true once.
    bool stopped = false;
    std::function<void()> while_waiting;
    if (stop) {
        while_waiting = [&] {
            if (!stopped && stop()) {
                stopped = true;
                stopping.store(true, std::memory_order_relaxed);
            }
        };
    }
    // Re-throws the first worker fault after all ended.
    if (pool.run(std::move(tasks), while_waiting) == ThreadPool::RunEnd::LeftInParent) {
        // A child forked by the stop check: the workers, which may have been filling slots at
        // the fork, stayed in the parent.
        if (stopped) {
            return BatchError{BatchError::Stopped{}};
        }
        return BatchError{BatchError::WorkersLeftInParent{}};
    }

    // Unless stopped, every worker ran until the counter passed the last scenario, so every
    // slot was filled. A run that ended Stopped implies `stopped`: only this thread sets the
    // flag, and only when the check said stop.
    if (stopped) {
        return BatchError{BatchError::Stopped{}};
    }
    return std::move(records).take();
}

} // namespace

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
    return BatchSolver(std::move(std::get<std::unique_ptr<ThreadPool>>(made)), backend);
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

std::variant<ThreadPool*, std::string> BatchSolver::run_pool() {
    if (!pool_->belongs_to_this_process()) {
        // A forked child: the pool's threads stayed in the parent. A fresh pool of the same
        // size takes its place; the old one is abandoned, not joined.
        auto made = ThreadPool::create(pool_->size());
        if (auto* error = std::get_if<std::string>(&made)) {
            return std::move(*error);
        }
        pool_ = std::move(std::get<std::unique_ptr<ThreadPool>>(made));
    }
    return pool_.get();
}

BatchSolver::Results BatchSolver::solve(std::span<const types::Bus> template_buses,
                                        const network::YBusSparse& ybus,
                                        std::span<const Scenario> scenarios, double tol,
                                        std::uint64_t max_iter, WorkerTally* tally,
                                        const StopCheck& stop) {
    if (auto invalid = validate_scenarios(scenarios, template_buses.size())) {
        return std::move(*invalid);
    }
    if (scenarios.empty()) {
        return std::vector<BatchResultRecord>{};
    }
    check(template_buses.size() == ybus.n,
          "index out of range: template length differs from the Y-bus order");
    auto pool = run_pool();
    if (auto* error = std::get_if<std::string>(&pool)) {
        return BatchError{BatchError::ThreadPool{std::move(*error)}};
    }
    const auto overrides_of = [scenarios](std::size_t i, std::vector<BusOverride>&) {
        return std::span<const BusOverride>(scenarios[i].overrides);
    };
    return run_scenarios(*std::get<ThreadPool*>(pool), backend_, template_buses, ybus,
                         scenarios.size(), overrides_of, tol, max_iter, tally, stop);
}

BatchSolver::Results BatchSolver::solve_scaled(std::span<const types::Bus> template_buses,
                                               const network::YBusSparse& ybus,
                                               std::span<const double> factors, double tol,
                                               std::uint64_t max_iter, WorkerTally* tally,
                                               const StopCheck& stop) {
    if (factors.empty()) {
        return std::vector<BatchResultRecord>{};
    }
    const Scenario first{uniform_load_scaling(template_buses, factors[0]), {}};
    if (auto invalid = validate_scenarios(std::span(&first, 1), template_buses.size())) {
        return std::move(*invalid);
    }
    check(template_buses.size() == ybus.n,
          "index out of range: template length differs from the Y-bus order");
    auto pool = run_pool();
    if (auto* error = std::get_if<std::string>(&pool)) {
        return BatchError{BatchError::ThreadPool{std::move(*error)}};
    }
    const auto overrides_of = [template_buses, factors](std::size_t i,
                                                        std::vector<BusOverride>& made) {
        uniform_load_scaling_into(template_buses, factors[i], made);
        return std::span<const BusOverride>(made);
    };
    return run_scenarios(*std::get<ThreadPool*>(pool), backend_, template_buses, ybus,
                         factors.size(), overrides_of, tol, max_iter, tally, stop);
}

} // namespace fluxweave::batch
