// The cached solve() of a loaded model on the benchmark networks, and where its time goes.
//
// Each network is loaded through the core load sequence (model::load_model on the file text;
// pegase cases at s_base_va 1e8, radial feeders at 1e7, tol 1e-6) with the backend named on the
// command line, solved once (cold: every cache filled), then solved again N times (warm); the
// best and the median of the warm solves are printed beside the targets and the peers' times.
// The breakdown replays the stages of one warm solve, each timed on its own with the model's
// filled caches:
//   copy       the working buses from the template
//   guess      the linear initial guess as the solve runs it, and the fresh (uncached) guess
//   run        the persistent solver's run from the guess; its fixed part (set-up, kept islands,
//              placeholder, one evaluation, reports) measured from the solved voltages; per
//              evaluation the injections + mismatch, per iteration the Jacobian fill
//              (scalar-pattern backends) and the factor + solve (derived from the rest)
//   saved      what the kept caches no longer do per solve: components + classification, and
//              the island check's injections after a converged run
//
// Usage: bench_solve [--profile] [--only=NAME] [backend [networks_dir [reps]]]
//   --profile     warm solves only, no breakdown (for perf record -g)
//   --only=NAME   only the networks whose file name contains NAME
//   backend       "scalar" (default), "klu_native" or "block"
//   networks_dir  the benchmark networks (default ../shared/networks from the repository root)
//   reps          warm solves per figure (default 200; the largest network takes a fifth)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "fluxweave/model/model.hpp"
#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/initial_guess_system.hpp"
#include "fluxweave/network/placeholder.hpp"
#include "fluxweave/solver/persistent_solver.hpp"
#include "fluxweave/solver/solve_buses.hpp"
#include "fluxweave/types/bus.hpp"

#include "bench_common.hpp"

namespace {

namespace fw = fluxweave;
using fw::bench::Clock;
using fw::bench::ms_since;
using fw::bench::time_ms;
using fw::bench::Timing;

struct Case {
    const char* file;
    double s_base_va;
    // Targets of the cached solve on one core, in ms (0: none for this backend).
    double target_klu_native;
    double target_block;
    // Peers' cached solve on this machine (README of the networks): KLU-based, power-grid-model.
    const char* peers;
};

constexpr Case cases[] = {
    {"case1354pegase.json", 1e8, 1.2, 0.0, "peers: KLU-based 1.8 ms, scalar today 9.8 ms"},
    {"case9241pegase.json", 1e8, 15.0, 0.0, "peers: KLU-based 21 ms, scalar today 100 ms"},
    {"radial1000.json", 1e7, 0.0, 0.5,
     "peers: KLU-based 0.51 ms, power-grid-model 1.4 ms, scalar today 2.8 ms"},
    {"radial10000.json", 1e7, 0.0, 6.0,
     "peers: KLU-based 6.6 ms, power-grid-model 9.7 ms, scalar today 42 ms"},
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* outcome_name(fw::solver::SolveOutcome outcome) {
    switch (outcome) {
    case fw::solver::SolveOutcome::Converged:
        return "converged";
    case fw::solver::SolveOutcome::MaxIterations:
        return "max_iter";
    case fw::solver::SolveOutcome::Singular:
        return "singular";
    case fw::solver::SolveOutcome::Stopped:
        return "stopped";
    }
    return "?";
}

void print_timing(const char* label, Timing t) {
    std::printf("    %-36s best %8.3f ms  median %8.3f ms\n", label, t.best, t.median);
}

// The model of one network through the core load sequence, or nothing (with the reason printed).
std::unique_ptr<fw::model::ModelRecord> load(const Case& c, const std::string& dir,
                                             const std::string& backend) {
    const std::string path = dir + "/" + c.file;
    std::string text = read_file(path);
    if (text.empty()) {
        std::printf("%s: cannot read %s\n", c.file, path.c_str());
        return nullptr;
    }
    fw::model::LoadOptions options;
    options.backend = backend;
    options.tol = 1e-6;
    options.s_base_va = c.s_base_va;
    auto loaded = fw::model::load_model(path, std::move(text), options);
    if (auto* error = std::get_if<fw::model::LoadError>(&loaded)) {
        std::printf("%s: %s\n", c.file, error->message.c_str());
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<fw::model::ModelRecord>>(loaded));
}

// --profile: warm solves and nothing else, for `perf record -g`.
bool profile_solves(const Case& c, const std::string& dir, const std::string& backend, int reps) {
    const auto model = load(c, dir, backend);
    if (!model) {
        return false;
    }
    (void)fw::model::solve_model(*model);
    const Timing warm = time_ms(reps, [&] { (void)fw::model::solve_model(*model); });
    std::printf("%s: %d warm solves, best %.3f ms, median %.3f ms\n", c.file, reps, warm.best,
                warm.median);
    return true;
}

bool run(const Case& c, const std::string& dir, const std::string& backend, int reps) {
    const auto loaded = load(c, dir, backend);
    if (!loaded) {
        return false;
    }
    fw::model::ModelRecord& model = *loaded;
    const std::size_t n = model.base_buses.size();
    if (n > 5000) {
        reps = std::max(5, reps / 5);
    }

    const auto t_cold = Clock::now();
    const auto cold_failure = fw::model::solve_model(model);
    const double cold_ms = ms_since(t_cold);
    const std::vector<fw::types::Bus> cold_buses = model.buses;
    const Timing warm = time_ms(reps, [&] { (void)fw::model::solve_model(model); });
    const bool identical = model.buses == cold_buses;

    // The run's statistics from the same sequence, on a scratch copy with the model's caches.
    std::vector<fw::types::Bus> work = model.base_buses;
    const fw::solver::SolveResult result = fw::solver::solve_buses(
        work, model.ybus, model.persistent_solver, model.max_iter, model.tol);
    const std::size_t evaluations = result.stats.mismatch_history.size();

    std::printf("%s (%zu buses, backend %s): %zu evaluations, %s%s%s\n", c.file, n, backend.c_str(),
                evaluations, outcome_name(result.stats.outcome),
                cold_failure ? ", solve fails: " : "",
                cold_failure ? cold_failure->message.c_str() : "");
    const double target = backend == "klu_native" ? c.target_klu_native
                          : backend == "block"    ? c.target_block
                                                  : 0.0;
    std::printf("  cached solve(): best %.3f ms, median %.3f ms", warm.best, warm.median);
    if (target > 0.0) {
        std::printf("  [target <= %.2f ms: %s]", target, warm.best <= target ? "met" : "NOT met");
    }
    std::printf("  (cold %.3f ms; warm results %s)\n  %s\n", cold_ms,
                identical ? "identical to cold" : "DIFFER from cold", c.peers);

    // Stage by stage, each on its own copy of the right starting state.
    std::printf("  breakdown of one warm solve:\n");
    std::vector<fw::types::Bus> copy;
    const Timing copy_t = time_ms(reps, [&] { copy = model.base_buses; });
    print_timing("copy of the template", copy_t);

    const Timing fresh_guess_t = time_ms(
        reps, [&] { work = model.base_buses; },
        [&] { fw::network::linear_initial_guess(work, model.ybus); });
    print_timing("initial guess, fresh (uncached)", fresh_guess_t);
    std::vector<fw::types::Bus> guessed = work;

    // The guess as the solve runs it, with the structure kept in the persistent solver.
    std::optional<fw::network::InitialGuessSystem>& kept = model.persistent_solver.initial_guess;
    if (kept) {
        const Timing cached_guess_t = time_ms(
            reps, [&] { work = model.base_buses; }, [&] { (void)kept->apply(work); });
        print_timing("initial guess, kept structure", cached_guess_t);
        const bool same = work == guessed;
        const Timing create_t = time_ms(std::max(3, reps / 4), [&] {
            (void)fw::network::InitialGuessSystem::create(model.base_buses, model.ybus);
        });
        print_timing("  structure + analysis (once)", create_t);
        const Timing assemble_t = time_ms(reps, [&] { kept->assemble(model.base_buses); });
        print_timing("  assemble (diagonal, rhs)", assemble_t);
        const Timing factor_t = time_ms(reps, [&] { (void)kept->factor(); });
        print_timing("  numeric factorisation", factor_t);
        const Timing solve_t = time_ms(
            reps, [&] { work = model.base_buses; }, [&] { (void)kept->solve_into(work); });
        print_timing("  solve + voltages", solve_t);
        std::printf("    kept-structure guess %s the fresh guess\n",
                    same ? "equals (bit for bit)" : "DIFFERS from");
    }

    // The persistent solver's whole run from the guess, and its fixed part: the same call from
    // the solved voltages converges at its first evaluation, so it costs the run's set-up, the
    // kept islands with the placeholder, one evaluation and the island reports.
    const Timing run_t = time_ms(
        reps, [&] { work = guessed; },
        [&] {
            (void)model.persistent_solver.solve_with_stats(work, model.ybus, model.max_iter,
                                                           model.tol);
        });
    print_timing("persistent solver run (whole)", run_t);
    const std::vector<fw::types::Bus> solved = work;
    const Timing fixed_t = time_ms(
        reps, [&] { work = solved; },
        [&] {
            (void)model.persistent_solver.solve_with_stats(work, model.ybus, model.max_iter,
                                                           model.tol);
        });
    print_timing("  one-evaluation run (fixed part)", fixed_t);

    double inj_ms = 0.0;
    double fill_ms = 0.0;
    if (model.persistent_solver.jacobian_pattern) {
        const fw::jacobian::JacobianPattern& pattern = *model.persistent_solver.jacobian_pattern;
        std::vector<std::uint64_t> non_slack;
        std::vector<std::uint64_t> pq;
        for (const fw::types::Bus& b : guessed) {
            if (b.bus_type != fw::types::BusType::Slack) {
                non_slack.push_back(b.index);
            }
            if (b.bus_type == fw::types::BusType::PQ) {
                pq.push_back(b.index);
            }
        }
        fw::network::Injections injections;
        std::vector<fw::network::Complex> scratch;
        std::vector<double> mismatch(non_slack.size() + pq.size());
        const Timing inj_t = time_ms(reps, [&] {
            fw::network::power_injections_into(guessed, model.ybus, injections, scratch);
            for (std::size_t k = 0; k < non_slack.size(); ++k) {
                mismatch[k] = fw::types::effective_injection(guessed[non_slack[k]]).first -
                              injections.p[non_slack[k]];
            }
            for (std::size_t k = 0; k < pq.size(); ++k) {
                mismatch[non_slack.size() + k] =
                    fw::types::effective_injection(guessed[pq[k]]).second - injections.q[pq[k]];
            }
        });
        std::vector<double> values;
        fw::jacobian::FillScratch fill_scratch;
        // The fill as the run makes it (pair by pair), and entry by entry for reference.
        const Timing fill_t = time_ms(reps, [&] {
            pattern.fill_by_pairs(guessed, injections.p, injections.q, values, fill_scratch);
        });
        const Timing entry_fill_t = time_ms(
            reps, [&] { pattern.fill(guessed, injections.p, injections.q, values, fill_scratch); });
        print_timing("  per evaluation: injections+mismatch", inj_t);
        print_timing("  per iteration: Jacobian fill", fill_t);
        print_timing("    (entry by entry, for reference)", entry_fill_t);
        inj_ms = inj_t.median;
        fill_ms = fill_t.median;
    }
    if (evaluations > 1) {
        // Every evaluation but the last goes on to a fill and a factor-and-solve.
        const double steps = static_cast<double>(evaluations - 1);
        const double factor_solve =
            (run_t.median - fixed_t.median - steps * (inj_ms + fill_ms)) / steps;
        // Without a scalar Jacobian pattern (the block backend) the step's own fill and
        // injections are part of the derived figure.
        std::printf("    %-36s ~%7.3f ms (run - fixed part - the rest, per step)\n",
                    model.persistent_solver.jacobian_pattern ? "  per iteration: factor+solve"
                                                             : "  per iteration: whole step",
                    factor_solve);
    }

    // What the kept caches save per solve, for reference: the islands made afresh and the
    // island check's injections (formed only when the run did not converge).
    const Timing islands_t = time_ms(reps, [&] {
        const auto classified =
            fw::network::classify(fw::network::connected_components(model.ybus), model.base_buses);
        if (classified.empty() && n > 0) {
            std::printf(" ");
        }
    });
    print_timing("saved: components + classify", islands_t);
    const Timing check_t = time_ms(reps, [&] {
        const fw::network::Injections at_end = fw::network::power_injections(solved, model.ybus);
        if (at_end.p.size() != n) {
            std::printf(" ");
        }
    });
    print_timing("saved: island check injections", check_t);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string only;
    bool profile = false;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--profile") {
            profile = true;
            it = args.erase(it);
        } else if (it->rfind("--only=", 0) == 0) {
            only = it->substr(7);
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    const std::string backend = args.size() > 0 ? args[0] : "scalar";
    const std::string dir = args.size() > 1 ? args[1] : "../shared/networks";
    const int reps = args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 200;
    bool ok = true;
    for (const Case& c : cases) {
        if (!only.empty() && std::string(c.file).find(only) == std::string::npos) {
            continue;
        }
        ok = (profile ? profile_solves(c, dir, backend, reps) : run(c, dir, backend, reps)) && ok;
    }
    return ok ? 0 : 1;
}
