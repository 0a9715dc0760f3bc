/*
 * Gives buses behind phase-shifting transformers start angles that follow the shifts. It first
 * works out each transformer's shift and returns early if all are zero. Otherwise it builds a
 * compressed adjacency list in three passes: count degrees, take prefix sums into `first`, then
 * fill `arcs` through the `next` cursors. It then runs a breadth-first walk that carries angles
 * outward from the Slack buses, and writes back the reduced angles of the non-Slack buses it
 * reached.
 */
#include "fluxweave/network/phase_shift.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "fluxweave/fault.hpp"

namespace fluxweave::network {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTurn = 2.0 * kPi;

// One direction of a branch: the far bus and the angle it adds.
struct Arc {
    std::uint64_t to = 0;
    double shift = 0.0;
};

} // namespace

double tap_phase_shift(std::complex<double> tap) {
    const double theta = std::atan2(tap.imag(), tap.real());
    // A clock of 0 or 12 gives atan2 a value of about -2.4e-16 rather than 0. That falls under the
    // tolerance, so the function returns exactly 0.0 and `any_shift` stays false.
    if (std::fabs(std::remainder(theta, kTurn)) <= 1e-12) {
        return 0.0;
    }
    return theta;
}

void set_phase_shift_start_angles(std::span<types::Bus> buses, std::span<const types::Line> lines,
                                  std::span<const types::Transformer> transformers) {
    const std::size_t n = buses.size();
    constexpr const char* out_of_range = "index out of range: branch end not in the bus list";

    // The shifts are indexed like `transformers` and reused by `link`, so each tap's shift is
    // computed only once.
    std::vector<double> shifts(transformers.size(), 0.0);
    bool any_shift = false;
    for (std::size_t k = 0; k < transformers.size(); ++k) {
        const types::Transformer& t = transformers[k];
        if (t.joins_buses() && t.from != t.to) {
            shifts[k] = tap_phase_shift(t.tap);
            any_shift = any_shift || shifts[k] != 0.0;
        }
    }
    if (!any_shift) {
        return;
    }

    // Adjacency in compressed form: arcs of bus u at arcs[first[u] .. first[u + 1]).
    std::vector<std::size_t> first(n + 1, 0);
    // Both ends are checked before either counter moves, so a bad branch end throws before any arc
    // is written.
    const auto count = [&](std::uint64_t a, std::uint64_t b) {
        check_index(a, n, out_of_range);
        check_index(b, n, out_of_range);
        ++first[a + 1];
        ++first[b + 1];
    };
    for (const types::Line& line : lines) {
        if (line.from != line.to) {
            count(line.from, line.to);
        }
    }
    for (const types::Transformer& t : transformers) {
        if (t.joins_buses() && t.from != t.to) {
            count(t.from, t.to);
        }
    }
    // This turns degrees into start offsets. Degrees 2, 1, 1 give `first` = 0, 2, 3, 4.
    for (std::size_t u = 0; u < n; ++u) {
        first[u + 1] += first[u];
    }
    std::vector<Arc> arcs(first[n]);
    // Each bus gets its own write cursor, starting at its offset.
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    const auto link = [&](std::uint64_t a, std::uint64_t b, double shift) {
        // With a shift of 0.5, the arc from `from` to `to` carries -0.5 and the arc back carries
        // +0.5.
        arcs[next[a]++] = Arc{b, -shift};
        arcs[next[b]++] = Arc{a, shift};
    };
    for (const types::Line& line : lines) {
        if (line.from != line.to) {
            link(line.from, line.to, 0.0);
        }
    }
    for (std::size_t k = 0; k < transformers.size(); ++k) {
        const types::Transformer& t = transformers[k];
        if (t.joins_buses() && t.from != t.to) {
            link(t.from, t.to, shifts[k]);
        }
    }

    // Breadth-first from every Slack bus at once; `queue` doubles as the visiting order.
    std::vector<double> angle(n, 0.0);
    std::vector<bool> reached(n, false);
    std::vector<std::uint64_t> queue;
    queue.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (buses[i].bus_type == types::BusType::Slack) {
            reached[i] = true;
            angle[i] = buses[i].voltage_ang;
            queue.push_back(i);
        }
    }
    // The queue grows during the loop and holds each bus at most once, within the reserved `n`.
    // Indexing by `head` reaches the buses appended during the walk.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint64_t u = queue[head];
        for (std::size_t a = first[u]; a < first[u + 1]; ++a) {
            const Arc& arc = arcs[a];
            if (!reached[arc.to]) {
                reached[arc.to] = true;
                angle[arc.to] = angle[u] + arc.shift;
                queue.push_back(arc.to);
            }
        }
    }
    // `queue` lists exactly the reached buses, so unreached islands keep their angles.
    for (const std::uint64_t i : queue) {
        if (buses[i].bus_type != types::BusType::Slack) {
            // An angle of 3.5 becomes 3.5 - 2 pi, about -2.78.
            buses[i].voltage_ang = std::remainder(angle[i], kTurn);
        }
    }
}

} // namespace fluxweave::network
