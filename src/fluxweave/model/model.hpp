// A loaded model and its load and solve sequences: the one code path behind the Python model's
// methods, the batch workers, the C++ tests and the benchmarks. Nothing here touches Python:
// the loading road and the solve report failures as values, which callers turn into errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "fluxweave/batch/batch_solver.hpp"
#include "fluxweave/network/ybus.hpp"
#include "fluxweave/solver/persistent_solver.hpp"
#include "fluxweave/stop_check.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::model {

struct ModelRecord {
    // The buses as loaded: the template of every solve, of initial_guess and of every batch
    // scenario. Never changed after load. PV and PQ buses behind phase-shifting transformers
    // carry the start angle of their path from the Slack bus
    // (network::set_phase_shift_start_angles): a PV bus keeps it into the Newton run, a PQ bus
    // only when the linear initial guess fails, which otherwise replaces it. All else is as
    // converted.
    std::vector<types::Bus> base_buses;
    // The working buses: the converted buses (a flat start) until the first solve, then a fresh
    // copy of base_buses at the start of every solve, solved in place. Always the same length
    // as base_buses.
    std::vector<types::Bus> buses;
    network::YBusSparse ybus; // fixed after load
    solver::PersistentSolver persistent_solver;
    // The batch solver built most recently, with the thread count it was built for; absent
    // until the first batch. Dropping it shuts its pool down.
    std::optional<std::pair<std::uint64_t, batch::BatchSolver>> batch_solver = std::nullopt;
    // CGMES mrid -> bus index. Nothing in this build fills it (PGM input has no mrids).
    std::unordered_map<std::string, std::uint64_t> mrid_bus_index;
    double tol = 1e-6;
    std::uint64_t max_iter = 20;
    solver::Backend backend = solver::Backend::Scalar;
};

// Why a load failed, as the exception a caller should raise.
struct LoadError {
    enum class Kind { Runtime, Value } kind;
    std::string message;
};

struct LoadOptions {
    std::string_view backend = "scalar";
    double tol = 1e-6;
    std::uint64_t max_iter = 20;
    double s_base_va = 1e6;
    double freq_hz = 50.0;
};

// The loading road after the file has been read: parse `text`, convert it, build and finish the
// Y-bus, and only then check the backend name. `path` names the file in messages, exactly as
// given. The text is released once parsed. A file the reader refuses, and one whose records
// break the conversion's limits (a status other than 0 or 1, a repeated node id, a record naming
// a node that no node has), give LoadError{Value, "parsing {path} as PGM JSON: {reason}"}.
std::variant<std::unique_ptr<ModelRecord>, LoadError>
load_model(std::string_view path, std::string text, const LoadOptions& options);

// Per island of `result` (component order): true for a MultiSlack island that failed. The
// persistent solver never judges such islands (their reports stay MultiSlack), but when the run
// did not converge their voltages mean nothing unless their own mismatch at the final voltages
// (`buses` as the run left them) is below tol. All false when the run converged.
std::vector<bool> failed_several_slack_islands(const solver::SolveResult& result,
                                               std::span<const types::Bus> buses,
                                               const network::YBusSparse& ybus, double tol);

// The RuntimeError text of the first failing island of a solve (in component order), or
// nothing when every island passes. Failing: NotConverged and Singular reports, and the
// MultiSlack islands marked in `several_slack_failed`, which take the text of the run's
// outcome (Singular: the singular text, otherwise the not-converged one).
std::optional<std::string> first_failure(const solver::SolveResult& result, std::uint64_t max_iter,
                                         const std::vector<bool>& several_slack_failed = {});

// Why a solve of a model gave no clean result.
struct SolveFailure {
    enum class Kind {
        Island,  // `message` is the RuntimeError text of the first failing island
        Stopped, // the caller's stop check ended the run; what it met is the caller's to report
    } kind;
    std::string message;

    friend bool operator==(const SolveFailure&, const SolveFailure&) = default;
};

// One power flow from a fresh copy of base_buses (solver::solve_buses). Gives the first failing
// island (failed several-slack islands included), Stopped when `stop` (asked between Newton
// iterations) ended the run, or nothing. The working buses keep the voltages at which the run
// stopped either way.
std::optional<SolveFailure> solve_model(ModelRecord& model, const StopCheck& stop = {});

// Empties the persistent solver's caches; nothing else changes.
void reset_model(ModelRecord& model);

// The linear initial guess on a copy of base_buses (the model is left unchanged).
std::vector<types::Bus> initial_guess_buses(const ModelRecord& model);

// "[0, 1, 2]"
std::string format_bus_list(const std::vector<std::uint64_t>& indices);

} // namespace fluxweave::model
