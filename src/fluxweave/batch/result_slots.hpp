// The records of one batch while its workers make them: one slot per scenario, made before the
// workers start and filled by them in any order.
//
// Contract: slot i is written by exactly one worker, the one that took scenario i, through
// fill(i, ...), and by no one else while workers run; take() is called only once every worker has
// ended and that end was published to the caller (ThreadPool::run returns only then, through the
// pool's lock), so no other synchronisation is needed for the records themselves.
//
// A child made by fork() while the workers were filling (the batch's stop check may fork, from a
// signal handler say) has none of the workers, and a slot may be half way through its worker's
// write there. Such a child must not destroy the slots as usual, yet it need not keep the records
// that were complete at the fork either: destroying the slots in a process that did not make them
// frees the completed records and abandons (process::abandon) the array with the slots that were
// not, which are never read or destroyed. So of a batch's results, a chain of processes each
// forked during a batch carries from each generation the array (a few words per scenario) and at
// most one record per worker, not every record made before the fork. (What each worker was
// using besides, its buses and its solver, stays behind in the child too: it is the worker's.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fluxweave/batch/batch_result.hpp"

namespace fluxweave::batch {

class ResultSlots {
public:
    // `count` empty slots. May throw std::bad_alloc.
    explicit ResultSlots(std::size_t count);

    ResultSlots(const ResultSlots&) = delete;
    ResultSlots& operator=(const ResultSlots&) = delete;
    ~ResultSlots();

    // Stores the record of scenario i; called once per slot, by the worker that took i.
    void fill(std::size_t i, BatchResultRecord record) noexcept {
        (*records_)[i] = std::move(record);
        // Published after the last write to the slot: a child forked later sees it complete.
        done_[i].store(true, std::memory_order_release);
    }

    // Every record, in scenario order (empty for a slot never filled); once all workers ended.
    std::vector<BatchResultRecord> take() && { return std::move(*records_); }

private:
    void leave_behind() noexcept;

    // Held through a pointer so that a child can abandon the array without any allocation.
    std::unique_ptr<std::vector<BatchResultRecord>> records_;
    std::unique_ptr<std::atomic<bool>[]> done_; // done_[i]: slot i holds its complete record
    std::uint64_t generation_;                  // process::fork_generation() where made
};

} // namespace fluxweave::batch
