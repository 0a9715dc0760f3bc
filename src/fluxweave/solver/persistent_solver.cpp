#include "fluxweave/solver/persistent_solver.hpp"

#include <utility>

#include "fluxweave/fault.hpp"
#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/placeholder.hpp"

namespace fluxweave::solver {

namespace {

// Whether kept islands fit the bus types on entry: the same buses are Slack now, and no others.
bool same_slack_buses(std::span<const network::Classified> islands,
                      std::span<const types::Bus> buses) {
    std::size_t listed = 0;
    for (const network::Classified& island : islands) {
        for (const std::uint64_t i : island.slack_indices) {
            check_index(i, buses.size(), "index out of range: component bus not in the bus list");
            if (buses[i].bus_type != types::BusType::Slack) {
                return false;
            }
        }
        listed += island.slack_indices.size();
    }
    std::size_t slack = 0;
    for (const types::Bus& bus : buses) {
        slack += bus.bus_type == types::BusType::Slack ? 1 : 0;
    }
    return slack == listed;
}

// The Slack buses of a classification once the placeholder has run: a sourceless island's
// buses all, every other island's own.
bool same_after_placeholder(const network::Classified& a, const network::Classified& b) {
    const auto slack_after = [](const network::Classified& c) -> const std::vector<std::uint64_t>& {
        return c.slack_count == network::SlackCount::NoSlack ? c.bus_indices : c.slack_indices;
    };
    return slack_after(a) == slack_after(b);
}

// The islands of buses when the kept ones do not fit its entry types. A list whose bus types
// after the placeholder are those the caches were built for (a list solved before, its
// sourceless islands now Slack) is classified afresh for this solve alone, from the kept
// components; the kept islands stay for the lists they fit. Any other difference is a list the
// caller had to reset the caches for.
std::vector<network::Classified>
classify_other_entry_types(std::span<const network::Classified> kept,
                           std::span<const types::Bus> buses) {
    std::vector<network::Component> components;
    components.reserve(kept.size());
    for (const network::Classified& island : kept) {
        components.push_back(island.bus_indices);
    }
    std::vector<network::Classified> fresh = network::classify(components, buses);
    for (std::size_t c = 0; c < kept.size(); ++c) {
        check(same_after_placeholder(kept[c], fresh[c]),
              "cached islands were built for other bus types");
    }
    return fresh;
}

} // namespace

double island_mismatch(std::span<const std::uint64_t> bus_indices,
                       std::span<const types::Bus> buses, const network::Injections& injections) {
    double m = 0.0;
    for (const std::uint64_t i : bus_indices) {
        check_index(i, buses.size(), "index out of range: component bus not in the bus list");
        const types::Bus& bus = buses[i];
        if (bus.bus_type == types::BusType::Slack) {
            continue;
        }
        const auto [p_eff, q_eff] = types::effective_injection(bus);
        m = fold_max_abs(m, p_eff - injections.p[i]);
        if (bus.bus_type == types::BusType::PQ) {
            m = fold_max_abs(m, q_eff - injections.q[i]);
        }
    }
    return m;
}

PersistentSolver::PersistentSolver(Backend backend) : backend_(backend) {
    check(solver::is_available(backend), "backend not available in this build");
}

void PersistentSolver::reset() {
    jacobian_pattern.reset();
    initial_guess.reset();
    islands.reset();
    scalar_system.reset();
    klu_native_system.reset();
    block_symbolic.reset();
    block_workspace_ = {};
    newton_workspace_ = {};
    pending_ = {};
    final_injections_ = {};
    injection_scratch_ = {};
}

SolveResult PersistentSolver::solve_with_stats(std::span<types::Bus> buses,
                                               const network::YBusSparse& ybus,
                                               std::uint64_t max_iter, double tol,
                                               const StopCheck& stop) {
    SolveResult result;
    solve_with_stats_into(buses, ybus, max_iter, tol, result, stop);
    return result;
}

void PersistentSolver::solve_with_stats_into(std::span<types::Bus> buses,
                                             const network::YBusSparse& ybus,
                                             std::uint64_t max_iter, double tol,
                                             SolveResult& result, const StopCheck& stop) {
    check(buses.size() == ybus.n,
          "index out of range: bus list length differs from the Y-bus order");
    if (!islands) {
        (void)network::derived_labels(ybus); // the Y-bus's own islands, checked to be there
        islands = network::classify(ybus.components, buses);
    }
    std::optional<std::vector<network::Classified>> own;
    if (!same_slack_buses(*islands, buses)) {
        own = classify_other_entry_types(*islands, buses);
    }
    const std::vector<network::Classified>& classified = own ? *own : *islands;
    network::hold_sourceless_at_zero(buses, classified);

    switch (backend_) {
    case Backend::Scalar:
        result.stats = newton_raphson_cached<sparse::RealSparseSystem>(
            buses, ybus, max_iter, tol, jacobian_pattern, scalar_system, newton_workspace_, stop);
        break;
    case Backend::Block:
        result.stats = newton_raphson_block_cached(buses, ybus, max_iter, tol, block_symbolic,
                                                   block_workspace_, stop);
        break;
    case Backend::KluNative:
        result.stats = newton_raphson_cached<klu_native::KluNativeSystem>(
            buses, ybus, max_iter, tol, jacobian_pattern, klu_native_system, newton_workspace_,
            stop);
        break;
    }

    // Reports are made in component order straight into the result, over the storage of its
    // earlier reports; a one-slack island's status is settled below.
    result.islands.resize(classified.size());
    pending_.clear();
    for (std::size_t c = 0; c < classified.size(); ++c) {
        const network::Classified& island = classified[c];
        IslandStatus status = IslandStatus::Converged;
        switch (island.slack_count) {
        case network::SlackCount::NoSlack:
            status = IslandStatus::Sourceless;
            break;
        case network::SlackCount::SeveralSlacks:
            status = IslandStatus::MultiSlack;
            break;
        case network::SlackCount::OneSlack:
            pending_.push_back(c);
            break;
        }
        IslandReport& report = result.islands[c];
        report.bus_indices.assign(island.bus_indices.begin(), island.bus_indices.end());
        report.slack_indices.assign(island.slack_indices.begin(), island.slack_indices.end());
        report.status = status;
    }

    // A run that ended Converged last evaluated these very voltages, and its norm, over a
    // superset of every island's rows with the same arithmetic and fold, was below tol (so no
    // row was NaN): every one-slack island is Converged (as made above) without forming the
    // injections again. Any other outcome leaves voltages to judge island by island.
    if (result.stats.outcome != SolveOutcome::Converged && !pending_.empty()) {
        network::power_injections_into(buses, ybus, final_injections_, injection_scratch_);
        for (const std::size_t c : pending_) {
            IslandReport& report = result.islands[c];
            const double m = island_mismatch(report.bus_indices, buses, final_injections_);
            if (m < tol) {
                report.status = IslandStatus::Converged;
            } else if (result.stats.outcome == SolveOutcome::Singular) {
                report.status = IslandStatus::Singular;
            } else {
                report.status = IslandStatus::NotConverged;
            }
        }
    }
}

} // namespace fluxweave::solver
