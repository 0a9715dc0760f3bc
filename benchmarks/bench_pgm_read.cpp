// Reading speed of the PGM reader on one core: parses a generated network of at least 100 MB
// several times and prints the best throughput next to the 300 MB/s target.
//   bench_pgm_read [n_nodes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "fluxweave/pgm/reader.hpp"
#include "pgm_generator.hpp"

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    constexpr double kTargetMbPerS = 300.0;
    constexpr std::size_t kMinBytes = 100u * 1000u * 1000u;

    std::size_t n_nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
    std::string text = fluxweave::bench::generate_pgm_document(n_nodes);
    // Without an argument the node count grows by half until the document reaches 100 MB, for
    // example 300,000, then 450,000, then 675,000. A count given on the command line is used as it
    // stands, even if its document is smaller.
    while (argc <= 1 && text.size() < kMinBytes) {
        n_nodes += n_nodes / 2;
        text = fluxweave::bench::generate_pgm_document(n_nodes);
    }
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("document: %zu nodes, %.1f MB\n", n_nodes, mb);

    double best = 1e300;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = Clock::now();
        auto result = fluxweave::pgm::parse_pgm_json(text);
        const auto t1 = Clock::now();
        if (const auto* fault = std::get_if<fluxweave::pgm::ParseFault>(&result)) {
            std::printf("parse failed: %s\n", fault->message.c_str());
            return 1;
        }
        const auto& data = std::get<fluxweave::pgm::PgmInput>(result).data;
        // The node count must match exactly, so a parse that drops or repeats nodes fails.
        if (data.node.size() != n_nodes) {
            std::printf("parse read %zu nodes, expected %zu\n", data.node.size(), n_nodes);
            return 1;
        }
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    // Throughput is in decimal megabytes over the best of the five times. For example, 120 MB in
    // 0.4 s gives 300 MB/s, which meets the target because the check is >=.
    const double rate = mb / best;
    std::printf("parse_pgm_json: best of 5 %.3f s, %.0f MB/s (target %.0f MB/s) %s\n", best, rate,
                kTargetMbPerS, rate >= kTargetMbPerS ? "ok" : "BELOW TARGET");
    return 0;
}
