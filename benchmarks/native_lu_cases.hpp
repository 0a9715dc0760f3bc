// The networks of the native LU benchmarks: the shared real and radial files (loaded as their
// README says: pegase cases with s_base_va = 1e8, radial ones with 1e7) and generated radial
// networks, each as a loaded model, with the Newton Jacobian at the linear initial guess.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fluxweave/jacobian/pattern.hpp"
#include "fluxweave/model/model.hpp"
#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/placeholder.hpp"
#include "fluxweave/sparse/triplet.hpp"

#include "bench_common.hpp"
#include "generated_grids.hpp"

namespace fluxweave::bench {

struct NetworkCase {
    std::string name;
    std::string file; // empty for a generated network
    double s_base_va = 1e6;
    std::size_t generated_buses = 0;
    double peer_ms = -1.0;   // a KLU-based peer's cached solve, where measured (README)
    double target_ms = -1.0; // the target for the cached solve on klu_native, where set
};

inline std::vector<NetworkCase> cases(const std::string& dir, std::size_t max_generated) {
    std::vector<NetworkCase> out = {
        {"case1354pegase", dir + "/case1354pegase.json", 1e8, 0, 1.8, 1.2},
        {"case9241pegase", dir + "/case9241pegase.json", 1e8, 0, 21.0, 15.0},
        {"radial1000", dir + "/radial1000.json", 1e7, 0, 0.51, -1.0},
        {"radial10000", dir + "/radial10000.json", 1e7, 0, 6.6, -1.0},
    };
    for (const std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
        if (n <= max_generated) {
            out.push_back({"generated radial " + std::to_string(n), "", 1e6, n, -1.0, -1.0});
        }
    }
    return out;
}

// The program's arguments: [networks_dir [max_generated_buses]], networks_dir defaulting to
// ../shared/networks and max_generated_buses to 100000; runs `run` on every case in turn.
template <typename Run> int run_cases(int argc, char** argv, Run&& run) {
    const std::string dir = argc > 1 ? argv[1] : "../shared/networks";
    const std::size_t max_generated = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    for (const NetworkCase& c : cases(dir, max_generated)) {
        run(c);
        std::fflush(stdout);
    }
    return 0;
}

// The model of a case on a backend, or nothing (with a message) when its file is missing.
inline std::unique_ptr<model::ModelRecord> load_case(const NetworkCase& c, std::string_view backend,
                                                     double tol) {
    if (c.file.empty()) {
        return model_of_grid(
            radial(c.generated_buses),
            backend == "klu_native" ? solver::Backend::KluNative : solver::Backend::Scalar, tol);
    }
    return load_model_file(c.name, c.file, backend, tol, c.s_base_va);
}

// The Newton Jacobian of a model at its linear initial guess (sourceless islands held at the
// placeholder as a solve does) and the mismatch there, as the first iteration sees them.
struct Jacobian {
    std::uint64_t n = 0;
    std::vector<sparse::RealTriplet> triplets;
    std::vector<double> values;
    std::vector<double> rhs;
};

inline Jacobian jacobian_at_start(const model::ModelRecord& m) {
    std::vector<types::Bus> buses = model::initial_guess_buses(m);
    const auto components = network::connected_components(m.ybus);
    const auto classified = network::classify(components, buses);
    network::hold_sourceless_at_zero(buses, classified);
    const jacobian::JacobianPattern pattern = jacobian::JacobianPattern::analyze(buses, m.ybus);
    const network::Injections inj = network::power_injections(buses, m.ybus);
    Jacobian j;
    j.n = pattern.n;
    pattern.fill(buses, inj.p, inj.q, j.values);
    j.triplets = pattern.to_triplets(j.values);
    std::uint64_t state = 17;
    j.rhs.resize(j.n);
    for (double& v : j.rhs) {
        v = testgrid::uniform(state) - 0.5;
    }
    return j;
}

} // namespace fluxweave::bench
