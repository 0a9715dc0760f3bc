// How the cost of a solve grows on a network whose one node has thousands of branches, and what
// a meshed grid whose buses mostly have dozens of branches costs: the two shapes a rule for
// setting hubs aside in the column ordering must both serve.
//
// The hub network is the meshed grid of benchmarks/bench_batch.py, built here as PGM JSON text
// with this program's own random sequence: 10.5 kV feeders of 100 buses, each a random tree hung
// from node 1 (a bus hangs from a uniformly chosen earlier bus of its feeder, the first from
// node 1), every fifth bus of a feeder also joined to its great-grandparent (node 1 when the
// tree is shallower); cables of 0.05-0.4 km, constant-power loads of 15-75 kW at power factor
// 0.95, one source (sk 1e10 VA) at node 1. Node 1 collects about 4 branches per feeder: the
// program prints 552, 1,079 and 2,193 at 12,500, 25,000 and 50,000 buses. Loaded through the core
// load sequence at s_base_va 1e7, tol 1e-6.
//
// Per backend and size (12,500, 25,000 and 50,000 buses; 100,000 with --large): the first
// solve() (every analysis included), the initial guess as a cached solve runs it (kept structure:
// assemble, numeric LU, solve), the entries of its L, and the cached solve() (best and median of
// the repetitions). Then the growth from 12,500 to 50,000 buses of the guess and of the cached
// solve, beside the target: about 4 to 8 times, as for a solver whose cost grows linearly (4
// times the buses) or a little faster, at most 12 times. A fill-reducing order that lets the hub
// take part grows with the cube of its branch count instead (44 to 100 times). At 100,000 buses
// the loads (4.5 GW at the one 10.5 kV node) are more than the source can feed: no solve
// converges, and that row times max_iter (20) Newton iterations.
//
// The meshes: side x side buses at 10.5 kV on a square lattice 100 m apart, each joined by a
// cable to every bus within `radius` lattice steps (the same cable per km as above), the node
// list in a shuffled order, constant-power loads of 10-30 kW at power factor 0.95 at every bus
// but node 1, the source at node 1 in a corner. 32 x 32 with radius 2.6 (1,024 buses, most of
// 20 branches) and 45 x 45 with radius 3.2 (2,025 buses, most of 28 to 36 branches). Per
// backend the same figures as above, and beside the guess's L the entries of L when the
// library's LU orders the same matrix with its plain COLAMD (default knobs, no column of a mesh
// set aside): the target is an L no larger, since no bus of a uniform mesh stands out.
//
// Usage: bench_hub_growth [--large] [--only=hub|mesh] [backend|all [reps]]
//   --only   only the hub network's growth or only the meshes (default both)
//   backend  "scalar", "klu_native", "block" or "all" (default)
//   reps     repetitions of the timed guess and cached solve (default 5)
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include "bench_common.hpp"

namespace fw = fluxweave;
using fw::bench::Clock;
using fw::bench::ms_since;
using fw::bench::time_ms;
using fw::bench::Timing;

namespace {

constexpr double s_base_va = 1e7;
constexpr std::uint64_t feeder_size = 100;

// PGM JSON text of 10.5 kV nodes, cables, constant-power loads at power factor 0.95 and one
// source, the records in the order added; record ids continue after the nodes' ids.
struct PgmText {
    std::uint64_t next_id;
    std::string nodes;
    std::string lines;
    std::string loads;
    char buf[512];

    explicit PgmText(std::uint64_t n_nodes) : next_id(n_nodes) {}

    void node(std::uint64_t id) {
        std::snprintf(buf, sizeof buf, "%s{\"id\": %llu, \"u_rated\": 10500.0}",
                      nodes.empty() ? "" : ",\n", static_cast<unsigned long long>(id));
        nodes += buf;
    }
    void cable(std::uint64_t a, std::uint64_t b, double km) {
        std::snprintf(buf, sizeof buf,
                      "%s{\"id\": %llu, \"from_node\": %llu, \"to_node\": %llu, \"from_status\": "
                      "1, \"to_status\": 1, \"r1\": %.17g, \"x1\": %.17g, \"c1\": %.17g, \"tan1\": "
                      "0.0, \"r0\": %.17g, \"x0\": %.17g, \"c0\": %.17g, \"tan0\": 0.0, \"i_n\": "
                      "400.0}",
                      lines.empty() ? "" : ",\n", static_cast<unsigned long long>(++next_id),
                      static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                      0.206 * km, 0.08 * km, 0.28e-6 * km, 0.8 * km, 0.3 * km, 0.2e-6 * km);
        lines += buf;
    }
    void load(std::uint64_t node_id, double p) {
        const double tan_phi = std::tan(std::acos(0.95));
        std::snprintf(buf, sizeof buf,
                      "%s{\"id\": %llu, \"node\": %llu, \"status\": 1, \"type\": 0, "
                      "\"p_specified\": %.17g, \"q_specified\": %.17g}",
                      loads.empty() ? "" : ",\n", static_cast<unsigned long long>(++next_id),
                      static_cast<unsigned long long>(node_id), p, p * tan_phi);
        loads += buf;
    }
    // The whole text, with the source at node 1.
    std::string finish() {
        std::snprintf(buf, sizeof buf,
                      "{\"id\": %llu, \"node\": 1, \"status\": 1, \"u_ref\": 1.0, \"sk\": 1e10, "
                      "\"rx_ratio\": 0.1}",
                      static_cast<unsigned long long>(++next_id));
        return "{\"version\": \"1.0\", \"type\": \"input\", \"is_batch\": false, \"attributes\": "
               "{}, \"data\": {\"node\": [" +
               nodes + "],\n\"line\": [" + lines + "],\n\"sym_load\": [" + loads +
               "],\n\"source\": [" + buf + "]}}";
    }
};

// The hub network of n_buses buses (ids 1..n_buses).
std::string meshed_grid(std::uint64_t n_buses, std::uint64_t seed) {
    std::uint64_t state = seed;
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * testgrid::uniform(state); };
    PgmText text(n_buses);
    text.node(1);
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
            text.node(i);
            text.cable(parent[i], i, uniform(0.05, 0.4));
            text.load(i, uniform(15e3, 75e3));
            if (k % 5 == 4) {
                const std::uint64_t ggp = parent[parent[parent[i]]];
                if (ggp != parent[i] && ggp != i) {
                    text.cable(ggp, i, uniform(0.05, 0.4));
                }
            }
        }
    }
    return text.finish();
}

// The mesh of side x side buses joined within `radius` lattice steps: node 1 at the corner
// (0, 0), the other ids shuffled over the lattice, the node list in a shuffled order too.
std::string mesh_grid(std::uint64_t side, double radius, std::uint64_t seed) {
    std::uint64_t state = seed;
    const std::uint64_t n = side * side;
    auto below = [&](std::uint64_t k) {
        return static_cast<std::uint64_t>(testgrid::uniform(state) * static_cast<double>(k));
    };
    std::vector<std::uint64_t> id_at(n); // the node id at lattice point x + side y
    for (std::uint64_t p = 0; p < n; ++p) {
        id_at[p] = p + 1;
    }
    for (std::uint64_t p = n - 1; p >= 2; --p) { // point 0 keeps node 1
        std::swap(id_at[p], id_at[1 + below(p)]);
    }
    std::vector<std::uint64_t> listed = id_at;
    for (std::uint64_t p = n - 1; p >= 1; --p) {
        std::swap(listed[p], listed[below(p + 1)]);
    }
    PgmText text(n);
    for (const std::uint64_t id : listed) {
        text.node(id);
    }
    testgrid::for_each_mesh_pair(side, radius, [&](std::uint64_t a, std::uint64_t b, double d) {
        text.cable(id_at[a], id_at[b], 0.1 * d);
    });
    for (std::uint64_t p = 1; p < n; ++p) {
        text.load(id_at[p], 10e3 + 20e3 * testgrid::uniform(state));
    }
    return text.finish();
}

// Branches at node 1 (bus index 0) of a loaded model: its off-diagonal Y-bus entries.
std::uint64_t hub_branches(const fw::model::ModelRecord& model) {
    std::uint64_t k = 0;
    for (const auto& e : model.ybus.row_lists[0]) {
        k += e.col != 0 ? 1 : 0;
    }
    return k;
}

// The entries of L when the library's LU orders the initial guess's matrix (the Y-bus rows and
// columns of the PQ buses) with its plain COLAMD (default knobs), or 0 when it fails.
std::uint64_t plain_colamd_l(const fw::model::ModelRecord& model) {
    const std::size_t n = model.base_buses.size();
    std::vector<int> place(n, -1);
    int m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (model.base_buses[i].bus_type == fw::types::BusType::PQ) {
            place[i] = m++;
        }
    }
    std::vector<Eigen::Triplet<std::complex<double>, int>> ts;
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& e : model.ybus.row_lists[i]) {
            if (place[i] >= 0 && place[e.col] >= 0) {
                ts.emplace_back(place[i], place[e.col], e.value);
            }
        }
    }
    Eigen::SparseMatrix<std::complex<double>, Eigen::ColMajor, int> a(m, m);
    a.setFromTriplets(ts.begin(), ts.end());
    a.makeCompressed();
    Eigen::SparseLU<Eigen::SparseMatrix<std::complex<double>, Eigen::ColMajor, int>,
                    Eigen::COLAMDOrdering<int>>
        lu;
    lu.compute(a);
    return lu.info() == Eigen::Success ? static_cast<std::uint64_t>(lu.nnzL()) : 0;
}

struct Row {
    std::uint64_t buses = 0;
    double first_ms = 0.0;
    Timing guess;
    std::uint64_t guess_l = 0;
    Timing solve;
    bool converged = false;
};

// One network on one backend: loads it, solves it once and times the kept guess and the cached
// solve. A mesh's row names its size and prints the plain order's L beside the guess's; a hub
// network's row names the hub's branches.
std::optional<Row> measure(const std::string& text, const std::string& name, std::uint64_t buses,
                           const std::string& backend, int reps, bool mesh) {
    fw::model::LoadOptions options;
    options.backend = backend;
    options.tol = 1e-6;
    options.s_base_va = s_base_va;
    auto loaded = fw::model::load_model(name, text, options);
    if (auto* error = std::get_if<fw::model::LoadError>(&loaded)) {
        std::printf("%s: %s\n", name.c_str(), error->message.c_str());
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
    std::string what;
    if (mesh) {
        what = name + ": first solve";
    } else {
        what = std::to_string(buses) + " buses (hub of " + std::to_string(hub_branches(model)) +
               " branches): first solve";
    }
    std::string l_text = "L " + std::to_string(row.guess_l) + " entries";
    if (mesh) {
        l_text += "; plain COLAMD " + std::to_string(plain_colamd_l(model)) + " [target: no more]";
    }
    std::printf("  %s %9.1f ms, guess best %8.2f median %8.2f ms (%s), cached solve best %8.2f "
                "median %8.2f ms%s\n",
                what.c_str(), row.first_ms, row.guess.best, row.guess.median, l_text.c_str(),
                row.solve.best, row.solve.median, row.converged ? "" : "  (did NOT converge)");
    std::fflush(stdout);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool large = false;
    std::string only;
    while (!args.empty() && args[0].rfind("--", 0) == 0) {
        if (args[0] == "--large") {
            large = true;
        } else if (args[0].rfind("--only=", 0) == 0) {
            only = args[0].substr(7);
        }
        args.erase(args.begin());
    }
    const std::string which = !args.empty() ? args[0] : "all";
    const int reps = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 5;
    std::vector<std::string> backends = {"klu_native", "scalar", "block"};
    if (which != "all") {
        backends = {which};
    }
    bool ok = true;
    if (only.empty() || only == "hub") {
        std::vector<std::uint64_t> sizes = {12500, 25000, 50000};
        if (large) {
            sizes.push_back(100000);
        }
        std::vector<std::string> texts;
        for (const std::uint64_t n : sizes) {
            texts.push_back(meshed_grid(n, n));
        }
        for (const std::string& backend : backends) {
            std::printf("hub network, backend %s, best and median of %d:\n", backend.c_str(), reps);
            std::vector<Row> rows;
            for (std::size_t s = 0; s < sizes.size(); ++s) {
                std::optional<Row> row = measure(texts[s], "meshed " + std::to_string(sizes[s]),
                                                 sizes[s], backend, reps, false);
                if (!row) {
                    ok = false;
                    break;
                }
                rows.push_back(*row);
            }
            if (rows.size() >= 3) {
                const Row& a = rows[0];
                const Row& b = rows[2];
                std::printf("  growth 12,500 -> 50,000 buses (best): guess %.1f times, cached "
                            "solve %.1f times, first solve %.1f times  [target: about 4 to 8 "
                            "times, at most 12]\n",
                            b.guess.best / a.guess.best, b.solve.best / a.solve.best,
                            b.first_ms / a.first_ms);
            }
        }
    }
    if (only.empty() || only == "mesh") {
        struct Mesh {
            std::uint64_t side;
            double radius;
            const char* name;
        };
        const std::vector<Mesh> meshes = {
            {32, 2.6, "mesh 32 x 32, radius 2.6 (1,024 buses, most of 20 branches)"},
            {45, 3.2, "mesh 45 x 45, radius 3.2 (2,025 buses, most of 28 to 36 branches)"}};
        std::vector<std::string> texts;
        for (const Mesh& m : meshes) {
            texts.push_back(mesh_grid(m.side, m.radius, m.side));
        }
        for (const std::string& backend : backends) {
            std::printf("meshes, backend %s, best and median of %d:\n", backend.c_str(), reps);
            for (std::size_t k = 0; k < meshes.size(); ++k) {
                ok = measure(texts[k], meshes[k].name, meshes[k].side * meshes[k].side, backend,
                             reps, true)
                         .has_value() &&
                     ok;
            }
        }
    }
    return ok ? 0 : 1;
}
