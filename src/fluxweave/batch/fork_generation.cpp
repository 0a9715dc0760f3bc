#include "fluxweave/batch/fork_generation.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace fluxweave::batch {

namespace {

// Changed only by count_fork, in a child whose one thread is inside fork(); read by any thread.
std::atomic<std::uint64_t> forks{0};

void count_fork() noexcept {
    forks.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

std::uint64_t fork_generation() noexcept {
    // Registered once per process (a child inherits the registration with the handler list).
    static const bool counted = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    if (!counted) [[unlikely]] {
        // No room for the handler (ENOMEM): the process id is then the best answer left, and
        // every number of this process (and of its children, which inherit the failure) is one.
        return static_cast<std::uint64_t>(getpid());
    }
    return forks.load(std::memory_order_relaxed);
}

} // namespace fluxweave::batch
