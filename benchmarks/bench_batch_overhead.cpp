// Where a batch scenario spends time beyond a cached solve: one network loaded through the core
// load sequence, then on one thread the mean time of a cached model::solve_model, of
// BatchSolver::solve_scaled and of the whole model::run_batch_scaled.
// A scenario of scale 1.0 runs the same iterations as the cached solve, so the difference is the
// batch's own work (scenario copies, reports, conversion).
//
// Usage: bench_batch_overhead [networks_dir] [--network FILE] [--backend NAME] [--scenarios N]
//                             [--s-base VA] [--profile batch|solve]
// networks_dir holds the benchmark networks (default ../shared/networks from the repository
// root); --network names the file in it (default radial1000.json, whose base power is the
// default --s-base). --profile runs only the named part in a loop of a few seconds, for
// `perf record -g`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "fluxweave/batch/batch_solver.hpp"
#include "fluxweave/model/model.hpp"
#include "fluxweave/model/run_batch.hpp"

namespace fw = fluxweave;

namespace {

using Clock = std::chrono::steady_clock;

template <class F> double best_seconds(int repeat, F&& run) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir = "../shared/networks";
    std::string network = "radial1000.json";
    std::string backend = "block";
    std::string profile;
    std::size_t scenarios = 1000;
    double s_base = 1e7;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--backend" && i + 1 < argc) {
            backend = argv[++i];
        } else if (arg == "--scenarios" && i + 1 < argc) {
            scenarios = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--s-base" && i + 1 < argc) {
            s_base = std::strtod(argv[++i], nullptr);
        } else if (arg == "--profile" && i + 1 < argc) {
            profile = argv[++i];
        } else if (arg == "--network" && i + 1 < argc) {
            network = argv[++i];
        } else {
            dir = arg;
        }
    }
    const std::string path = dir + "/" + network;
    std::ifstream in(path);
    if (!in) {
        std::printf("cannot read %s\n", path.c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    fw::model::LoadOptions options;
    options.backend = backend;
    options.s_base_va = s_base;
    auto loaded = fw::model::load_model(path, text.str(), options);
    if (auto* error = std::get_if<fw::model::LoadError>(&loaded)) {
        std::printf("%s\n", error->message.c_str());
        return 1;
    }
    fw::model::ModelRecord& model = *std::get<std::unique_ptr<fw::model::ModelRecord>>(loaded);
    fw::model::solve_model(model);
    const std::vector<double> factors(scenarios, 1.0);
    fw::model::run_batch_scaled(model, factors, 1); // warm pool

    const auto run_batch = [&] {
        auto out = fw::model::run_batch_scaled(model, factors, 1);
        if (std::holds_alternative<fw::batch::BatchError>(out)) {
            std::printf("batch failed\n");
            std::exit(1);
        }
    };
    if (profile == "batch" || profile == "solve") {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < until) {
            if (profile == "batch") {
                run_batch();
            } else {
                for (std::size_t s = 0; s < scenarios; ++s) {
                    fw::model::solve_model(model);
                }
            }
        }
        return 0;
    }

    const int repeat = 3;
    const double n = static_cast<double>(scenarios);
    const double solve = best_seconds(repeat, [&] {
        for (std::size_t s = 0; s < scenarios; ++s) {
            fw::model::solve_model(model);
        }
    });
    fw::batch::BatchSolver& solver = model.batch_solver->second;
    const double batch_solve = best_seconds(repeat, [&] {
        auto out =
            solver.solve_scaled(model.base_buses, model.ybus, factors, model.tol, model.max_iter);
        if (!std::holds_alternative<std::vector<fw::batch::BatchResultRecord>>(out)) {
            std::exit(1);
        }
    });
    const double whole = best_seconds(repeat, run_batch);
    std::printf("%s, backend %s, %zu buses, %zu scenarios of scale 1.0, one thread (ms):\n",
                path.c_str(), backend.c_str(), model.base_buses.size(), scenarios);
    std::printf("  cached solve_model        %8.4f\n", solve / n * 1e3);
    std::printf("  BatchSolver::solve_scaled %8.4f per scenario\n", batch_solve / n * 1e3);
    std::printf("  run_batch_scaled          %8.4f per scenario\n", whole / n * 1e3);
    return 0;
}
