// Why a batch gave no results: an invalid scenario (found before any scenario is solved), a
// worker pool that could not be built, the caller's stop check (asked while the workers run), or,
// in a child forked by that check, the workers that stayed in the parent.
// A scenario that merely fails to converge is not an error; its result says so.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace fluxweave::batch {

struct BatchError {
    // The first scenario, in scenario order, that lists branch outages.
    struct BranchOutages {
        std::uint64_t scenario = 0;
        friend bool operator==(const BranchOutages&, const BranchOutages&) = default;
    };
    // The first override, in scenario order and then list order, naming a bus that the template
    // does not have.
    struct BusOutOfRange {
        std::uint64_t scenario = 0;
        std::uint64_t bus = 0;
        std::uint64_t bus_count = 0;
        friend bool operator==(const BusOutOfRange&, const BusOutOfRange&) = default;
    };
    // Building the worker pool failed; carries the pool's own text.
    struct ThreadPool {
        std::string reason;
        friend bool operator==(const ThreadPool&, const ThreadPool&) = default;
    };

    // The caller's stop check answered true: no worker took a further scenario, the scenarios
    // at hand ended at their next Newton iteration, and every result was dropped. What the
    // check met is the caller's to report.
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };

    // The caller's stop check forked the process, and this is the child: the workers run on in
    // the parent only, and no result was taken here.
    struct WorkersLeftInParent {
        friend bool operator==(const WorkersLeftInParent&, const WorkersLeftInParent&) = default;
    };

    std::variant<BranchOutages, BusOutOfRange, ThreadPool, Stopped, WorkersLeftInParent> kind;

    // The message a caller shows (decimal numbers, the pool's text after a colon).
    std::string text() const;

    friend bool operator==(const BatchError&, const BatchError&) = default;
};

} // namespace fluxweave::batch
