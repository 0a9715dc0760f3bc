#include "fluxweave/batch/thread_pool.hpp"

#include <sched.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "fluxweave/fault.hpp"
#include "fluxweave/process/forks.hpp"

namespace fluxweave::batch {

struct ThreadPool::Shared {
    void worker_loop(std::stop_token stop);

    std::mutex run_mutex; // serialises callers of run()

    std::mutex mutex; // guards everything below but the workers
    std::condition_variable_any work_ready;
    std::condition_variable done;
    std::vector<Task> queue;    // tasks of the current run not yet taken
    std::size_t next = 0;       // index of the next task to take
    std::size_t unfinished = 0; // tasks of the current run not yet ended
    std::exception_ptr first_error;

    std::vector<std::jthread> workers; // last member: joined before the state above goes away
};

ThreadPool::ThreadPool()
    : shared_(std::make_unique<Shared>()), generation_(process::fork_generation()) {}

std::variant<std::unique_ptr<ThreadPool>, std::string> ThreadPool::create(std::size_t threads) {
    if (threads == 0) {
        return std::string("a thread pool needs at least one thread");
    }
    std::unique_ptr<ThreadPool> pool;
    try {
        pool.reset(new ThreadPool());
        std::vector<std::jthread>& workers = pool->shared_->workers;
        if (threads > workers.max_size()) {
            return "cannot start " + std::to_string(threads) + " threads";
        }
        workers.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            workers.emplace_back([s = pool->shared_.get()](std::stop_token stop) {
                s->worker_loop(std::move(stop));
            });
        }
    } catch (const std::system_error& e) {
        // The destructor of pool stops and joins the workers that did start.
        return std::string(e.what());
    } catch (const std::bad_alloc&) {
        return std::string("out of memory while starting the thread pool");
    }
    return pool;
}

std::size_t ThreadPool::size() const noexcept {
    return shared_ ? shared_->workers.size() : 0;
}

bool ThreadPool::belongs_to_this_process() const noexcept {
    return process::fork_generation() == generation_;
}

ThreadPool::~ThreadPool() {
    if (!shared_) {
        return;
    }
    if (!belongs_to_this_process()) {
        process::abandon(shared_.release());
        return;
    }
    Shared& s = *shared_;
    for (auto& w : s.workers) {
        w.request_stop();
    }
    // Waking under the mutex: a worker that has just checked its stop token and is about to
    // wait cannot miss the notification.
    { std::lock_guard lock(s.mutex); }
    s.work_ready.notify_all();
    s.workers.clear(); // joins
}

void ThreadPool::Shared::worker_loop(std::stop_token stop) {
    std::unique_lock lock(mutex);
    for (;;) {
        if (!work_ready.wait(lock, stop, [this] { return next < queue.size(); })) {
            return; // stop requested while idle
        }
        Task task = std::move(queue[next]);
        ++next;
        lock.unlock();
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        task = nullptr; // release what the task captured before reporting it done
        lock.lock();
        if (error && !first_error) {
            first_error = error;
        }
        if (--unfinished == 0) {
            done.notify_all();
        }
    }
}

ThreadPool::RunEnd ThreadPool::run(std::vector<Task> tasks,
                                   const std::function<void()>& while_waiting) {
    if (tasks.empty()) {
        return RunEnd::AllEnded;
    }
    check(belongs_to_this_process(), "thread pool used in a process that did not make it");
    Shared& s = *shared_;
    std::lock_guard run_lock(s.run_mutex);
    std::exception_ptr error;
    std::exception_ptr waiting_error;
    {
        std::unique_lock lock(s.mutex);
        s.queue = std::move(tasks);
        s.next = 0;
        s.unfinished = s.queue.size();
        s.first_error = nullptr;
        s.work_ready.notify_all();
        const auto all_ended = [&s] { return s.unfinished == 0; };
        if (!while_waiting) {
            s.done.wait(lock, all_ended);
        } else {
            while (!s.done.wait_for(lock, wait_slice, all_ended)) {
                if (waiting_error) {
                    continue; // the callback failed once: only wait
                }
                lock.unlock();
                try {
                    while_waiting();
                } catch (...) {
                    waiting_error = std::current_exception();
                }
                if (!belongs_to_this_process()) [[unlikely]] {
                    // The callback forked and this is the child: the workers, and the tasks they
                    // run, stayed in the parent, where a worker may have held s.mutex at the
                    // fork. Touch none of the shared state; run_mutex is this thread's own.
                    if (waiting_error) {
                        std::rethrow_exception(waiting_error);
                    }
                    return RunEnd::LeftInParent;
                }
                lock.lock();
            }
        }
        s.queue.clear();
        s.next = 0;
        error = std::exchange(s.first_error, nullptr);
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if (waiting_error) {
        std::rethrow_exception(waiting_error);
    }
    return RunEnd::AllEnded;
}

std::size_t default_thread_count() {
    static const std::size_t count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            const int n = CPU_COUNT(&set);
            if (n > 0) {
                return static_cast<std::size_t>(n);
            }
        }
        const unsigned hw = std::thread::hardware_concurrency();
        return hw > 0 ? static_cast<std::size_t>(hw) : std::size_t{1};
    }();
    return count;
}

} // namespace fluxweave::batch
