// Builds a large, realistic PGM-format JSON network in memory (object form, one record per
// line) for the reader and conversion benchmarks.
//
// Topology: nodes come in feeders of 20 and feeders in areas of 10. The first node of each
// feeder is a 10.5 kV head tied by a line to the previous head of its area; the other 19 are
// 400 V nodes in a chain, the first of them fed from the head by a transformer. Each area is
// one island fed by one source at its first head. Every 400 V node has a constant-power,
// constant-impedance or constant-current load; every tenth node a generator; every fiftieth a
// shunt. Node ids are 1..n_nodes; every other record takes the next free id, so ids are unique
// and every reference names an existing node. Values vary by a fixed pseudo-random sequence,
// so the same n_nodes always gives the same text.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fluxweave::bench {

namespace detail {

class TextOut {
public:
    explicit TextOut(std::string& s) : s_(s) {}
    TextOut& operator<<(const char* text) {
        s_ += text;
        return *this;
    }
    TextOut& operator<<(std::uint64_t v) {
        char buf[24];
        s_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return *this;
    }
    TextOut& operator<<(int v) {
        char buf[16];
        s_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return *this;
    }
    TextOut& operator<<(double v) {
        char buf[32];
        s_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return *this;
    }

private:
    std::string& s_;
};

// Deterministic values in [lo, hi), rounded to `decimals` places, as a file would hold them.
class Values {
public:
    double next(double lo, double hi, int decimals) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u = static_cast<double>(state_ >> 11) * 0x1.0p-53;
        double scale = 1.0;
        for (int k = 0; k < decimals; ++k) {
            scale *= 10.0;
        }
        return static_cast<double>(static_cast<std::int64_t>((lo + (hi - lo) * u) * scale)) / scale;
    }

private:
    std::uint64_t state_ = 0x853c49e6748fea9bULL;
};

} // namespace detail

constexpr std::size_t kFeederSize = 20;
constexpr std::size_t kAreaSize = 10 * kFeederSize;

inline std::string generate_pgm_document(std::size_t n_nodes) {
    using detail::TextOut;
    std::string text;
    text.reserve(n_nodes * 420 + 1024);
    TextOut out(text);
    detail::Values val;
    const auto is_head = [](std::size_t id) { return (id - 1) % kFeederSize == 0; };
    const auto is_area_head = [](std::size_t id) { return (id - 1) % kAreaSize == 0; };
    std::uint64_t next_id = n_nodes + 1;

    out << "{\n  \"version\": \"1.0\",\n  \"type\": \"input\",\n  \"is_batch\": false,\n"
           "  \"attributes\": {},\n  \"data\": {\n";

    out << "    \"node\": [";
    for (std::size_t id = 1; id <= n_nodes; ++id) {
        out << (id == 1 ? "\n" : ",\n") << "      {\"id\": " << std::uint64_t{id}
            << ", \"u_rated\": " << (is_head(id) ? 10500.0 : 400.0) << "}";
    }
    out << "\n    ],\n";

    out << "    \"line\": [";
    bool first = true;
    for (std::size_t id = 2; id <= n_nodes; ++id) {
        std::size_t from = 0;
        if (is_area_head(id)) {
            continue; // a new island
        } else if (is_head(id)) {
            from = id - kFeederSize;
        } else if (!is_head(id - 1)) {
            from = id - 1;
        } else {
            continue; // fed by the feeder's transformer
        }
        const bool mv = is_head(id);
        out << (first ? "\n" : ",\n") << "      {\"id\": " << next_id++
            << ", \"from_node\": " << std::uint64_t{from} << ", \"to_node\": " << std::uint64_t{id}
            << ", \"from_status\": 1, \"to_status\": 1, \"r1\": "
            << (mv ? val.next(0.05, 0.5, 4) : val.next(0.005, 0.05, 5))
            << ", \"x1\": " << (mv ? val.next(0.05, 0.4, 4) : val.next(0.002, 0.02, 5))
            << ", \"c1\": " << (mv ? val.next(1e-7, 5e-7, 9) : val.next(1e-9, 5e-8, 11))
            << ", \"tan1\": 0.0, \"r0\": " << val.next(0.05, 1.5, 4)
            << ", \"x0\": " << val.next(0.05, 1.2, 4) << ", \"c0\": " << val.next(1e-9, 1e-7, 11)
            << ", \"tan0\": 0.0, \"i_n\": " << val.next(100.0, 600.0, 1) << "}";
        first = false;
    }
    out << "\n    ],\n";

    out << "    \"source\": [";
    for (std::size_t id = 1; id <= n_nodes; id += kAreaSize) {
        out << (id == 1 ? "\n" : ",\n") << "      {\"id\": " << next_id++
            << ", \"node\": " << std::uint64_t{id}
            << ", \"status\": 1, \"u_ref\": 1.0, \"sk\": 1e10, \"rx_ratio\": 0.1, "
               "\"z01_ratio\": 1.0}";
    }
    out << "\n    ],\n";

    out << "    \"sym_load\": [";
    first = true;
    for (std::size_t id = 1; id <= n_nodes; ++id) {
        if (is_head(id)) {
            continue;
        }
        out << (first ? "\n" : ",\n") << "      {\"id\": " << next_id++
            << ", \"node\": " << std::uint64_t{id}
            << ", \"status\": 1, \"type\": " << static_cast<int>(id % 3)
            << ", \"p_specified\": " << val.next(500.0, 5000.0, 1)
            << ", \"q_specified\": " << val.next(-200.0, 1500.0, 1) << "}";
        first = false;
    }
    out << "\n    ],\n";

    out << "    \"sym_gen\": [";
    first = true;
    for (std::size_t id = 10; id <= n_nodes; id += 10) {
        out << (first ? "\n" : ",\n") << "      {\"id\": " << next_id++
            << ", \"node\": " << std::uint64_t{id} << ", \"status\": 1, \"type\": 0"
            << ", \"p_specified\": " << val.next(1e3, 1e4, 1)
            << ", \"q_specified\": " << val.next(0.0, 2e3, 1) << "}";
        first = false;
    }
    out << "\n    ],\n";

    out << "    \"shunt\": [";
    first = true;
    for (std::size_t id = 50; id <= n_nodes; id += 50) {
        out << (first ? "\n" : ",\n") << "      {\"id\": " << next_id++
            << ", \"node\": " << std::uint64_t{id} << ", \"status\": 1, \"g1\": 0.0"
            << ", \"b1\": " << val.next(-1e-3, 1e-3, 7) << ", \"g0\": 0.0, \"b0\": 0.0}";
        first = false;
    }
    out << "\n    ],\n";

    out << "    \"transformer\": [";
    first = true;
    for (std::size_t head = 1; head + 1 <= n_nodes; head += kFeederSize) {
        out << (first ? "\n" : ",\n") << "      {\"id\": " << next_id++
            << ", \"from_node\": " << std::uint64_t{head}
            << ", \"to_node\": " << std::uint64_t{head + 1}
            << ", \"from_status\": 1, \"to_status\": 1, \"u1\": 10500.0, \"u2\": 400.0"
            << ", \"sn\": 630000.0, \"uk\": " << val.next(0.04, 0.06, 3)
            << ", \"pk\": " << val.next(4000.0, 8000.0, 0)
            << ", \"i0\": 0.0015, \"p0\": " << val.next(800.0, 1500.0, 0)
            << ", \"winding_from\": 2, \"winding_to\": 1, \"clock\": 5, \"tap_side\": 0"
            << ", \"tap_pos\": 0, \"tap_min\": -2, \"tap_max\": 2, \"tap_nom\": 0"
            << ", \"tap_size\": 250.0}";
        first = false;
    }
    out << "\n    ]\n  }\n}\n";
    return text;
}

} // namespace fluxweave::bench
