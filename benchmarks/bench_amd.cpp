// Quality and speed of the minimum degree ordering on power-flow Jacobian patterns: for each
// network, the time of amd_order on the whole Jacobian pattern and the nonzeros of the
// Cholesky factor of the pattern plus its transpose under its order, beside the same count
// under the sparse library's AMD ordering (a yardstick only) and under the natural order.
// Target: fill within 5 % of the yardstick (lower is better).
//   bench_amd [networks_dir]   (default: $FLUXWEAVE_NETWORKS, else ../shared/networks)
// Generated networks: radial (a random recursive tree), meshed (that tree plus loop-closing
// lines) and a square lattice, at 1,000, 10,000 and 100,000 buses; then the shared benchmark
// networks when their directory is found.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>

#include "fluxweave/jacobian/pattern.hpp"
#include "fluxweave/klu_native/amd/amd.hpp"
#include "fluxweave/network/ybus.hpp"
#include "fluxweave/pgm/convert.hpp"
#include "fluxweave/pgm/reader.hpp"
#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

#include "../tests/cpp/klu_native/cholesky_count.hpp"
#include "../tests/cpp/support/grid.hpp"
#include "bench_common.hpp"
#include "generated_grids.hpp"

namespace {

using namespace testgrid; // Bus, Line, YBusSparse, ybus_of
using fluxweave::bench::Clock;
using fluxweave::bench::ms_since;
using fluxweave::types::Transformer;

constexpr double kFillTarget = 1.05;

template <typename F> double best_ms(int reps, F&& f) {
    double best = 1e300;
    for (int k = 0; k < reps; ++k) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, ms_since(t0));
    }
    return best;
}

struct Network {
    std::string name;
    std::vector<Bus> buses;
    std::vector<Line> lines;
    std::vector<Transformer> transformers;
};

Network generated(const fluxweave::bench::Grid& g) {
    return Network{g.name + std::to_string(g.buses.size()) + " (generated)", g.buses, g.lines, {}};
}

bool load_pgm(const std::string& path, const std::string& name, double s_base_va, Network& g) {
    const std::optional<fluxweave::pgm::PgmInput> input = fluxweave::bench::read_pgm(path, path);
    if (!input) {
        return false;
    }
    std::optional<fluxweave::bench::ConvertedPgm> converted =
        fluxweave::bench::convert_or_print_fault(*input, s_base_va, path);
    if (!converted) {
        return false;
    }
    fluxweave::pgm::BusesAndBranches& bb = converted->network;
    g = Network{name, std::move(bb.buses), std::move(bb.lines), std::move(bb.transformers)};
    return true;
}

// The Jacobian pattern in compressed-column form, rows ascending in every column.
struct Csc {
    std::uint64_t n = 0;
    std::vector<std::int64_t> col_ptr;
    std::vector<std::int64_t> row_idx;
};

Csc jacobian_csc(const Network& g) {
    const YBusSparse ybus = ybus_of(g.buses.size(), g.lines, g.transformers);
    const auto pattern = fluxweave::jacobian::JacobianPattern::analyze(g.buses, ybus);
    Csc c;
    c.n = pattern.n;
    std::vector<std::vector<std::int64_t>> cols(c.n);
    for (std::size_t k = 0; k < pattern.row_idx.size(); ++k) {
        cols[pattern.col_idx[k]].push_back(pattern.row_idx[k]);
    }
    c.col_ptr.push_back(0);
    for (auto& col : cols) {
        std::sort(col.begin(), col.end());
        c.row_idx.insert(c.row_idx.end(), col.begin(), col.end());
        c.col_ptr.push_back(static_cast<std::int64_t>(c.row_idx.size()));
    }
    return c;
}

void run(const Network& g) {
    const Csc c = jacobian_csc(g);
    const auto adj = cholesky_count::symmetric_adjacency(c.n, c.col_ptr, c.row_idx);
    const int reps = c.n > 100000 ? 5 : 15;

    std::vector<std::uint64_t> ours;
    const double ours_ms = best_ms(
        reps, [&] { ours = *fluxweave::klu_native::amd::amd_order(c.n, c.col_ptr, c.row_idx); });

    using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
    std::vector<Eigen::Triplet<double, int>> ts;
    for (std::uint64_t j = 0; j < c.n; ++j) {
        for (auto p = c.col_ptr[j]; p < c.col_ptr[j + 1]; ++p) {
            ts.emplace_back(static_cast<int>(c.row_idx[static_cast<std::size_t>(p)]),
                            static_cast<int>(j), 1.0);
        }
    }
    SpMat a(static_cast<int>(c.n), static_cast<int>(c.n));
    a.setFromTriplets(ts.begin(), ts.end());
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> perm;
    const double eigen_ms = best_ms(reps, [&] { Eigen::AMDOrdering<int>()(a, perm); });
    // The ordering's permutation lists the node placed at each position, as ours does.
    std::vector<std::uint64_t> theirs(c.n);
    for (std::uint64_t k = 0; k < c.n; ++k) {
        theirs[k] = static_cast<std::uint64_t>(perm.indices()[static_cast<Eigen::Index>(k)]);
    }
    std::vector<std::uint64_t> natural(c.n);
    std::iota(natural.begin(), natural.end(), 0);

    const auto fill_ours = cholesky_count::factor_nonzeros(adj, ours);
    const auto fill_theirs = cholesky_count::factor_nonzeros(adj, theirs);
    // The natural order's factor is nearly dense on large networks: counted on small ones only.
    const std::uint64_t fill_natural =
        c.n <= 25000 ? cholesky_count::factor_nonzeros(adj, natural) : 0;
    const double ratio = static_cast<double>(fill_ours) / static_cast<double>(fill_theirs);
    const std::string natural_text =
        fill_natural == 0 ? std::string("-") : std::to_string(fill_natural);
    std::printf("%-30s n %7llu nnz %8zu | nnz(L) ours %9llu yardstick %9llu natural %10s | "
                "ratio %.3f (target <= %.2f) %s | amd_order %7.2f ms, yardstick %7.2f ms\n",
                g.name.c_str(), static_cast<unsigned long long>(c.n), c.row_idx.size(),
                static_cast<unsigned long long>(fill_ours),
                static_cast<unsigned long long>(fill_theirs), natural_text.c_str(), ratio,
                kFillTarget, ratio <= kFillTarget ? "ok" : "MISSED", ours_ms, eigen_ms);
}

} // namespace

int main(int argc, char** argv) {
    for (const std::size_t n : {1000, 10000, 100000}) {
        run(generated(fluxweave::bench::radial(n)));
        run(generated(fluxweave::bench::meshed(n)));
        run(generated(fluxweave::bench::lattice(n)));
    }
    const char* env = std::getenv("FLUXWEAVE_NETWORKS");
    const std::string dir = argc > 1 ? argv[1] : (env != nullptr ? env : "../shared/networks");
    const struct {
        const char* file;
        double s_base_va;
    } files[] = {{"case1354pegase.json", 1e8},
                 {"case9241pegase.json", 1e8},
                 {"radial1000.json", 1e7},
                 {"radial10000.json", 1e7}};
    for (const auto& f : files) {
        Network g;
        if (load_pgm(dir + "/" + f.file, f.file, f.s_base_va, g)) {
            run(g);
        } else {
            std::printf("%s: not found in %s, skipped\n", f.file, dir.c_str());
        }
    }
    return 0;
}
