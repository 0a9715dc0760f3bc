// Small networks for the solver tests and an independent dense Newton reference.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/ybus.hpp"
#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

#include "../support/grid.hpp"

namespace testnet {

// The shared builders (bus, line, ybus_of, dense_solve) and the common record names.
using namespace testgrid;

struct Network {
    std::vector<Bus> buses;
    YBusSparse ybus;
};

inline void number_by_position(std::vector<Bus>& buses) {
    for (std::size_t i = 0; i < buses.size(); ++i) {
        buses[i].index = i;
    }
}

// The buses, numbered by position, with the Y-bus of the lines and transformers.
inline Network make(std::vector<Bus> buses, const std::vector<Line>& lines,
                    const std::vector<Transformer>& transformers = {}) {
    number_by_position(buses);
    YBusSparse y = ybus_of(buses.size(), lines, transformers);
    return {std::move(buses), std::move(y)};
}

// The buses, numbered by position, with a Y-bus given row by row (for shapes loading never
// makes).
inline Network make_from_rows(std::vector<Bus> buses, std::vector<std::vector<YEntry>> rows) {
    number_by_position(buses);
    YBusSparse y = ybus_from_rows(std::move(rows));
    return {std::move(buses), std::move(y)};
}

// Slack bus 0 at 1.0 per unit feeding a PQ bus 1 that takes p_load + j q_load over a line of
// reactance x.
inline Network two_bus(double p_load, double q_load, double x) {
    return make({bus(BusType::Slack), bus(BusType::PQ, 1.0, -p_load, -q_load)},
                {line(0, 1, 0.0, x)});
}

using testgrid::cancelling_lines;
using testgrid::switched_transformer;

// The lines of the meshed five-bus network: a ring 0-1-2-3-4-0 and a chord 1-3, with line
// charging.
inline std::vector<Line> meshed_lines() {
    return {line(0, 1, 0.02, 0.06, 0.03),  line(1, 2, 0.05, 0.19, 0.02),
            line(2, 3, 0.06, 0.17, 0.02),  line(3, 4, 0.01, 0.04, 0.0),
            line(4, 0, 0.08, 0.24, 0.025), line(1, 3, 0.06, 0.18, 0.02)};
}

// Five buses, meshed (a ring and a chord), with line charging: Slack 0, PV 1, PQ 2, 3, 4.
inline Network meshed(bool with_zip_terms) {
    std::vector<Bus> buses = {bus(BusType::Slack, 1.02), bus(BusType::PV, 1.01, 0.4),
                              bus(BusType::PQ, 1.0, -0.6, -0.25), bus(BusType::PQ, 1.0, -0.3, -0.1),
                              bus(BusType::PQ, 1.0, -0.45, -0.2)};
    if (with_zip_terms) {
        buses[3].zip_terms = {{-0.1, -0.05, ZipKind::ConstantImpedance},
                              {-0.05, 0.02, ZipKind::ConstantCurrent}};
        buses[4].zip_terms = {{-0.08, -0.01, ZipKind::ConstantPower}};
    }
    return make(std::move(buses), meshed_lines());
}

// Reference solution by Newton's method on dense matrices, independent of the engine: the
// injections summed from the Y-bus rows with std::complex, the Jacobian by central differences
// of the mismatch, the steps by Gaussian elimination. Unknowns and equations as the engine
// numbers them, so the voltages can be compared bus by bus.
inline std::vector<Bus> dense_newton(std::vector<Bus> buses, const YBusSparse& ybus) {
    std::vector<std::size_t> ang;
    std::vector<std::size_t> mag;
    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (buses[i].bus_type != BusType::Slack) {
            ang.push_back(i);
        }
        if (buses[i].bus_type == BusType::PQ) {
            mag.push_back(i);
        }
    }
    const std::size_t n = ang.size() + mag.size();
    auto mismatch = [&](const std::vector<Bus>& b) {
        const std::vector<Complex> s = reference_power(b, ybus);
        std::vector<double> f;
        for (const std::size_t i : ang) {
            f.push_back(fluxweave::types::effective_injection(b[i]).first - s[i].real());
        }
        for (const std::size_t i : mag) {
            f.push_back(fluxweave::types::effective_injection(b[i]).second - s[i].imag());
        }
        return f;
    };
    auto unknown = [&](std::vector<Bus>& b, std::size_t k) -> double& {
        return k < ang.size() ? b[ang[k]].voltage_ang : b[mag[k - ang.size()]].voltage_mag;
    };
    for (int iter = 0; iter < 50; ++iter) {
        const std::vector<double> f = mismatch(buses);
        double norm = 0.0;
        for (const double v : f) {
            norm = std::max(norm, std::fabs(v));
        }
        if (norm < 1e-13) {
            break;
        }
        // Jacobian of the computed injections = minus that of the mismatch.
        std::vector<std::vector<double>> a(n, std::vector<double>(n));
        const double h = 1e-6;
        for (std::size_t c = 0; c < n; ++c) {
            std::vector<Bus> up = buses;
            std::vector<Bus> down = buses;
            unknown(up, c) += h;
            unknown(down, c) -= h;
            const std::vector<double> fu = mismatch(up);
            const std::vector<double> fd = mismatch(down);
            for (std::size_t r = 0; r < n; ++r) {
                a[r][c] = -(fu[r] - fd[r]) / (2.0 * h);
            }
        }
        const std::vector<double> dx = dense_solve(std::move(a), f);
        for (std::size_t k = 0; k < n; ++k) {
            unknown(buses, k) += dx[k];
        }
    }
    return buses;
}

} // namespace testnet
