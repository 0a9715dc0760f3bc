// The native solver's symbolic analysis on power-flow Jacobian patterns: generated radial and
// meshed networks of 1,000, 10,000 and 100,000 buses, and the benchmark networks when their
// folder is given. Per network: the time of analyze (and of its block triangular step alone),
// and the quality of its order, the nonzeros of the Cholesky factor of the pattern plus its
// transpose under the order (a symbolic count, diagonal included), beside the same count under
// the sparse library's AMDOrdering run on the same pattern as a yardstick.
//
// Targets: fill within 5 % of the yardstick on every network (ratio <= 1.05, lower is better);
// analyze under 100 ms at 100,000 buses on one core.
//
// Usage: bench_native_analyze [max_buses [networks_dir]]   (default 100000; networks_dir holds
// case1354pegase.json, case9241pegase.json, radial1000.json, radial10000.json)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include "fluxweave/jacobian/pattern.hpp"
#include "fluxweave/klu_native/analyze.hpp"
#include "fluxweave/klu_native/btf/btf.hpp"
#include "fluxweave/pgm/convert.hpp"
#include "fluxweave/pgm/reader.hpp"

#include "../tests/cpp/klu_native/cholesky_count.hpp"
#include "../tests/cpp/support/grid.hpp"
#include "bench_common.hpp"
#include "generated_grids.hpp"

namespace {

using fluxweave::bench::median_ms;
using fluxweave::jacobian::JacobianPattern;
using EigenPattern = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// Compressed-column pattern with ascending rows, as the native backend builds it.
struct Csc {
    std::uint64_t n = 0;
    std::vector<std::uint64_t> col_ptr;
    std::vector<std::uint64_t> row_idx;
};

Csc csc_of(const JacobianPattern& j) {
    Csc a;
    a.n = j.n;
    a.col_ptr.assign(a.n + 1, 0);
    for (const std::uint32_t c : j.col_idx) {
        ++a.col_ptr[c + 1];
    }
    for (std::uint64_t c = 0; c < a.n; ++c) {
        a.col_ptr[c + 1] += a.col_ptr[c];
    }
    a.row_idx.resize(j.row_idx.size());
    std::vector<std::uint64_t> next(a.col_ptr.begin(), a.col_ptr.end() - 1);
    for (std::size_t k = 0; k < j.row_idx.size(); ++k) {
        a.row_idx[next[j.col_idx[k]]++] = j.row_idx[k];
    }
    for (std::uint64_t c = 0; c < a.n; ++c) {
        std::sort(a.row_idx.begin() + static_cast<std::ptrdiff_t>(a.col_ptr[c]),
                  a.row_idx.begin() + static_cast<std::ptrdiff_t>(a.col_ptr[c + 1]));
    }
    return a;
}

EigenPattern eigen_of(const Csc& a) {
    std::vector<Eigen::Triplet<double, int>> ts;
    for (std::uint64_t c = 0; c < a.n; ++c) {
        for (std::uint64_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
            ts.emplace_back(static_cast<int>(a.row_idx[p]), static_cast<int>(c), 1.0);
        }
    }
    EigenPattern m(static_cast<int>(a.n), static_cast<int>(a.n));
    m.setFromTriplets(ts.begin(), ts.end());
    return m;
}

// The diagonally dominant matrix with the pattern of P (A + A^T) P^T, order[k] being the node
// placed at position k.
EigenPattern spd_of(const Csc& a, const std::vector<std::uint64_t>& order) {
    std::vector<std::uint64_t> pos(a.n);
    for (std::uint64_t k = 0; k < a.n; ++k) {
        pos[order[k]] = k;
    }
    std::vector<Eigen::Triplet<double, int>> ts;
    for (std::uint64_t c = 0; c < a.n; ++c) {
        ts.emplace_back(static_cast<int>(pos[c]), static_cast<int>(pos[c]), 1e3);
        for (std::uint64_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
            const auto r = static_cast<int>(pos[a.row_idx[p]]);
            const auto cc = static_cast<int>(pos[c]);
            if (r != cc) {
                ts.emplace_back(r, cc, -1.0);
                ts.emplace_back(cc, r, -1.0);
            }
        }
    }
    EigenPattern m(static_cast<int>(a.n), static_cast<int>(a.n));
    m.setFromTriplets(ts.begin(), ts.end());
    return m;
}

// The count from a numeric Cholesky factorisation in natural order of the permuted, diagonally
// dominant matrix with the pattern of A + A^T: an independent check of the symbolic count.
std::uint64_t cholesky_nonzeros_numeric(const Csc& a, const std::vector<std::uint64_t>& order) {
    const EigenPattern m = spd_of(a, order);
    Eigen::SimplicialLLT<EigenPattern, Eigen::Lower, Eigen::NaturalOrdering<int>> llt(m);
    if (llt.info() != Eigen::Success) {
        return 0;
    }
    // Positions of the two-sided duplicates were summed, so every stored entry is a structural
    // one; L keeps every position of its symbolic pattern.
    return static_cast<std::uint64_t>(llt.matrixL().nestedExpression().nonZeros());
}

// Nonzeros of L from the library's own Cholesky factorisation with its AMD ordering, on the
// same diagonally dominant matrix as above in input order.
std::uint64_t library_cholesky_nonzeros(const Csc& a) {
    std::vector<std::uint64_t> identity(a.n);
    for (std::uint64_t k = 0; k < a.n; ++k) {
        identity[k] = k;
    }
    const EigenPattern m = spd_of(a, identity);
    Eigen::SimplicialLLT<EigenPattern, Eigen::Lower, Eigen::AMDOrdering<int>> llt(m);
    if (llt.info() != Eigen::Success) {
        return 0;
    }
    return static_cast<std::uint64_t>(llt.matrixL().nestedExpression().nonZeros());
}

struct Totals {
    int networks = 0;
    int fill_misses = 0;
    int time_misses = 0;
};

void run(const std::string& name, const std::vector<testgrid::Bus>& buses,
         const testgrid::YBusSparse& ybus, bool timed_target, bool cross_check, Totals& totals) {
    const JacobianPattern jac = JacobianPattern::analyze(buses, ybus);
    const Csc a = csc_of(jac);
    const int reps = a.n > 100000 ? 7 : 21;

    fluxweave::klu_native::Symbolic sym;
    const double analyze_ms =
        median_ms(reps, [&] { sym = fluxweave::klu_native::analyze(a.n, a.col_ptr, a.row_idx); });
    std::uint64_t blocks = 0;
    const double btf_ms = median_ms(reps, [&] {
        blocks =
            fluxweave::klu_native::btf::btf_order(a.n, a.col_ptr, a.row_idx).block_bounds.size() -
            1;
    });

    const EigenPattern m = eigen_of(a);
    Eigen::AMDOrdering<int> amd;
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> perm;
    const double eigen_ms = median_ms(reps, [&] { amd(m, perm); });
    std::vector<std::uint64_t> eigen_order(a.n);
    for (std::uint64_t k = 0; k < a.n; ++k) {
        eigen_order[k] = static_cast<std::uint64_t>(perm.indices()[static_cast<int>(k)]);
    }

    const auto adj = cholesky_count::symmetric_adjacency(a.n, a.col_ptr, a.row_idx);
    const std::uint64_t ours = cholesky_count::factor_nonzeros(adj, sym.col_order);
    const std::uint64_t theirs = cholesky_count::factor_nonzeros(adj, eigen_order);
    const double ratio = static_cast<double>(ours) / static_cast<double>(theirs);
    const bool fill_ok = ratio <= 1.05;
    const bool time_ok = !timed_target || analyze_ms < 100.0;
    ++totals.networks;
    totals.fill_misses += fill_ok ? 0 : 1;
    totals.time_misses += time_ok ? 0 : 1;

    std::printf("%-16s %7zu buses  J order %7llu nnz %8zu blocks %6llu%s\n", name.c_str(),
                buses.size(), static_cast<unsigned long long>(a.n), a.row_idx.size(),
                static_cast<unsigned long long>(blocks),
                sym.row_order == sym.col_order ? "" : "  (row and column orders differ)");
    std::printf("  analyze %8.3f ms (btf_order %7.3f ms)%s   yardstick AMD %8.3f ms\n", analyze_ms,
                btf_ms, timed_target ? "  target < 100 ms" : "", eigen_ms);
    std::printf("  Cholesky nonzeros: ours %10llu  yardstick %10llu  ratio %.4f  target <= 1.05 "
                "%s%s\n",
                static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs),
                ratio, fill_ok ? "ok" : "ABOVE TARGET", time_ok ? "" : "  TIME ABOVE TARGET");
    if (cross_check) {
        // Our count against a numeric factor in our order, and the yardstick's count against
        // the library's own factor under its AMD (which also confirms how its permutation is
        // read above).
        const std::uint64_t numeric = cholesky_nonzeros_numeric(a, sym.col_order);
        const std::uint64_t library = library_cholesky_nonzeros(a);
        std::printf(
            "  count cross-checks against numeric Cholesky factors: ours %s (%llu), "
            "yardstick %s (%llu)\n",
            numeric == ours ? "equal" : "DIFFERENT", static_cast<unsigned long long>(numeric),
            library == theirs ? "equal" : "DIFFERENT", static_cast<unsigned long long>(library));
    }
}

bool run_file(const std::string& dir, const std::string& file, double s_base_va, Totals& totals) {
    const std::optional<fluxweave::pgm::PgmInput> parsed =
        fluxweave::bench::read_pgm(dir + "/" + file, file);
    if (!parsed) {
        return false;
    }
    const std::optional<fluxweave::bench::ConvertedPgm> converted =
        fluxweave::bench::convert_or_print_fault(*parsed, s_base_va, file);
    if (!converted) {
        return false;
    }
    const fluxweave::pgm::BusesAndBranches& model = converted->network;
    const testgrid::YBusSparse ybus =
        testgrid::ybus_of(model.buses.size(), model.lines, model.transformers, converted->shunts);
    run(file.substr(0, file.size() - 5), model.buses, ybus, false, false, totals);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t max_buses = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    Totals totals;
    for (const std::size_t n : {1000, 10000, 100000}) {
        if (n > max_buses) {
            break;
        }
        for (const auto& grid : {fluxweave::bench::radial(n), fluxweave::bench::meshed(n)}) {
            const testgrid::YBusSparse ybus = testgrid::ybus_of(n, grid.lines);
            run(grid.name + std::to_string(n), grid.buses, ybus, n == 100000, n == 1000, totals);
        }
    }
    if (argc > 2) {
        const std::string dir = argv[2];
        run_file(dir, "case1354pegase.json", 1e8, totals);
        run_file(dir, "case9241pegase.json", 1e8, totals);
        run_file(dir, "radial1000.json", 1e7, totals);
        run_file(dir, "radial10000.json", 1e7, totals);
    }
    std::printf("%d networks: fill target missed on %d, time target missed on %d\n",
                totals.networks, totals.fill_misses, totals.time_misses);
    return 0;
}
