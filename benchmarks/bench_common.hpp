// What the benchmark programs share: timing (median and best of repeated runs), reading a
// network file, and a loaded model made from a file or from a generated grid.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fluxweave/model/model.hpp"
#include "fluxweave/network/shunt.hpp"
#include "fluxweave/pgm/convert.hpp"
#include "fluxweave/pgm/reader.hpp"
#include "fluxweave/solver/persistent_solver.hpp"

#include "generated_grids.hpp"

namespace fluxweave::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Median and best of reps timings of f, in milliseconds. On a shared machine the best is the
// steadier figure.
struct Timing {
    double median = 0.0;
    double best = 0.0;
};

// prepare runs untimed before each run of f.
template <typename Prepare, typename F> Timing time_ms(int reps, Prepare&& prepare, F&& f) {
    std::vector<double> t;
    t.reserve(static_cast<std::size_t>(reps));
    for (int k = 0; k < reps; ++k) {
        prepare();
        const auto t0 = Clock::now();
        f();
        t.push_back(ms_since(t0));
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front()};
}

template <typename F> Timing time_ms(int reps, F&& f) {
    return time_ms(
        reps, [] {}, std::forward<F>(f));
}

// Median of reps timings of f, in milliseconds.
template <typename F> double median_ms(int reps, F&& f) {
    return time_ms(reps, std::forward<F>(f)).median;
}

// The whole text of a file, or nothing when it cannot be opened.
inline std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The parsed records of a network file, or nothing: a parse fault is printed after `label`, a
// file that cannot be opened is passed over silently.
inline std::optional<pgm::PgmInput> read_pgm(const std::string& path, const std::string& label) {
    const std::optional<std::string> text = read_text(path);
    if (!text) {
        return std::nullopt;
    }
    auto parsed = pgm::parse_pgm_json(*text);
    if (const auto* fault = std::get_if<pgm::ParseFault>(&parsed)) {
        std::printf("%s: %s\n", label.c_str(), fault->message.c_str());
        return std::nullopt;
    }
    return std::move(std::get<pgm::PgmInput>(parsed));
}

using pgm::ConvertedPgm;

// The records converted as a load converts them, at 50 Hz: one call of pgm::convert_pgm (the
// statuses checked once, then the shunts and the buses and branches from one node map). Or
// nothing, with the conversion's fault printed after `label`. Named apart from
// pgm::convert_pgm, which argument-dependent lookup finds for a pgm::PgmInput argument.
inline std::optional<ConvertedPgm>
convert_or_print_fault(const pgm::PgmInput& input, double s_base_va, const std::string& label) {
    auto converted = pgm::convert_pgm(input, s_base_va, 50.0);
    if (const auto* fault = std::get_if<pgm::ConvertFault>(&converted)) {
        std::printf("%s: %s\n", label.c_str(), fault->message.c_str());
        return std::nullopt;
    }
    return std::move(std::get<ConvertedPgm>(converted));
}

// A model of a generated grid on a backend, as loading would leave it.
inline std::unique_ptr<model::ModelRecord> model_of_grid(const Grid& grid, solver::Backend backend,
                                                         double tol) {
    auto m = std::make_unique<model::ModelRecord>();
    m->base_buses = grid.buses;
    m->buses = grid.buses;
    m->ybus = testgrid::ybus_of(grid.buses.size(), grid.lines);
    m->backend = backend;
    m->persistent_solver = solver::PersistentSolver(backend);
    m->tol = tol;
    return m;
}

// A network file loaded on the named backend, or nothing, with a message after `name`, when the
// file is missing or the load fails.
inline std::unique_ptr<model::ModelRecord> load_model_file(const std::string& name,
                                                           const std::string& file,
                                                           std::string_view backend, double tol,
                                                           double s_base_va) {
    std::optional<std::string> text = read_text(file);
    if (!text) {
        std::printf("%s: cannot read %s\n", name.c_str(), file.c_str());
        return nullptr;
    }
    model::LoadOptions options;
    options.backend = backend;
    options.tol = tol;
    options.s_base_va = s_base_va;
    auto loaded = model::load_model(file, std::move(*text), options);
    if (auto* error = std::get_if<model::LoadError>(&loaded)) {
        std::printf("%s: %s\n", name.c_str(), error->message.c_str());
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<model::ModelRecord>>(loaded));
}

} // namespace fluxweave::bench
