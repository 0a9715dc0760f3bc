#include "fluxweave/batch/result_slots.hpp"

#include <utility>

#include "fluxweave/process/forks.hpp"

namespace fluxweave::batch {

ResultSlots::ResultSlots(std::size_t count)
    : records_(std::make_unique<std::vector<BatchResultRecord>>(count)),
      done_(std::make_unique<std::atomic<bool>[]>(count)), // all false
      generation_(process::fork_generation()) {}

ResultSlots::~ResultSlots() {
    if (process::fork_generation() != generation_) [[unlikely]] {
        leave_behind();
    }
}

// Runs in a child forked while workers may have been filling slots; the calling thread is the
// only thread of the child that was there at the fork, and the workers are not in the child.
// Freeing a completed record is safe here because:
// - No other thread touches the slots: the workers exist only in the parent, and the slots are
//   this call's own, reachable from no other thread of the child.
// - A set flag implies a complete record. The child's memory is the parent's as it was at the
//   fork, and a worker sets slot i's flag (release) only after its last write to the record; it
//   never touches slot i again, since scenario i is taken once. A flag read as set (acquire) thus
//   comes with the whole record, whose buffers belong to it alone (moved in, never shared).
// - The allocator is consistent: the C library's malloc takes every arena lock before fork() and
//   releases them in the child, so no worker was part way through changing an arena at the fork
//   (a worker's own cache of free chunks is only left unused here), and a chunk that a worker
//   obtained from its arena is freed here as any other.
// A slot whose flag is clear was never taken, or was taken and may be half way through its
// worker's move-assignment (some of its pointers written, some not): it is neither read nor
// destroyed. The array holding such slots stays untouched and reachable (abandoned), with the
// buffers of a half-written record; the flags, which no worker writes here, are freed.
void ResultSlots::leave_behind() noexcept {
    std::vector<BatchResultRecord>& records = *records_;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (done_[i].load(std::memory_order_acquire)) {
            records[i] = BatchResultRecord{}; // frees both voltage lists
        }
    }
    process::abandon(records_.release());
}

} // namespace fluxweave::batch
