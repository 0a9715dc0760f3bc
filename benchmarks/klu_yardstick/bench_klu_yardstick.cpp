// A yardstick for the native LU: the same first Jacobians factored by Debian's SuiteSparse KLU
// (linked into this benchmark program only, never into the module), with our
// refactor + solve time over its klu_refactor + klu_solve time (goal: below 1.0). KLU runs once
// with its default settings (which scale the rows) and once without scaling, which is what our
// solver does. Run it on one core (taskset -c 0).
//
// Usage: bench_klu_yardstick [networks_dir [max_generated_buses]]
#include <klu.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fluxweave/klu_native/system.hpp"

#include "../native_lu_cases.hpp"

namespace {

using namespace fluxweave;
using bench::median_ms;

// KLU's refactor + solve on the CSC matrix, in ms (median), or -1 when KLU fails.
double klu_time(const klu_native::CscStructure& s, const std::vector<double>& values,
                const std::vector<double>& rhs, int scale, int reps, std::vector<double>& x) {
    const int n = static_cast<int>(s.col_ptr.size() - 1);
    std::vector<int> ap(s.col_ptr.begin(), s.col_ptr.end());
    std::vector<int> ai(s.row_idx.begin(), s.row_idx.end());
    klu_common common;
    klu_defaults(&common);
    common.scale = scale;
    klu_symbolic* symbolic = klu_analyze(n, ap.data(), ai.data(), &common);
    if (symbolic == nullptr) {
        return -1.0;
    }
    std::vector<double> ax = values;
    klu_numeric* numeric = klu_factor(ap.data(), ai.data(), ax.data(), symbolic, &common);
    double t = -1.0;
    if (numeric != nullptr) {
        x.resize(rhs.size());
        bool ok = true;
        t = median_ms(reps, [&] {
            ok = klu_refactor(ap.data(), ai.data(), ax.data(), symbolic, numeric, &common) && ok;
            std::copy(rhs.begin(), rhs.end(), x.begin());
            ok = klu_solve(symbolic, numeric, n, 1, x.data(), &common) && ok;
        });
        if (!ok) {
            t = -1.0;
        }
        klu_free_numeric(&numeric, &common);
    }
    klu_free_symbolic(&symbolic, &common);
    return t;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        d = std::max(d, std::fabs(a[i] - b[i]));
    }
    return d;
}

void run(const bench::NetworkCase& c) {
    std::unique_ptr<model::ModelRecord> m = bench::load_case(c, "klu_native", 1e-6);
    if (!m) {
        return;
    }
    const bench::Jacobian j = bench::jacobian_at_start(*m);
    std::optional<klu_native::KluNativeSystem> ks =
        klu_native::KluNativeSystem::create(j.n, j.triplets);
    if (!ks) {
        std::printf("%s: the native system refused the first Jacobian\n", c.name.c_str());
        return;
    }
    const int reps = j.n > 100000 ? 31 : 201;
    std::vector<double> ours;
    const double ours_ms =
        median_ms(reps, [&] { (void)ks->factor_and_solve_values_into(j.values, j.rhs, ours); });
    std::vector<double> packed;
    klu_native::KluNativeSystem::pack_values(ks->structure(), j.values, packed);
    std::vector<double> klu_x;
    std::vector<double> klu0_x;
    const double klu_ms = klu_time(ks->structure(), packed, j.rhs, 2, reps, klu_x);
    const double klu0_ms = klu_time(ks->structure(), packed, j.rhs, 0, reps, klu0_x);
    std::printf("%-24s J order %7llu nnz %8zu  ours %8.4f ms  KLU (default, scaled) %8.4f ms "
                "-> ratio %.2f  KLU (unscaled) %8.4f ms -> ratio %.2f  (goal < 1.0; |x - "
                "x_klu| %.1e)\n",
                c.name.c_str(), static_cast<unsigned long long>(j.n), j.triplets.size(), ours_ms,
                klu_ms, ours_ms / klu_ms, klu0_ms, ours_ms / klu0_ms, max_diff(ours, klu_x));
}

} // namespace

int main(int argc, char** argv) {
    return fluxweave::bench::run_cases(argc, argv, run);
}
