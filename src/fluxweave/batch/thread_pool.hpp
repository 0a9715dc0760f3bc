// A dedicated pool of worker threads for the batch solver.
//
// Contract: a pool made by ThreadPool::create(t) runs exactly t threads, all started before
// create returns (a thread that cannot be started is an error value carrying the system's own
// text, and the threads already started are stopped again). run() hands a list of tasks to the
// workers and blocks the calling thread until every task has ended; if any task threw, the first
// exception caught (in the order the tasks ended) is re-thrown in the caller after all tasks are
// done, the others being dropped. Destruction asks the idle workers to end and joins them.
//
// The pool is not re-entrant: run() must not be called from one of its own tasks, and one pool
// serves one run() at a time (concurrent callers are serialised).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace fluxweave::batch {

class ThreadPool {
public:
    using Task = std::function<void()>;

    // Exactly `threads` workers, started eagerly. Zero threads is refused (a pool without
    // workers could never finish a run).
    static std::variant<std::unique_ptr<ThreadPool>, std::string> create(std::size_t threads);

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    std::size_t size() const noexcept { return workers_.size(); }

    // Runs every task on the workers and returns once all of them have ended.
    void run(std::vector<Task> tasks);

private:
    ThreadPool() = default;
    void worker_loop(std::stop_token stop);

    std::mutex run_mutex_; // serialises callers of run()

    std::mutex mutex_; // guards everything below
    std::condition_variable_any work_ready_;
    std::condition_variable done_;
    std::vector<Task> queue_;    // tasks of the current run not yet taken
    std::size_t next_ = 0;       // index of the next task to take
    std::size_t unfinished_ = 0; // tasks of the current run not yet ended
    std::exception_ptr first_error_;

    std::vector<std::jthread> workers_; // last member: joined before the state above goes away
};

// The process-wide default pool of default_thread_count() threads, started by the first request
// that succeeds and kept until the process ends. A failed start gives the pool's error text and
// keeps nothing, so a later request tries again.
std::variant<ThreadPool*, std::string> default_pool();

// The number of CPUs this process may run on (its affinity mask), at least 1. Fixed at the
// first call for the life of the process: it is the size of the default batch pool.
std::size_t default_thread_count();

} // namespace fluxweave::batch
