// Conversion speed against reading speed: generates a network (default 1,000,000 nodes), reads
// it with parse_pgm_json and converts the records as a load does (convert_pgm), timing
// both; prints the best of several runs of each and the target "conversion no slower than
// reading" side by side.
//   bench_pgm_convert [n_nodes] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "fluxweave/pgm/convert.hpp"
#include "fluxweave/pgm/reader.hpp"
#include "pgm_generator.hpp"

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    // Without an argument the network has 1,000,000 nodes. The count is read in base 10.
    const std::size_t n_nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

    const std::string text = fluxweave::bench::generate_pgm_document(n_nodes);
    std::printf("document: %zu nodes, %.1f MB\n", n_nodes, static_cast<double>(text.size()) / 1e6);

    // Both minima start at 1e300 so that the first run's times always replace them.
    double best_read = 1e300;
    double best_convert = 1e300;
    double first_read = 0.0;
    double first_convert = 0.0;
    // Each run parses the text afresh and converts that run's own parse result, so reading and
    // conversion are timed on the same input. A fault at either stage ends the program with status
    // 1.
    for (int run = 0; run < runs; ++run) {
        const auto t0 = Clock::now();
        auto parsed = fluxweave::pgm::parse_pgm_json(text);
        // t1 is taken before the fault check, which keeps the check's cost out of the reading
        // time.
        const auto t1 = Clock::now();
        if (const auto* fault = std::get_if<fluxweave::pgm::ParseFault>(&parsed)) {
            std::printf("parse failed: %s\n", fault->message.c_str());
            return 1;
        }
        const fluxweave::pgm::PgmInput& input = std::get<fluxweave::pgm::PgmInput>(parsed);

        const auto t2 = Clock::now();
        const auto converted_or_fault = fluxweave::pgm::convert_pgm(input, 1e6, 50.0);
        const auto t3 = Clock::now();
        if (const auto* fault = std::get_if<fluxweave::pgm::ConvertFault>(&converted_or_fault)) {
            std::printf("conversion failed: %s\n", fault->message.c_str());
            return 1;
        }
        const auto& converted = std::get<fluxweave::pgm::ConvertedPgm>(converted_or_fault);
        const auto& shunts = converted.shunts;
        const auto& model = converted.network;
        // Conversion must give at least one bus per node. More buses are accepted, but fewer end
        // the program with status 1.
        if (model.buses.size() < n_nodes) {
            std::printf("conversion gave %zu buses for %zu nodes\n", model.buses.size(), n_nodes);
            return 1;
        }
        const double read = std::chrono::duration<double>(t1 - t0).count();
        const double convert = std::chrono::duration<double>(t3 - t2).count();
        // The first run's times are kept apart and reported beside the best ones. The model's
        // counts are printed once, since every run converts the same text.
        if (run == 0) {
            first_read = read;
            first_convert = convert;
            std::printf("model: %zu buses, %zu lines, %zu transformers, %zu shunts\n",
                        model.buses.size(), model.lines.size(), model.transformers.size(),
                        shunts.size());
        }
        best_read = std::min(best_read, read);
        best_convert = std::min(best_convert, convert);
    }
    std::printf("parse_pgm_json: best of %d %.3f s (first run %.3f s)\n", runs, best_read,
                first_read);
    std::printf("conversion:     best of %d %.3f s (first run %.3f s)\n", runs, best_convert,
                first_convert);
    // The ratio uses the two best times. For example, a best conversion of 0.8 s against a best
    // read of 1.0 s prints 0.80 and "ok", and equal times also count as "ok".
    std::printf("conversion / reading = %.2f (target <= 1.00) %s\n", best_convert / best_read,
                best_convert <= best_read ? "ok" : "ABOVE TARGET");
    return 0;
}
