// Newton-Raphson on the scalar backend over generated radial, meshed and lattice networks of about
// 1,000, 10,000 and 100,000 buses. Per network: the build time (bus and line lists, Y-bus),
// the linear initial guess, the first solve of a new persistent solver (cold: pattern analysis
// and symbolic LU included), a second solve from the same start (cached), the iterations, and
// the time of one iteration split into its three parts (injections with the mismatch, Jacobian
// fill, factor and solve), each measured on its own at the start voltages.
//
// Usage: bench_newton [max_buses [max_lattice_buses]]   (defaults 100000 and 10000; smaller
// values skip the larger networks)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fluxweave/jacobian/pattern.hpp"
#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/ybus.hpp"
#include "fluxweave/solver/persistent_solver.hpp"
#include "fluxweave/sparse/real_sparse_system.hpp"
#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

#include "../tests/cpp/support/grid.hpp"
#include "bench_common.hpp"
#include "generated_grids.hpp"

namespace {

using namespace testgrid; // Bus, BusType, Line, Complex, YBusSparse, line, uniform
using fluxweave::bench::Clock;
using fluxweave::bench::Grid;
using fluxweave::bench::lattice;
using fluxweave::bench::median_ms;
using fluxweave::bench::meshed;
using fluxweave::bench::ms_since;
using fluxweave::bench::radial;
using fluxweave::network::Injections;
using fluxweave::solver::PersistentSolver;
using fluxweave::solver::SolveOutcome;
using fluxweave::solver::SolveResult;

void run(Grid grid, std::size_t target) {
    const auto t_build = Clock::now();
    const YBusSparse ybus = ybus_of(grid.buses.size(), grid.lines);
    const double build_ms = ms_since(t_build);
    const std::size_t n = grid.buses.size();

    std::vector<Bus> start = grid.buses;
    const auto t_guess = Clock::now();
    fluxweave::network::linear_initial_guess(start, ybus);
    const double guess_ms = ms_since(t_guess);

    PersistentSolver solver;
    std::vector<Bus> cold_buses = start;
    const auto t_cold = Clock::now();
    const SolveResult cold = solver.solve_with_stats(cold_buses, ybus, 20, 1e-8);
    const double cold_ms = ms_since(t_cold);

    std::vector<Bus> warm_buses = start;
    const auto t_warm = Clock::now();
    const SolveResult warm = solver.solve_with_stats(warm_buses, ybus, 20, 1e-8);
    const double warm_ms = ms_since(t_warm);

    // The three parts of one iteration, at the start voltages, with the solver's own caches.
    const fluxweave::jacobian::JacobianPattern& pattern = *solver.jacobian_pattern;
    Injections inj;
    std::vector<Complex> scratch;
    std::vector<double> mismatch(pattern.n);
    std::vector<std::uint64_t> non_slack;
    std::vector<std::uint64_t> pq;
    for (const Bus& b : start) {
        if (b.bus_type != BusType::Slack) {
            non_slack.push_back(b.index);
        }
        if (b.bus_type == BusType::PQ) {
            pq.push_back(b.index);
        }
    }
    const int reps = n > 50000 ? 5 : 21;
    double sink = 0.0;
    const double inj_only_ms = median_ms(reps, [&] {
        fluxweave::network::power_injections_into(start, ybus, inj, scratch);
        sink += inj.p[n - 1];
    });
    const double inj_ms = median_ms(reps, [&] {
        fluxweave::network::power_injections_into(start, ybus, inj, scratch);
        for (std::size_t k = 0; k < non_slack.size(); ++k) {
            mismatch[k] = fluxweave::types::effective_injection(start[non_slack[k]]).first -
                          inj.p[non_slack[k]];
        }
        for (std::size_t k = 0; k < pq.size(); ++k) {
            mismatch[non_slack.size() + k] =
                fluxweave::types::effective_injection(start[pq[k]]).second - inj.q[pq[k]];
        }
    });
    std::vector<double> values;
    const double fill_ms = median_ms(reps, [&] { pattern.fill(start, inj.p, inj.q, values); });
    std::vector<double> x;
    bool solved = true;
    const double factor_ms = median_ms(reps, [&] {
        solved = solver.scalar_system->factor_and_solve_values_into(values, mismatch, x) && solved;
    });

    const char* outcome = cold.stats.outcome == SolveOutcome::Converged       ? "converged"
                          : cold.stats.outcome == SolveOutcome::MaxIterations ? "max_iter"
                                                                              : "singular";
    const std::size_t iters = cold.stats.mismatch_history.size();
    std::fflush(stdout);
    std::printf("%-7s %7zu buses %7zu lines  J order %7llu nnz %8zu\n", grid.name.c_str(), n,
                grid.lines.size(), static_cast<unsigned long long>(pattern.n),
                pattern.entries.size());
    std::printf("  build %8.2f ms  initial guess %8.2f ms  cold solve %8.2f ms  cached solve "
                "%8.2f ms  evaluations %zu (%s, last norm %.2e, cached %s)\n",
                build_ms, guess_ms, cold_ms, warm_ms, iters, outcome,
                cold.stats.mismatch_history.back(),
                warm.stats == cold.stats ? "identical" : "DIFFERENT");
    std::printf("  per iteration: injections+mismatch %7.3f ms (injections alone %7.3f)  fill "
                "%7.3f ms  factor+solve %8.3f ms  (sum %8.3f ms)%s\n",
                inj_ms, inj_only_ms, fill_ms, factor_ms, inj_ms + fill_ms + factor_ms,
                solved ? "" : "  [factor failed]");
    if (target >= 100000 && n >= 100000) {
        std::printf("  at %zu buses: one power_injections_into %.3f ms, one fill %.3f ms\n", n,
                    inj_only_ms, fill_ms);
    }
    if (sink == 12345.678) {
        std::printf(" ");
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t max_buses = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::size_t lattice_max = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
    for (const std::size_t n : {1000, 10000, 100000}) {
        if (n > max_buses) {
            break;
        }
        run(radial(n), n);
        run(meshed(n), n);
        // The lattice at 100,000 buses takes minutes per factorisation with this backend.
        if (n <= lattice_max) {
            run(lattice(n), n);
        }
    }
    return 0;
}
