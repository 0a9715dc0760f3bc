// The parallel batch solver: many injection scenarios over one loaded network, solved on a
// dedicated pool of worker threads and returned in scenario order.
//
// Every scenario is solved exactly as a model's solve() is (a copy of the template with the
// overrides applied, the linear initial guess, one run of a persistent solver with the model's
// tol and max_iter), through the same solver::solve_buses. Workers take scenario indices one at
// a time from a shared counter, so a slow scenario never holds up a pre-assigned share; each
// worker keeps one PersistentSolver for all the scenarios it takes, which is sound because
// overrides never change a bus type and every scenario shares the Y-bus, so the unknowns and the
// Jacobian structure are the same in every scenario.
//
// Memory grows with the results, not with the scenarios' working state: a worker keeps one bus
// list, one override list and one set of reports for all its scenarios, makes a scaled
// scenario's overrides only when it takes it, and reduces each solved scenario to its
// BatchResultRecord, which it writes straight into that scenario's slot of the pre-sized
// result list.
//
// A scenario that does not converge is reported in its record, never raised. Only an invalid
// scenario (found before any work starts), a pool that cannot be built or the caller's stop
// check stops a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "fluxweave/batch/batch_error.hpp"
#include "fluxweave/batch/batch_result.hpp"
#include "fluxweave/batch/scenario.hpp"
#include "fluxweave/batch/thread_pool.hpp"
#include "fluxweave/network/ybus.hpp"
#include "fluxweave/solver/backends.hpp"
#include "fluxweave/stop_check.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::batch {

// How the scenarios of one solve were shared out: one entry per worker task, the number of
// scenarios that worker solved. For tests and benchmarks.
struct WorkerTally {
    std::vector<std::size_t> scenarios_per_worker;
};

// min(scenarios, max(1, pool_threads)): never more tasks than scenarios or than threads.
std::size_t worker_count(std::size_t scenarios, std::size_t pool_threads);

class BatchSolver {
public:
    using Results = std::variant<std::vector<BatchResultRecord>, BatchError>;

    // A dedicated pool of exactly `threads` threads (at least 1), every worker's persistent
    // solver on `backend` (which must be available in this build). The ThreadPool error carries
    // the pool's text when the pool cannot be started.
    static std::variant<BatchSolver, BatchError> create(std::uint64_t threads,
                                                        solver::Backend backend);

    // The record of every scenario in scenario order, or the first invalid scenario:
    // BranchOutages for the first scenario listing outages, else BusOutOfRange for the first
    // override (scenario order, then list order) whose bus_index is not below the template's
    // size. Validation precedes all work: an invalid batch solves nothing. No scenarios give an
    // empty list without starting a task. Requires template_buses.size() == ybus.n and every
    // template bus's index equal to its position.
    //
    // `stop` is asked on the calling thread about every ThreadPool::wait_slice while the
    // workers run, and never again once it has answered true. Its true sets the batch's stop
    // flag, which every worker reads (an atomic load; workers never run the caller's check)
    // before it takes a scenario and between the Newton iterations of the one at hand: the
    // scenarios at hand end at their next iteration (a linear initial guess under way runs to
    // its end first), their records and those already made are dropped, and the batch gives
    // Stopped once every worker has ended. The pool is then ready for the next batch.
    //
    // An internal fault inside a worker does not stop the others; it is thrown again here after
    // every worker has ended, and no record is returned.
    Results solve(std::span<const types::Bus> template_buses, const network::YBusSparse& ybus,
                  std::span<const Scenario> scenarios, double tol, std::uint64_t max_iter,
                  WorkerTally* tally = nullptr, const StopCheck& stop = {});

    // One scenario per factor: uniform_load_scaling of the template by that factor, no branch
    // outages; the same records, validation and errors as solve() on those scenarios. A
    // scenario's overrides are made by the worker that takes it; since which buses they name
    // does not depend on the factor, validating the first scenario's validates every one.
    Results solve_scaled(std::span<const types::Bus> template_buses,
                         const network::YBusSparse& ybus, std::span<const double> factors,
                         double tol, std::uint64_t max_iter, WorkerTally* tally = nullptr,
                         const StopCheck& stop = {});

    solver::Backend backend() const { return backend_; }
    // The dedicated pool.
    const ThreadPool* pool() const { return pool_.get(); }

private:
    BatchSolver(std::unique_ptr<ThreadPool> pool, solver::Backend backend)
        : pool_(std::move(pool)), backend_(backend) {}

    // The pool solves run on: the dedicated one, rebuilt at its size in a process that did not
    // make it (a forked child).
    std::variant<ThreadPool*, std::string> run_pool();

    std::unique_ptr<ThreadPool> pool_; // never null
    solver::Backend backend_;
};

// The first invalid scenario, or nothing (the validation step of BatchSolver::solve).
std::optional<BatchError> validate_scenarios(std::span<const Scenario> scenarios,
                                             std::size_t bus_count);

} // namespace fluxweave::batch
