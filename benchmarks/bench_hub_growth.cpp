// How the cost of a solve grows on a network whose one node has thousands of branches.
//
// The network is the meshed grid of benchmarks/bench_batch.py, built here as PGM JSON text with
// this program's own random sequence: 10.5 kV feeders of 100 buses, each a random tree hung from
// node 1 (a bus hangs from a uniformly chosen earlier bus of its feeder, the first from node 1),
// every fifth bus of a feeder also joined to its great-grandparent (node 1 when the tree is
// shallower); cables of 0.05-0.4 km, constant-power loads of 15-75 kW at power factor 0.95, one
// source (sk 1e10 VA) at node 1. Node 1 collects about 4 branches per feeder: 2,000 at 50,000
// buses. Loaded through the core load sequence at s_base_va 1e7, tol 1e-6.
//
// Per backend and size (12,500, 25,000 and 50,000 buses; 100,000 with --large): the first
// solve() (every analysis included), the initial guess as a cached solve runs it (kept structure:
// assemble, numeric LU, solve), the entries of its L, and the cached solve() (best and median of
// the repetitions). Then the growth from 12,500 to 50,000 buses of the guess and of the cached
// solve, beside the target: about 4 to 8 times, as for a solver whose cost grows linearly (4
// times the buses) or a little faster. A fill-reducing order that lets the hub take part grows
// with the cube of its branch count instead (44 to 100 times). At 100,000 buses the loads
// (4.5 GW at the one 10.5 kV node) are more than the source can feed: no solve converges, and
// that row times max_iter (20) Newton iterations.
//
// Usage: bench_hub_growth [--large] [backend|all [reps]]
//   backend  "scalar", "klu_native", "block" or "all" (default)
//   reps     repetitions of the timed guess and cached solve (default 5)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_common.hpp"

namespace fw = fluxweave;
using fw::bench::Clock;
using fw::bench::ms_since;
using fw::bench::time_ms;
using fw::bench::Timing;

namespace {

constexpr double s_base_va = 1e7;
constexpr std::uint64_t feeder_size = 100;

// The meshed grid of n_buses buses (ids 1..n_buses, every other record the next id on).
std::string meshed_grid(std::uint64_t n_buses, std::uint64_t seed) {
    std::uint64_t state = seed;
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * testgrid::uniform(state); };
    std::uint64_t next_id = n_buses + 1;
    std::string nodes = "{\"id\": 1, \"u_rated\": 10500.0}";
    std::string lines;
    std::string loads;
    char buf[512];
    auto cable = [&](std::uint64_t a, std::uint64_t b) {
        const double km = uniform(0.05, 0.4);
        std::snprintf(buf, sizeof buf,
                      "%s{\"id\": %llu, \"from_node\": %llu, \"to_node\": %llu, \"from_status\": "
                      "1, \"to_status\": 1, \"r1\": %.17g, \"x1\": %.17g, \"c1\": %.17g, \"tan1\": "
                      "0.0, \"r0\": %.17g, \"x0\": %.17g, \"c0\": %.17g, \"tan0\": 0.0, \"i_n\": "
                      "400.0}",
                      lines.empty() ? "" : ",\n", static_cast<unsigned long long>(++next_id),
                      static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                      0.206 * km, 0.08 * km, 0.28e-6 * km, 0.8 * km, 0.3 * km, 0.2e-6 * km);
        lines += buf;
    };
    const double tan_phi = std::tan(std::acos(0.95));
    std::vector<std::uint64_t> parent(n_buses + 1, 1); // node 1 is its own parent
    for (std::uint64_t first = 2; first <= n_buses; first += feeder_size) {
        const std::uint64_t size = std::min(feeder_size, n_buses + 1 - first);
        for (std::uint64_t k = 0; k < size; ++k) {
            const std::uint64_t i = first + k;
            parent[i] = k == 0 ? 1
                               : first + static_cast<std::uint64_t>(testgrid::uniform(state) *
                                                                    static_cast<double>(k));
        }
        for (std::uint64_t k = 0; k < size; ++k) {
            const std::uint64_t i = first + k;
            std::snprintf(buf, sizeof buf, ",\n{\"id\": %llu, \"u_rated\": 10500.0}",
                          static_cast<unsigned long long>(i));
            nodes += buf;
            cable(parent[i], i);
            const double p = uniform(15e3, 75e3);
            std::snprintf(buf, sizeof buf,
                          "%s{\"id\": %llu, \"node\": %llu, \"status\": 1, \"type\": 0, "
                          "\"p_specified\": %.17g, \"q_specified\": %.17g}",
                          loads.empty() ? "" : ",\n", static_cast<unsigned long long>(++next_id),
                          static_cast<unsigned long long>(i), p, p * tan_phi);
            loads += buf;
            if (k % 5 == 4) {
                const std::uint64_t ggp = parent[parent[parent[i]]];
                if (ggp != parent[i] && ggp != i) {
                    cable(ggp, i);
                }
            }
        }
    }
    std::snprintf(buf, sizeof buf,
                  "{\"id\": %llu, \"node\": 1, \"status\": 1, \"u_ref\": 1.0, \"sk\": 1e10, "
                  "\"rx_ratio\": 0.1}",
                  static_cast<unsigned long long>(++next_id));
    return "{\"version\": \"1.0\", \"type\": \"input\", \"is_batch\": false, \"attributes\": {}, "
           "\"data\": {\"node\": [" +
           nodes + "],\n\"line\": [" + lines + "],\n\"sym_load\": [" + loads + "],\n\"source\": [" +
           buf + "]}}";
}

// Branches at node 1 (bus index 0) of a loaded model: its off-diagonal Y-bus entries.
std::uint64_t hub_branches(const fw::model::ModelRecord& model) {
    std::uint64_t k = 0;
    for (const auto& e : model.ybus.row_lists[0]) {
        k += e.col != 0 ? 1 : 0;
    }
    return k;
}

struct Row {
    std::uint64_t buses = 0;
    double first_ms = 0.0;
    Timing guess;
    std::uint64_t guess_l = 0;
    Timing solve;
    bool converged = false;
};

std::optional<Row> measure(const std::string& text, std::uint64_t buses, const std::string& backend,
                           int reps) {
    fw::model::LoadOptions options;
    options.backend = backend;
    options.tol = 1e-6;
    options.s_base_va = s_base_va;
    auto loaded = fw::model::load_model("meshed", text, options);
    if (auto* error = std::get_if<fw::model::LoadError>(&loaded)) {
        std::printf("meshed %llu: %s\n", static_cast<unsigned long long>(buses),
                    error->message.c_str());
        return std::nullopt;
    }
    fw::model::ModelRecord& model = *std::get<std::unique_ptr<fw::model::ModelRecord>>(loaded);
    Row row;
    row.buses = buses;
    const auto t0 = Clock::now();
    const auto failure = fw::model::solve_model(model);
    row.first_ms = ms_since(t0);
    row.converged = !failure;
    std::optional<fw::network::InitialGuessSystem>& kept = model.persistent_solver.initial_guess;
    if (kept) {
        std::vector<fw::types::Bus> work;
        row.guess = time_ms(
            reps, [&] { work = model.base_buses; }, [&] { (void)kept->apply(work); });
        row.guess_l = kept->lower_entries();
    }
    row.solve = time_ms(
        reps, [] {}, [&] { (void)fw::model::solve_model(model); });
    std::printf("  %6llu buses (hub of %llu branches): first solve %9.1f ms, guess best %8.2f "
                "median %8.2f ms (L %llu entries), cached solve best %8.2f median %8.2f ms%s\n",
                static_cast<unsigned long long>(buses),
                static_cast<unsigned long long>(hub_branches(model)), row.first_ms, row.guess.best,
                row.guess.median, static_cast<unsigned long long>(row.guess_l), row.solve.best,
                row.solve.median, row.converged ? "" : "  (did NOT converge)");
    std::fflush(stdout);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool large = false;
    if (!args.empty() && args[0] == "--large") {
        large = true;
        args.erase(args.begin());
    }
    const std::string which = !args.empty() ? args[0] : "all";
    const int reps = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 5;
    std::vector<std::string> backends = {"klu_native", "scalar", "block"};
    if (which != "all") {
        backends = {which};
    }
    std::vector<std::uint64_t> sizes = {12500, 25000, 50000};
    if (large) {
        sizes.push_back(100000);
    }
    std::vector<std::string> texts;
    for (const std::uint64_t n : sizes) {
        texts.push_back(meshed_grid(n, n));
    }
    bool ok = true;
    for (const std::string& backend : backends) {
        std::printf("backend %s, best and median of %d:\n", backend.c_str(), reps);
        std::vector<Row> rows;
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            std::optional<Row> row = measure(texts[s], sizes[s], backend, reps);
            if (!row) {
                ok = false;
                break;
            }
            rows.push_back(*row);
        }
        if (rows.size() >= 3) {
            const Row& a = rows[0];
            const Row& b = rows[2];
            std::printf("  growth 12,500 -> 50,000 buses (best): guess %.1f times, cached solve "
                        "%.1f times, first solve %.1f times  [target: about 4 to 8 times]\n",
                        b.guess.best / a.guess.best, b.solve.best / a.solve.best,
                        b.first_ms / a.first_ms);
        }
    }
    return ok ? 0 : 1;
}
