// The "klu_native" backend against the scalar backend, per network: the cached full solve()
// (the model's solve sequence: fresh buses, linear initial guess, Newton run with the kept
// caches) on both backends, the Newton iterations, and per iteration the linear solver alone on
// the first Jacobian: klu_native's refactor + solve beside scalar's factor + solve. Targets and
// the KLU-based peer's figures (shared networks README) are printed beside ours. Run it on one
// core (taskset -c 0).
//
// Usage: bench_native_lu [networks_dir [max_generated_buses]]
//   networks_dir defaults to ../shared/networks; max_generated_buses to 100000.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fluxweave/klu_native/system.hpp"
#include "fluxweave/model/model.hpp"
#include "fluxweave/solver/solve_buses.hpp"
#include "fluxweave/sparse/real_sparse_system.hpp"

#include "native_lu_cases.hpp"

namespace {

using namespace fluxweave;
using bench::median_ms;

constexpr double tol = 1e-6;

struct SolveFigures {
    double cold_ms = 0.0;
    double cached_ms = 0.0;
    std::size_t iterations = 0;
    bool ok = false;
};

SolveFigures time_solves(model::ModelRecord& m, int reps) {
    SolveFigures f;
    const auto t0 = bench::Clock::now();
    f.ok = !model::solve_model(m).has_value();
    f.cold_ms = bench::ms_since(t0);
    f.cached_ms = median_ms(reps, [&] { f.ok = !model::solve_model(m).has_value() && f.ok; });
    std::vector<types::Bus> buses = m.base_buses;
    const solver::SolveResult r =
        solver::solve_buses(buses, m.ybus, m.persistent_solver, m.max_iter, m.tol);
    f.iterations = r.stats.mismatch_history.empty() ? 0 : r.stats.mismatch_history.size() - 1;
    return f;
}

std::uint64_t factor_entries(const klu_native::Numeric& num) {
    std::uint64_t count = 0;
    for (const klu_native::BlockFactor& f : num.block_factors) {
        count += f.l_pos.size() + f.u_pos.size() + f.size();
    }
    return count + num.off_rows.size();
}

void run(const bench::NetworkCase& c) {
    std::unique_ptr<model::ModelRecord> scalar = bench::load_case(c, "scalar", tol);
    std::unique_ptr<model::ModelRecord> native = bench::load_case(c, "klu_native", tol);
    if (!scalar || !native) {
        return;
    }
    const std::size_t buses = scalar->base_buses.size();
    const int reps = buses > 50000 ? 7 : buses > 5000 ? 21 : 101;
    const SolveFigures s = time_solves(*scalar, reps);
    const SolveFigures k = time_solves(*native, reps);

    const bench::Jacobian j = bench::jacobian_at_start(*native);
    std::optional<sparse::RealSparseSystem> rs = sparse::RealSparseSystem::create(j.n, j.triplets);
    std::optional<klu_native::KluNativeSystem> ks =
        klu_native::KluNativeSystem::create(j.n, j.triplets);
    std::vector<double> x;
    double scalar_lu = -1.0;
    double native_lu = -1.0;
    if (rs) {
        scalar_lu =
            median_ms(reps, [&] { (void)rs->factor_and_solve_values_into(j.values, j.rhs, x); });
    }
    if (ks) {
        native_lu = median_ms(4 * reps,
                              [&] { (void)ks->factor_and_solve_values_into(j.values, j.rhs, x); });
    }

    std::printf("%-24s %7zu buses  J order %7llu nnz %8zu", c.name.c_str(), buses,
                static_cast<unsigned long long>(j.n), j.triplets.size());
    if (ks) {
        std::printf("  LU entries %9llu  blocks %zu",
                    static_cast<unsigned long long>(factor_entries(ks->numeric())),
                    ks->numeric().block_factors.size());
    }
    std::printf("\n  cached solve(): klu_native %8.3f ms  scalar %8.3f ms  (cold %.2f / %.2f ms)  "
                "iterations %zu / %zu%s\n",
                k.cached_ms, s.cached_ms, k.cold_ms, s.cold_ms, k.iterations, s.iterations,
                k.ok && s.ok ? "" : "  [a solve failed]");
    if (c.target_ms > 0.0) {
        std::printf("  target: cached solve() on klu_native <= %.2f ms (KLU-based peer %.2f ms): "
                    "%.3f ms, %s\n",
                    c.target_ms, c.peer_ms, k.cached_ms,
                    k.cached_ms <= c.target_ms ? "met" : "MISSED");
    } else if (c.peer_ms > 0.0) {
        std::printf("  no target; KLU-based peer %.2f ms\n", c.peer_ms);
    }
    std::printf("  per iteration: klu_native refactor+solve %8.3f ms  scalar factor+solve %8.3f "
                "ms  (ratio %.1fx)\n",
                native_lu, scalar_lu, native_lu > 0.0 ? scalar_lu / native_lu : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    return fluxweave::bench::run_cases(argc, argv, run);
}
