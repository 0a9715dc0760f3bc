#include "fluxweave/model/model.hpp"

#include <utility>

#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/initial_guess_system.hpp"
#include "fluxweave/network/phase_shift.hpp"
#include "fluxweave/pgm/convert.hpp"
#include "fluxweave/pgm/reader.hpp"
#include "fluxweave/solver/backends.hpp"
#include "fluxweave/solver/solve_buses.hpp"

namespace fluxweave::model {

std::variant<std::unique_ptr<ModelRecord>, LoadError>
load_model(std::string_view path, std::string text, const LoadOptions& options) {
    // Each stage's input is released as soon as the next stage has what it needs: the text
    // after parsing, the parsed input after conversion, the branches and shunts once the Y-bus
    // is finished. The model keeps the buses and the finished Y-bus alone.
    // The reader's faults and the conversion's (a status other than 0 or 1, a record naming a
    // missing node, a repeated node id) are all the file's: the same ValueError text, the
    // conversion's without a position.
    const auto bad_file = [path](const std::string& reason) {
        return LoadError{LoadError::Kind::Value,
                         "parsing " + std::string(path) + " as PGM JSON: " + reason};
    };
    std::optional<pgm::PgmInput> input;
    {
        auto parsed = pgm::parse_pgm_json(text);
        if (auto* fault = std::get_if<pgm::ParseFault>(&parsed)) {
            return bad_file(fault->message);
        }
        input.emplace(std::move(std::get<pgm::PgmInput>(parsed)));
        std::string().swap(text);
    }
    auto converted_or_fault = pgm::convert_pgm(*input, options.s_base_va, options.freq_hz);
    input.reset();
    if (auto* fault = std::get_if<pgm::ConvertFault>(&converted_or_fault)) {
        return bad_file(fault->message);
    }
    std::vector<network::ShuntAdm> shunts =
        std::move(std::get<pgm::ConvertedPgm>(converted_or_fault).shunts);
    pgm::BusesAndBranches converted =
        std::move(std::get<pgm::ConvertedPgm>(converted_or_fault).network);
    auto stamped =
        network::build_ybus(converted.buses.size(), converted.lines, converted.transformers);
    network::stamp_shunts(stamped, shunts);
    network::YBusSparse ybus = network::YBus::finish(std::move(stamped));
    // The working buses show the flat start until the first solve; the template that every
    // solve, initial guess and scenario copies starts the PV and PQ buses behind phase shifts
    // at their path angles, before the linear initial guess runs on the copy: the PV buses'
    // angles feed the guess, the PQ buses' are the start wherever the guess fails.
    std::vector<types::Bus> buses = std::move(converted.buses);
    std::vector<types::Bus> base_buses = buses;
    network::set_phase_shift_start_angles(base_buses, converted.lines, converted.transformers);
    converted = {};
    shunts = {};

    auto backend = solver::parse_backend(options.backend);
    if (auto* refused = std::get_if<std::string>(&backend)) {
        return LoadError{LoadError::Kind::Value, std::move(*refused)};
    }
    const solver::Backend code = std::get<solver::Backend>(backend);

    auto model = std::make_unique<ModelRecord>(ModelRecord{
        .base_buses = std::move(base_buses),
        .buses = std::move(buses),
        .ybus = std::move(ybus),
        .persistent_solver = solver::PersistentSolver(code),
        .mrid_bus_index = {},
        .tol = options.tol,
        .max_iter = options.max_iter,
        .backend = code,
    });
    return model;
}

std::string format_bus_list(const std::vector<std::uint64_t>& indices) {
    std::string out = "[";
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += std::to_string(indices[i]);
    }
    out += ']';
    return out;
}

std::vector<bool> failed_several_slack_islands(const solver::SolveResult& result,
                                               std::span<const types::Bus> buses,
                                               const network::YBusSparse& ybus, double tol) {
    std::vector<bool> failed(result.islands.size(), false);
    if (result.stats.outcome == solver::SolveOutcome::Converged) {
        return failed;
    }
    std::optional<network::Injections> injections; // computed once, if a MultiSlack island exists
    for (std::size_t c = 0; c < result.islands.size(); ++c) {
        const solver::IslandReport& report = result.islands[c];
        if (report.status != solver::IslandStatus::MultiSlack) {
            continue;
        }
        if (!injections) {
            injections = network::power_injections(buses, ybus);
        }
        // Not below tol, NaN included.
        failed[c] = !(solver::island_mismatch(report.bus_indices, buses, *injections) < tol);
    }
    return failed;
}

std::optional<std::string> first_failure(const solver::SolveResult& result, std::uint64_t max_iter,
                                         const std::vector<bool>& several_slack_failed) {
    const auto not_converged = [max_iter](const solver::IslandReport& report) {
        return "power flow did not converge within " + std::to_string(max_iter) +
               " iterations (component with buses " + format_bus_list(report.bus_indices) + ")";
    };
    const auto singular = [](const solver::IslandReport& report) {
        return "Jacobian is singular (component with buses " + format_bus_list(report.bus_indices) +
               ")";
    };
    for (std::size_t c = 0; c < result.islands.size(); ++c) {
        const solver::IslandReport& report = result.islands[c];
        switch (report.status) {
        case solver::IslandStatus::NotConverged:
            return not_converged(report);
        case solver::IslandStatus::Singular:
            return singular(report);
        case solver::IslandStatus::MultiSlack:
            // Judged like a one-slack island, by the run's outcome.
            if (c < several_slack_failed.size() && several_slack_failed[c]) {
                return result.stats.outcome == solver::SolveOutcome::Singular
                           ? singular(report)
                           : not_converged(report);
            }
            break;
        case solver::IslandStatus::Converged:
        case solver::IslandStatus::Sourceless:
            break;
        }
    }
    return std::nullopt;
}

std::optional<SolveFailure> solve_model(ModelRecord& model, const StopCheck& stop) {
    model.buses = model.base_buses;
    const solver::SolveResult result = solver::solve_buses(
        model.buses, model.ybus, model.persistent_solver, model.max_iter, model.tol, stop);
    if (result.stats.outcome == solver::SolveOutcome::Stopped) {
        return SolveFailure{SolveFailure::Kind::Stopped, {}};
    }
    if (auto failure = first_failure(
            result, model.max_iter,
            failed_several_slack_islands(result, model.buses, model.ybus, model.tol))) {
        return SolveFailure{SolveFailure::Kind::Island, std::move(*failure)};
    }
    return std::nullopt;
}

void reset_model(ModelRecord& model) {
    model.persistent_solver.reset();
}

std::vector<types::Bus> initial_guess_buses(const ModelRecord& model) {
    std::vector<types::Bus> buses = model.base_buses;
    network::linear_initial_guess(buses, model.ybus);
    return buses;
}

} // namespace fluxweave::model
