#include "fluxweave/process/forks.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace fluxweave::process {

namespace {

// Written only by count_fork, in a child whose one thread is inside fork(); read by any thread.
// A fork handler may touch only what is async-signal-safe: lock-free atomics qualify.
std::atomic<std::uint64_t> forks{0};
// The thread that made the last fork() of the line of descent, and the generation of the
// process in which it made the first of the forks it made in a row since.
std::atomic<std::thread::id> forker{};
std::atomic<std::uint64_t> forker_since{0};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::thread::id>::is_always_lock_free);

void count_fork() noexcept {
    // std::this_thread::get_id() reads the thread pointer: no lock, no allocation.
    const std::thread::id self = std::this_thread::get_id();
    const std::uint64_t parent = forks.load(std::memory_order_relaxed);
    if (self != forker.load(std::memory_order_relaxed)) {
        forker_since.store(parent, std::memory_order_relaxed);
    }
    forker.store(self, std::memory_order_relaxed);
    forks.store(parent + 1, std::memory_order_relaxed);
}

// Registered once per process (a child inherits the registration with the handler list).
bool counting() noexcept {
    static const bool registered = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    return registered;
}

} // namespace

std::uint64_t fork_generation() noexcept {
    if (!counting()) [[unlikely]] {
        // Every number of this process (and of its children, which inherit the failure) is one.
        return static_cast<std::uint64_t>(getpid());
    }
    return forks.load(std::memory_order_relaxed);
}

std::thread::id forking_thread() noexcept {
    if (!counting()) [[unlikely]] {
        return {};
    }
    return forker.load(std::memory_order_relaxed);
}

bool still_running_here(std::thread::id thread, std::uint64_t generation) noexcept {
    if (generation == fork_generation()) {
        return true;
    }
    return counting() && thread == forker.load(std::memory_order_relaxed) &&
           generation >= forker_since.load(std::memory_order_relaxed);
}

} // namespace fluxweave::process
