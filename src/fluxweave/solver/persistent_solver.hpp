// The solver state of one model or one batch worker: the backend code and the caches that
// survive from one solve to the next, and the solve of every island of a bus list in one
// Newton run with one report per island.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fluxweave/block_sparse/block_symbolic.hpp"
#include "fluxweave/jacobian/pattern.hpp"
#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/initial_guess_system.hpp"
#include "fluxweave/network/ybus.hpp"
#include "fluxweave/solver/backends.hpp"
#include "fluxweave/solver/newton_raphson.hpp"
#include "fluxweave/solver/newton_raphson_block.hpp"
#include "fluxweave/sparse/real_sparse_system.hpp"
#include "fluxweave/stop_check.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::solver {

// Only NotConverged and Singular are failures.
enum class IslandStatus : std::uint8_t {
    Converged = 0,
    NotConverged = 1,
    Singular = 2,
    Sourceless = 3, // no Slack bus: held at the zero-voltage placeholder
    MultiSlack = 4, // several Slack buses: solved with the rest, never judged on its own
};

// One per connected component of the Y-bus structure.
struct IslandReport {
    std::vector<std::uint64_t> bus_indices;   // ascending
    std::vector<std::uint64_t> slack_indices; // Slack when the solve began, ascending
    IslandStatus status = IslandStatus::Converged;

    friend bool operator==(const IslandReport&, const IslandReport&) = default;
};

// What solve_with_stats gives: the island reports in component order (by smallest bus) and the
// statistics of the run. The two can disagree: a run ending MaxIterations or Singular may leave
// one-slack islands Converged, each being judged by its own mismatch at the final voltages.
struct SolveResult {
    std::vector<IslandReport> islands;
    SolveStats stats;
};

// An island's largest absolute mismatch at the buses' present voltages: P rows of its non-slack
// buses, Q rows of its PQ buses, folded like the Newton norm (so NaN gives NaN). `injections`
// are those of `buses`; every index must be below buses.size() (InternalFault otherwise).
double island_mismatch(std::span<const std::uint64_t> bus_indices,
                       std::span<const types::Bus> buses, const network::Injections& injections);

class PersistentSolver {
public:
    // All caches absent. Throws InternalFault for a backend that is_available refuses: callers
    // check it first, so reaching the throw is a broken invariant, not bad input.
    explicit PersistentSolver(Backend backend = Backend::Scalar);

    Backend backend() const { return backend_; }

    // Solves every island of buses in place with one Newton run over the whole list:
    //   1. the components the Y-bus carries and their Slack counts, with the bus types on entry
    //      (kept in `islands` from the first solve; a list whose entry types differ from the
    //      kept ones only by sourceless islands already at the placeholder is classified afresh
    //      for that solve);
    //   2. buses of islands without a Slack bus are held at the zero-voltage placeholder;
    //   3. one run with the backend's caches (MultiSlack islands take part);
    //   4. Sourceless and MultiSlack islands are reported as such; every one-slack island is
    //      judged by its own largest absolute mismatch at the final voltages (P of its non-slack
    //      buses, Q of its PQ buses, NaN making it NaN): Converged when strictly below tol,
    //      else Singular when the run ended Singular, else NotConverged (a run that ended
    //      Converged makes them all Converged without a second look).
    // Requires buses.size() == ybus.n, buses[i].index == i and a Y-bus with its islands (finish;
    // InternalFault otherwise), and, when the caches are filled, the same bus types after the
    // placeholder and the same Y-bus structure as the solve that filled them (reset otherwise;
    // other Slack buses are an InternalFault).
    // Numerical trouble shows in the result, never as an exception. `stop` is asked between
    // Newton iterations; a run it ends has outcome Stopped, its islands judged as after a run
    // out of iterations.
    SolveResult solve_with_stats(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                                 std::uint64_t max_iter, double tol, const StopCheck& stop = {});

    // The same into `result`, whose lists are overwritten and whose capacity is reused: a
    // caller that solves list after list (a batch worker) makes no new report storage.
    void solve_with_stats_into(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                               std::uint64_t max_iter, double tol, SolveResult& result,
                               const StopCheck& stop = {});

    // Empties every cache; the backend stays.
    void reset();

    // Caches, keyed on nothing: filled by the first solve that needs them, kept until reset.
    // The native system fixes its pivot order from the first Jacobian solved after its slot was
    // last emptied, so reset is also how a caller asks for a new pivot order.
    std::optional<jacobian::JacobianPattern> jacobian_pattern;
    // The initial guess's structure (the components, the numbering of the unknowns, the reduced
    // pattern, the COLAMD analysis), used by every backend through solve_buses: made by the
    // first guess, kept like the rest.
    std::optional<network::InitialGuessSystem> initial_guess;
    // The components of the Y-bus classified by their Slack buses on entry (before the
    // placeholder): made by the first solve, kept like the rest.
    std::optional<std::vector<network::Classified>> islands;
    std::optional<sparse::RealSparseSystem> scalar_system;
    std::optional<block_sparse::BlockSymbolic> block_symbolic;
    std::optional<klu_native::KluNativeSystem> klu_native_system;

private:
    Backend backend_;
    // The block runs' working storage, kept so that a solve after the first allocates nothing
    // in the block iteration and reuses the finished block structure (which each run checks
    // as it refills it). It carries no numbers from one solve to the next; reset empties it.
    BlockNewtonWorkspace block_workspace_;
    // The scalar-pattern runs' working storage (Scalar and KluNative), kept likewise: it carries
    // only capacity from one solve to the next; reset empties it.
    NewtonWorkspace newton_workspace_;
    // The island reports' working storage: the one-slack islands still to judge, and the
    // injections at the final voltages (formed only when the run did not converge).
    std::vector<std::size_t> pending_;
    network::Injections final_injections_;
    std::vector<network::Complex> injection_scratch_;
};

} // namespace fluxweave::solver
