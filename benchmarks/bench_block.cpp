// The "block" backend against the "scalar" one, per network: the cached full solve() (the
// model's solve sequence: a fresh copy of the buses, the linear initial guess, the Newton run,
// the island reports) on each backend, the iterations, and the parts of one Newton iteration at
// the linear initial guess: block fill + finish + refactor + solve beside the scalar backend's
// fill + factor + solve (the injections, common to both, shown once). A block run finishes its
// block matrix once, at its first step; later steps refill the finished lists in place. Targets
// are printed beside the figures, with the peers' times from the networks' README.
//
// Networks: the shared files (pegase cases loaded with s_base_va = 1e8, radial ones with 1e7)
// and generated radial and meshed networks of 100,000 buses.
//
// Usage: bench_block [networks_dir [generated_buses [reps_scale]]]
//   networks_dir defaults to ../shared/networks, generated_buses to 100000 (0 skips them).
// Run it on one core (taskset -c 2 bench_block) for figures comparable with the README's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fluxweave/block_sparse/block_lu.hpp"
#include "fluxweave/model/model.hpp"
#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/initial_guess_system.hpp"
#include "fluxweave/network/placeholder.hpp"
#include "fluxweave/solver/newton_raphson_block.hpp"
#include "fluxweave/solver/persistent_solver.hpp"

#include "bench_common.hpp"
#include "generated_grids.hpp"

namespace {

using namespace fluxweave;
using bench::Clock;
using bench::median_ms;
using bench::ms_since;
using bench::time_ms;
using bench::Timing;

struct NetworkCase {
    std::string name;
    std::string file; // empty for a generated network
    double s_base_va = 1e6;
    std::size_t generated_buses = 0;
    bool meshed = false;
    double target_ms = -1.0;   // absolute target for the cached block solve, where set
    double pgm_ms = -1.0;      // power-grid-model Newton-Raphson, README
    double ls2g_klu_ms = -1.0; // lightsim2grid KLU, README
};

std::unique_ptr<model::ModelRecord> load_case(const NetworkCase& c, solver::Backend backend,
                                              const char* name) {
    if (c.file.empty()) {
        return bench::model_of_grid(c.meshed ? bench::meshed(c.generated_buses)
                                             : bench::radial(c.generated_buses),
                                    backend, 1e-6);
    }
    return bench::load_model_file(c.name, c.file, name, 1e-6, c.s_base_va);
}

struct SolveFigures {
    double cold_ms = 0.0;
    double cached_ms = 0.0;
    double cached_best_ms = 0.0;
    std::size_t iterations = 0;
    bool ok = false;
    std::vector<types::Bus> buses;
};

SolveFigures time_solves(model::ModelRecord& m, int reps) {
    SolveFigures f;
    const auto t0 = Clock::now();
    const std::optional<model::SolveFailure> failure = model::solve_model(m);
    f.cold_ms = ms_since(t0);
    f.ok = !failure;
    if (failure) {
        std::printf("  solve failed: %s\n", failure->message.c_str());
    }
    const Timing cached = time_ms(reps, [&] { (void)model::solve_model(m); });
    f.cached_ms = cached.median;
    f.cached_best_ms = cached.best;
    // The iterations of one cached solve, from the same start.
    std::vector<types::Bus> buses = m.base_buses;
    network::linear_initial_guess(buses, m.ybus);
    f.iterations = m.persistent_solver.solve_with_stats(buses, m.ybus, m.max_iter, m.tol)
                       .stats.mismatch_history.size();
    f.buses = m.buses;
    return f;
}

// The buses as the first Newton iteration sees them: the linear guess, sourceless islands at
// the placeholder.
std::vector<types::Bus> newton_start(const model::ModelRecord& m) {
    std::vector<types::Bus> buses = model::initial_guess_buses(m);
    const auto classified = network::classify(network::connected_components(m.ybus), buses);
    network::hold_sourceless_at_zero(buses, classified);
    return buses;
}

void run(const NetworkCase& c, int reps) {
    auto block = load_case(c, solver::Backend::Block, "block");
    auto scalar = load_case(c, solver::Backend::Scalar, "scalar");
    if (!block || !scalar) {
        return;
    }
    const std::size_t n = block->base_buses.size();
    const int solve_reps = std::max(3, n > 50000 ? reps / 10 : (n > 5000 ? reps / 2 : reps));
    const int scalar_reps = std::max(3, solve_reps / 4);
    const SolveFigures b = time_solves(*block, solve_reps);
    const SolveFigures s = time_solves(*scalar, scalar_reps);
    double max_diff = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        max_diff = std::max({max_diff, std::fabs(b.buses[i].voltage_mag - s.buses[i].voltage_mag),
                             std::fabs(b.buses[i].voltage_ang - s.buses[i].voltage_ang)});
    }

    // Parts of a solve outside the Newton run.
    // The guess as a cached solve makes it, with the model's kept guess structure.
    std::vector<types::Bus> guess_buses = block->base_buses;
    const double guess_ms = median_ms(solve_reps, [&] {
        guess_buses = block->base_buses;
        network::linear_initial_guess_cached(guess_buses, block->ybus,
                                             block->persistent_solver.initial_guess);
    });

    // One iteration's parts at the Newton start, with each model's cached analyses.
    const std::vector<types::Bus> start = newton_start(*block);
    network::Injections inj;
    std::vector<network::Complex> scratch;
    const double inj_ms = median_ms(
        solve_reps, [&] { network::power_injections_into(start, block->ybus, inj, scratch); });

    solver::BlockNewtonWorkspace w;
    solver::set_block_unknowns(start, block->ybus, w);
    const block_sparse::BlockSymbolic& symbolic = *block->persistent_solver.block_symbolic;
    const double fill_ms =
        median_ms(solve_reps, [&] { solver::fill_block_jacobian(start, block->ybus, inj, w); });
    const double finish_ms = median_ms(solve_reps, [&] {
        block_sparse::BlockMatrix::finish_into(w.matrix, w.adjacency, w.finish_scratch);
    });
    // A one-step run with this workspace leaves its finished lists to refill in place.
    {
        std::vector<types::Bus> once = start;
        std::optional<block_sparse::BlockSymbolic> slot = symbolic;
        (void)solver::newton_raphson_block_cached(once, block->ybus, 1, 0.0, slot, w);
    }
    bool refilled = true;
    const double refill_ms = median_ms(solve_reps, [&] {
        refilled = solver::refill_block_adjacency(start, block->ybus, inj, w) && refilled;
    });
    bool factored = true;
    const double refactor_ms = median_ms(solve_reps, [&] {
        factored =
            block_sparse::BlockLu::refactor_into(symbolic, w.adjacency, w.lu, w.refactor_work) &&
            factored;
    });
    std::vector<block_sparse::Pair> rhs(w.non_slack.size(), block_sparse::Pair{1e-3, -1e-3});
    const double bsolve_ms = median_ms(
        solve_reps, [&] { block_sparse::BlockLu::solve_into(w.lu, rhs, w.x, w.solve_scratch); });
    const double analyze_ms = median_ms(std::max(3, solve_reps / 10), [&] {
        (void)block_sparse::BlockSymbolic::analyze(w.adjacency);
    });

    const jacobian::JacobianPattern& pattern = *scalar->persistent_solver.jacobian_pattern;
    std::vector<double> values;
    const double sfill_ms =
        median_ms(scalar_reps, [&] { pattern.fill(start, inj.p, inj.q, values); });
    std::vector<double> srhs(pattern.n, 1e-3);
    std::vector<double> x;
    bool sfactored = true;
    const double sfactor_ms = median_ms(scalar_reps, [&] {
        sfactored = scalar->persistent_solver.scalar_system->factor_and_solve_values_into(
                        values, srhs, x) &&
                    sfactored;
    });

    const double block_iter = refill_ms + refactor_ms + bsolve_ms;
    const double scalar_iter = sfill_ms + sfactor_ms;
    const double ratio = b.cached_ms / s.cached_ms;
    std::printf("%-22s %7zu buses, %6zu blocks, L+U %8zu blocks  (block %s, scalar %s, "
                "max |dV| between them %.1e)\n",
                c.name.c_str(), n, w.non_slack.size(),
                symbolic.l_rows.size() + symbolic.u_rows.size(), b.ok ? "ok" : "FAILED",
                s.ok ? "ok" : "FAILED", max_diff);
    std::printf("  cached solve(), median (best): block %8.3f (%.3f) ms, %zu evaluations;  scalar "
                "%8.3f (%.3f) ms, %zu;  block/scalar %.3f [target <= 0.15: %s]\n",
                b.cached_ms, b.cached_best_ms, b.iterations, s.cached_ms, s.cached_best_ms,
                s.iterations, ratio, ratio <= 0.15 ? "met" : "MISSED");
    if (c.target_ms > 0.0) {
        std::printf("  cached block solve %.3f ms [target <= %.2f ms: %s]", b.cached_ms,
                    c.target_ms, b.cached_ms <= c.target_ms ? "met" : "MISSED");
    }
    if (c.pgm_ms > 0.0 || c.ls2g_klu_ms > 0.0) {
        std::printf("  peers (README, one core):");
    }
    if (c.pgm_ms > 0.0) {
        std::printf(" power-grid-model NR %.2f ms", c.pgm_ms);
    }
    if (c.ls2g_klu_ms > 0.0) {
        std::printf(" lightsim2grid KLU %.2f ms", c.ls2g_klu_ms);
    }
    if (c.target_ms > 0.0 || c.pgm_ms > 0.0 || c.ls2g_klu_ms > 0.0) {
        std::printf("\n");
    }
    std::printf("  cold solve(): block %.3f ms (analysis %.3f ms)  scalar %.3f ms;  linear initial "
                "guess (kept structure) %.3f ms of every solve\n",
                b.cold_ms, analyze_ms, s.cold_ms, guess_ms);
    std::printf("  per iteration: injections %.3f ms (both);  block fill+finish %.3f + %.3f "
                "(a run's first) or refill in place %.3f (later) + refactor %.3f + solve %.3f = "
                "%.3f ms%s;  scalar fill %.3f + factor+solve %.3f = %.3f ms%s\n",
                inj_ms, fill_ms, finish_ms, refill_ms, refactor_ms, bsolve_ms, block_iter,
                factored && refilled ? "" : " [refill or refactor failed]", sfill_ms, sfactor_ms,
                scalar_iter, sfactored ? "" : " [factor failed]");
}

} // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "../shared/networks";
    const std::size_t generated = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const int reps = argc > 3 ? std::atoi(argv[3]) : 40;
    std::vector<NetworkCase> cases = {
        {"case1354pegase", dir + "/case1354pegase.json", 1e8, 0, false, -1.0, -1.0, 1.8},
        {"case9241pegase", dir + "/case9241pegase.json", 1e8, 0, false, -1.0, -1.0, 21.0},
        {"radial1000", dir + "/radial1000.json", 1e7, 0, false, 0.5, 1.4, 0.51},
        {"radial10000", dir + "/radial10000.json", 1e7, 0, false, 6.0, 9.7, 6.6},
    };
    if (generated > 0) {
        cases.push_back(
            {"generated radial " + std::to_string(generated), "", 1e6, generated, false});
        cases.push_back(
            {"generated meshed " + std::to_string(generated), "", 1e6, generated, true});
    }
    for (const NetworkCase& c : cases) {
        run(c, reps);
        std::fflush(stdout);
    }
    return 0;
}
