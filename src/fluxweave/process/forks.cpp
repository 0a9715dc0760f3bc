#include "fluxweave/process/forks.hpp"

#include <pthread.h>
#include <unistd.h>

#include <new>

namespace fluxweave::process {

namespace {

// The last serial drawn. A child inherits it at the value it had at the fork.
std::atomic<std::uint64_t> serials{0};

// The calling thread's serial, 0 until drawn. Constant-initialised: reading it runs no
// initialisation code, only (in a shared library) the C library's thread-local lookup, which
// allocates the thread's block of this library's thread-local storage on its first use there.
thread_local std::uint64_t serial = 0;

std::uint64_t this_thread_serial() noexcept {
    if (serial == 0) [[unlikely]] {
        serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return serial;
}

// Written only by the fork handlers, in a child whose one thread is inside fork(); read by any
// thread. A fork handler may touch only what is async-signal-safe: lock-free atomics qualify.
std::atomic<std::uint64_t> forks{0};
std::atomic<std::uint64_t> forker_serial{0};
std::atomic<std::thread::id> forker_id{};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::thread::id>::is_always_lock_free);

// Runs in the parent, on the forking thread, before the fork: draws its serial there (where the
// first touch of thread-local storage may allocate), so that the child's handler only reads it.
void before_fork() noexcept {
    (void)this_thread_serial();
}

void count_fork() noexcept {
    forker_serial.store(serial, std::memory_order_relaxed);
    // std::this_thread::get_id() reads the thread pointer: no lock, no allocation.
    forker_id.store(std::this_thread::get_id(), std::memory_order_relaxed);
    forks.fetch_add(1, std::memory_order_relaxed);
}

// Registered once per process (a child inherits the registration with the handler list).
bool counting() noexcept {
    static const bool registered = pthread_atfork(before_fork, nullptr, count_fork) == 0;
    return registered;
}

// Set when the thread's thread-local objects are destroyed, as it ends.
struct Lifetime {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Lifetime() {
        if (ended) {
            ended->store(true, std::memory_order_release);
        }
    }
};

thread_local Lifetime lifetime;

} // namespace

ThreadIdentity this_thread() noexcept {
    (void)counting(); // before the first serial: the fork handlers see every serial drawn
    return {this_thread_serial(), std::this_thread::get_id()};
}

std::shared_ptr<const std::atomic<bool>> this_thread_ended_flag() {
    if (!lifetime.ended) {
        lifetime.ended = std::make_shared<std::atomic<bool>>(false);
    }
    return lifetime.ended;
}

std::uint64_t fork_generation() noexcept {
    if (!counting()) [[unlikely]] {
        // Every number of this process (and of its children, which inherit the failure) is one.
        return static_cast<std::uint64_t>(getpid());
    }
    return forks.load(std::memory_order_relaxed);
}

ThreadIdentity forking_thread() noexcept {
    if (!counting()) [[unlikely]] {
        return {};
    }
    return {forker_serial.load(std::memory_order_relaxed),
            forker_id.load(std::memory_order_relaxed)};
}

bool still_running_here(std::uint64_t thread_serial, std::uint64_t generation) noexcept {
    if (generation == fork_generation()) {
        return true;
    }
    return counting() && thread_serial != 0 &&
           thread_serial == forker_serial.load(std::memory_order_relaxed);
}

void abandon(void* object) noexcept {
    // A list pushed without a lock (a lock that a thread of this process held when it forked
    // would stay held in the child), whose nodes are never freed, so nothing walks it at exit.
    struct Grave {
        void* object;
        Grave* next;
    };
    static std::atomic<Grave*> graves{nullptr};
    auto* grave = new (std::nothrow) Grave{object, graves.load(std::memory_order_relaxed)};
    if (grave == nullptr) {
        return; // no memory for the record: the object stays untouched all the same
    }
    while (!graves.compare_exchange_weak(grave->next, grave, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
}

} // namespace fluxweave::process
