// Generated radial, meshed and lattice networks of any size for the benchmarks: bus lists with a
// slack, PV generators and PQ loads, and line lists, deterministic for a given size.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/cpp/support/grid.hpp"

namespace fluxweave::bench {

using testgrid::Bus;
using testgrid::BusType;
using testgrid::Line;

// Deterministic uniform numbers in [0, 1), the test suite's sequence.
struct Lcg {
    std::uint64_t state;
    double next() { return testgrid::uniform(state); }
};

struct Grid {
    std::string name;
    std::vector<Bus> buses;
    std::vector<Line> lines;
};

// Bus 0 is the slack at 1.0; every 50th other bus is a PV generator at 1.01, the rest PQ loads.
// The total load is about 2 per unit whatever the size, so the voltage profile stays sound.
inline std::vector<Bus> make_buses(std::size_t n, Lcg& rng) {
    std::vector<Bus> buses(n);
    const double load = 2.0 / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        Bus& b = buses[i];
        b.index = i;
        b.u_rated = 10500.0;
        if (i == 0) {
            b.bus_type = BusType::Slack;
        } else if (i % 50 == 0) {
            b.bus_type = BusType::PV;
            b.voltage_mag = 1.01;
            b.p_spec = 20.0 * load;
        } else {
            b.bus_type = BusType::PQ;
            b.p_spec = -load * (0.5 + rng.next());
            b.q_spec = -0.3 * load * (0.5 + rng.next());
        }
    }
    return buses;
}

// A random recursive tree: bus i hangs from a uniformly chosen earlier bus, so feeders branch
// and the depth grows like log n (about 30 at 100,000 buses).
inline std::vector<std::size_t> tree_parents(std::size_t n, Lcg& rng) {
    std::vector<std::size_t> parent(n, 0);
    for (std::size_t i = 1; i < n; ++i) {
        parent[i] = static_cast<std::size_t>(rng.next() * static_cast<double>(i));
    }
    return parent;
}

inline Grid radial(std::size_t n) {
    Lcg rng{n};
    Grid g{"radial", make_buses(n, rng), {}};
    const std::vector<std::size_t> parent = tree_parents(n, rng);
    for (std::size_t i = 1; i < n; ++i) {
        g.lines.push_back(testgrid::line(parent[i], i, 0.0004, 0.0008, 1e-6));
    }
    return g;
}

// The radial tree plus a loop-closing line from every fifth bus to its great-grandparent:
// short local loops, an average degree near 2.4, as in a transmission grid.
inline Grid meshed(std::size_t n) {
    Lcg rng{n + 1};
    Grid g{"meshed", make_buses(n, rng), {}};
    const std::vector<std::size_t> parent = tree_parents(n, rng);
    for (std::size_t i = 1; i < n; ++i) {
        g.lines.push_back(testgrid::line(parent[i], i, 0.0004, 0.0008, 1e-6));
        const std::size_t ggp = parent[parent[parent[i]]];
        if (i % 5 == 0 && ggp != parent[parent[i]]) {
            g.lines.push_back(testgrid::line(ggp, i, 0.0008, 0.0016, 2e-6));
        }
    }
    return g;
}

// A square lattice, each bus joined to its right and lower neighbours: the hardest case for
// the fill-reducing ordering (every bus of degree 4, no tree-like structure at all).
inline Grid lattice(std::size_t n) {
    Lcg rng{n + 2};
    const std::size_t side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    const std::size_t count = side * side;
    Grid g{"lattice", make_buses(count, rng), {}};
    for (std::size_t r = 0; r < side; ++r) {
        for (std::size_t c = 0; c < side; ++c) {
            const std::size_t i = r * side + c;
            if (c + 1 < side) {
                g.lines.push_back(testgrid::line(i, i + 1, 0.002, 0.006, 1e-5));
            }
            if (r + 1 < side) {
                g.lines.push_back(testgrid::line(i, i + side, 0.002, 0.006, 1e-5));
            }
        }
    }
    return g;
}

} // namespace fluxweave::bench
