// Builders and references shared by the C++ tests (and the Newton benchmark): buses, lines and
// Y-buses made the way loading makes them, or row by row for shapes loading never makes; a
// deterministic number sequence; the bus powers summed with std::complex and dense Gaussian
// elimination as the independent references for the injections and every sparse solve. Free of
// GoogleTest so that a benchmark may include it.
//
// A test file takes the common names with `using namespace testgrid;` inside its own
// anonymous namespace.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/shunt.hpp"
#include "fluxweave/network/ybus.hpp"
#include "fluxweave/sparse/sparse_matrix.hpp"
#include "fluxweave/sparse/triplet.hpp"
#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

namespace testgrid {

using fluxweave::InternalFault;
using fluxweave::network::Complex;
using fluxweave::network::ShuntAdm;
using fluxweave::network::YBus;
using fluxweave::network::YBusSparse;
using fluxweave::network::YEntry;
using fluxweave::sparse::ComplexTriplet;
using fluxweave::sparse::RealTriplet;
using fluxweave::sparse::SparseMatrix;
using fluxweave::types::Bus;
using fluxweave::types::BusType;
using fluxweave::types::Line;
using fluxweave::types::Transformer;
using fluxweave::types::ZipKind;
using fluxweave::types::ZipTerm;

// ---------------------------------------------------------------------------------------------
// Deterministic numbers: a 64-bit linear congruential sequence (no library generator, so the
// generated cases are the same on every platform).

// Advances state and returns it.
inline std::uint64_t lcg_step(std::uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

// Advances state and returns a number uniform in [0, 1) from its top 53 bits.
inline double uniform(std::uint64_t& state) {
    return static_cast<double>(lcg_step(state) >> 11) / static_cast<double>(1ULL << 53);
}

// ---------------------------------------------------------------------------------------------
// Buses, lines and Y-buses.

// A bus of the given type at magnitude v with constant-power injection p + jq (index left 0;
// the list builders below number it).
inline Bus bus(BusType type, double v = 1.0, double p = 0.0, double q = 0.0) {
    Bus b;
    b.bus_type = type;
    b.voltage_mag = v;
    b.p_spec = p;
    b.q_spec = q;
    return b;
}

// Default buses of the given types, each with its index set to its position.
inline std::vector<Bus> buses_of(std::initializer_list<BusType> types) {
    std::vector<Bus> buses;
    for (const BusType t : types) {
        Bus b = bus(t);
        b.index = buses.size();
        buses.push_back(b);
    }
    return buses;
}

inline Line line(std::uint64_t from, std::uint64_t to, double r, double x, double b = 0.0,
                 double g = 0.0) {
    Line l;
    l.from = from;
    l.to = to;
    l.r = r;
    l.x = x;
    l.b = b;
    l.g = g;
    return l;
}

// A tapped, phase-shifting transformer with magnetising admittance from `from` to `to` with the
// given statuses: closed on both sides it joins the buses; otherwise it joins nothing, leaving a
// closed side its magnetising admittance.
inline Transformer switched_transformer(std::uint64_t from, std::uint64_t to,
                                        std::uint8_t from_status, std::uint8_t to_status) {
    Transformer t;
    t.y_series = {0.9, -11.0};
    t.y_shunt = {0.002, -0.03};
    t.tap = std::polar(1.03, 0.08);
    t.from = from;
    t.to = to;
    t.from_status = from_status;
    t.to_status = to_status;
    return t;
}

// Two lines in parallel whose admittances cancel exactly (reactances +0.1 and -0.1): four stored
// positions between `from` and `to` that sum to zero, so they join the buses into one island
// without carrying anything between them.
inline std::vector<Line> cancelling_lines(std::uint64_t from, std::uint64_t to) {
    return {line(from, to, 0.0, 0.1), line(from, to, 0.0, -0.1)};
}

// The finished Y-bus of n buses, assembled as loading assembles it.
inline YBusSparse ybus_of(std::uint64_t n, const std::vector<Line>& lines,
                          const std::vector<Transformer>& transformers = {},
                          const std::vector<ShuntAdm>& shunts = {}) {
    YBus y = fluxweave::network::build_ybus(n, lines, transformers);
    fluxweave::network::stamp_shunts(y, shunts);
    return YBus::finish(std::move(y));
}

// A network with one node of many branches, the shape that makes a fill-reducing order fill
// when it lets that node take part (the meshed feeders of the batch benchmark, in small): bus 0
// is the Slack bus, bus 1 the hub it feeds, and `feeders` feeders of `length` PQ buses each hang
// from the hub as random trees (a bus hangs from a uniformly chosen earlier bus of its feeder,
// the first from the hub), every fifth bus of a feeder also joined to its great-grandparent,
// the hub when the tree is shallower. Buses 2 + f length .. 2 + (f + 1) length - 1 form
// feeder f. Deterministic.
inline std::uint64_t hub_bus_count(std::uint64_t feeders, std::uint64_t length) {
    return 2 + feeders * length;
}

inline std::vector<Line> hub_lines(std::uint64_t feeders, std::uint64_t length) {
    std::vector<Line> lines = {line(0, 1, 0.001, 0.01)};
    std::vector<std::uint64_t> parent(hub_bus_count(feeders, length), 1);
    std::uint64_t state = 99;
    for (std::uint64_t f = 0; f < feeders; ++f) {
        const std::uint64_t first = 2 + f * length;
        for (std::uint64_t k = 0; k < length; ++k) {
            const std::uint64_t i = first + k;
            parent[i] =
                k == 0
                    ? 1
                    : first + static_cast<std::uint64_t>(uniform(state) * static_cast<double>(k));
            lines.push_back(line(parent[i], i, 0.01, 0.04, 0.001));
            if (k % 5 == 4) {
                const std::uint64_t ggp = parent[parent[parent[i]]];
                if (ggp != parent[i]) {
                    lines.push_back(line(ggp, i, 0.02, 0.08));
                }
            }
        }
    }
    return lines;
}

// A uniform mesh whose typical bus has many branches, the shape where a fixed limit on a
// column's entries would set most columns aside: side x side buses on a square lattice, each
// joined to every bus within `radius` lattice steps (radius 2.6: 20 branches in the interior),
// numbered in a shuffled order with bus 0, the Slack bus, at a corner. Deterministic.
inline std::uint64_t mesh_bus_count(std::uint64_t side) {
    return side * side;
}

// Calls f(a, b, d) once for every pair of lattice points a < b (point x + side y) of a side x
// side lattice at most `radius` steps apart, d being their distance in steps: the branches of the
// mesh, in one fixed order.
template <class F> void for_each_mesh_pair(std::uint64_t side, double radius, F&& f) {
    const auto reach = static_cast<std::int64_t>(radius);
    const auto s = static_cast<std::int64_t>(side);
    for (std::int64_t y = 0; y < s; ++y) {
        for (std::int64_t x = 0; x < s; ++x) {
            for (std::int64_t dy = 0; dy <= reach && y + dy < s; ++dy) {
                for (std::int64_t dx = -reach; dx <= reach; ++dx) {
                    const double d = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
                    if ((dy == 0 && dx <= 0) || x + dx < 0 || x + dx >= s || d > radius) {
                        continue;
                    }
                    f(static_cast<std::uint64_t>(x + s * y),
                      static_cast<std::uint64_t>(x + dx + s * (y + dy)), d);
                }
            }
        }
    }
}

inline std::vector<Line> mesh_lines(std::uint64_t side, double radius) {
    const std::uint64_t n = mesh_bus_count(side);
    std::vector<std::uint64_t> bus_at(n); // the bus at lattice point x + side y
    for (std::uint64_t p = 0; p < n; ++p) {
        bus_at[p] = p;
    }
    std::uint64_t state = 17;
    for (std::uint64_t p = n - 1; p >= 2; --p) { // point 0 keeps bus 0
        const auto q = 1 + static_cast<std::uint64_t>(uniform(state) * static_cast<double>(p));
        std::swap(bus_at[p], bus_at[q]);
    }
    std::vector<Line> lines;
    for_each_mesh_pair(side, radius, [&](std::uint64_t a, std::uint64_t b, double d) {
        lines.push_back(line(bus_at[a], bus_at[b], 0.01 * d, 0.04 * d, 0.001 * d));
    });
    return lines;
}

// A radial grid whose buses of a few dozen branches are hubs by some limits and not by others:
// a backbone of `hubs` buses in a row (bus 0, the Slack bus, first), bus hubs + i hung from
// backbone bus i, and `leaves` buses hung from each of those, so that each of them has
// leaves + 1 branches. hubs (leaves + 2) buses in all, numbered backbone, hubs, then the leaves
// of one hub after another.
inline std::uint64_t backbone_bus_count(std::uint64_t hubs, std::uint64_t leaves) {
    return hubs * (leaves + 2);
}

inline std::vector<Line> backbone_lines(std::uint64_t hubs, std::uint64_t leaves) {
    std::vector<Line> lines;
    for (std::uint64_t i = 0; i < hubs; ++i) {
        if (i > 0) {
            lines.push_back(line(i - 1, i, 0.002, 0.02));
        }
        lines.push_back(line(i, hubs + i, 0.005, 0.03));
        for (std::uint64_t k = 0; k < leaves; ++k) {
            lines.push_back(line(hubs + i, 2 * hubs + i * leaves + k, 0.01, 0.04, 0.001));
        }
    }
    return lines;
}

// A Y-bus given directly by its rows, for shapes loading never makes (a row without its
// diagonal, a one-sided entry); the matrix holds the same entries, the islands are those of the
// rows.
inline YBusSparse ybus_from_rows(std::vector<std::vector<YEntry>> rows) {
    YBusSparse y;
    y.n = rows.size();
    std::vector<ComplexTriplet> ts;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (const YEntry& e : rows[r]) {
            ts.push_back({r, e.col, e.value});
        }
    }
    y.row_lists = std::move(rows);
    y.matrix = *SparseMatrix::build(y.n, ts);
    y.components = fluxweave::network::connected_components(y);
    y.labels = fluxweave::network::island_labels(y.components, y.n);
    return y;
}

// ---------------------------------------------------------------------------------------------
// Dense references.

// S_i = V_i conj(sum_j Y_ij V_j), straight from the row lists with std::complex and std::polar:
// the power each bus feeds into the network, independent of the engine's product.
inline std::vector<Complex> reference_power(const std::vector<Bus>& buses, const YBusSparse& y) {
    std::vector<Complex> s;
    for (std::size_t i = 0; i < buses.size(); ++i) {
        Complex current;
        for (const YEntry& e : y.row_lists[i]) {
            current += e.value * std::polar(buses[e.col].voltage_mag, buses[e.col].voltage_ang);
        }
        s.push_back(std::polar(buses[i].voltage_mag, buses[i].voltage_ang) * std::conj(current));
    }
    return s;
}

// The n x n matrix of (row, col, value) triplets, repeated positions summed.
template <typename Triplet> auto dense_of(std::uint64_t n, const std::vector<Triplet>& ts) {
    using T = decltype(Triplet{}.value);
    std::vector<std::vector<T>> a(n, std::vector<T>(n, T{}));
    for (const Triplet& t : ts) {
        a[t.row][t.col] += t.value;
    }
    return a;
}

// A x for a dense A, each entry summed over the columns in ascending order (x may be longer
// than A is wide; the entries past its columns are never read).
template <typename T>
std::vector<T> dense_product(const std::vector<std::vector<T>>& a, const std::vector<T>& x) {
    std::vector<T> y(a.size(), T{});
    for (std::size_t i = 0; i < a.size(); ++i) {
        T s{};
        for (std::size_t j = 0; j < a[i].size(); ++j) {
            s += a[i][j] * x[j];
        }
        y[i] = s;
    }
    return y;
}

// x with A x = b by Gaussian elimination with partial pivoting on |.| (real or complex).
template <typename T> std::vector<T> dense_solve(std::vector<std::vector<T>> a, std::vector<T> b) {
    const std::size_t n = b.size();
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t piv = k;
        for (std::size_t i = k + 1; i < n; ++i) {
            if (std::abs(a[i][k]) > std::abs(a[piv][k])) {
                piv = i;
            }
        }
        std::swap(a[k], a[piv]);
        std::swap(b[k], b[piv]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const T f = a[i][k] / a[k][k];
            for (std::size_t j = k; j < n; ++j) {
                a[i][j] -= f * a[k][j];
            }
            b[i] -= f * b[k];
        }
    }
    std::vector<T> x(n);
    for (std::size_t k = n; k-- > 0;) {
        T s = b[k];
        for (std::size_t j = k + 1; j < n; ++j) {
            s -= a[k][j] * x[j];
        }
        x[k] = s / a[k][k];
    }
    return x;
}

} // namespace testgrid
