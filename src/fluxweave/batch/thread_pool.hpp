// A dedicated pool of worker threads for the batch solver.
//
// Contract: a pool made by ThreadPool::create(t) runs exactly t threads, all started before
// create returns (a thread that cannot be started is an error value carrying the system's own
// text, and the threads already started are stopped again). run() hands a list of tasks to the
// workers and blocks the calling thread until every task has ended; if any task threw, the first
// exception caught (in the order the tasks ended) is re-thrown in the caller after all tasks are
// done, the others being dropped. Destruction asks the idle workers to end and joins them.
//
// A pool belongs to the process that made it, told by process::fork_generation(). A child made by
// fork() has none of its threads, and the pool's locks and condition variables still count
// waiters that exist only in the parent: joining, notifying or destroying them there would block
// for ever. So in any other process the pool is abandoned: destroying it frees nothing and
// touches none of its state (which stays reachable, so a leak checker does not report it), and
// belongs_to_this_process() tells the owner to build a fresh pool instead of running on it. A
// child forked during a run (by run()'s waiting callback) returns from it at once, without waiting
// for tasks that run only in the parent.
//
// The pool is not re-entrant: run() must not be called from one of its own tasks, and one pool
// serves one run() at a time (concurrent callers are serialised).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace fluxweave::batch {

class ThreadPool {
public:
    using Task = std::function<void()>;
    // How often run() calls its `while_waiting` callback.
    static constexpr std::chrono::milliseconds wait_slice{50};

    // Exactly `threads` workers, started eagerly. Zero threads is refused (a pool without
    // workers could never finish a run).
    static std::variant<std::unique_ptr<ThreadPool>, std::string> create(std::size_t threads);

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    // The number of worker threads.
    std::size_t size() const noexcept;

    // Whether this process made the pool (false in a child made by fork()). run() requires it.
    bool belongs_to_this_process() const noexcept;

    enum class RunEnd {
        AllEnded,     // every task ended
        LeftInParent, // `while_waiting` forked, and this is the child: the tasks run on, or
                      // ended, in the parent only
    };

    // Runs every task on the workers and returns once all of them have ended. When
    // `while_waiting` is given, the calling thread waits in slices of wait_slice and calls it
    // after each slice that ended with tasks still running, holding no lock of the pool: a
    // caller can act on outside events (a signal, say) while the tasks run. A run of no tasks
    // never calls it. Once it has thrown it is not called again; its exception propagates only
    // after every task has ended, and a task's exception takes precedence over it.
    //
    // Should `while_waiting` fork (a signal handler may), the child returns LeftInParent as soon
    // as the callback returns (or throws the callback's exception), without waiting: none of the
    // workers exist there, and the pool is abandoned there. Whatever the tasks write may be half
    // written in the child. The parent's run goes on as if nothing happened.
    [[nodiscard]] RunEnd run(std::vector<Task> tasks,
                             const std::function<void()>& while_waiting = {});

private:
    struct Shared; // the queue, its locks and the worker threads

    ThreadPool();

    std::unique_ptr<Shared> shared_; // absent only once abandoned
    std::uint64_t generation_;       // process::fork_generation() where the workers started
};

// The number of CPUs this process may run on (its affinity mask), at least 1. Fixed at the
// first call for the life of the process: it is the size of a batch pool when the caller names
// none.
std::size_t default_thread_count();

} // namespace fluxweave::batch
