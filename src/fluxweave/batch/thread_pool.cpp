#include "fluxweave/batch/thread_pool.hpp"

#include <sched.h>

#include <string>
#include <system_error>
#include <utility>

namespace fluxweave::batch {

std::variant<std::unique_ptr<ThreadPool>, std::string> ThreadPool::create(std::size_t threads) {
    if (threads == 0) {
        return std::string("a thread pool needs at least one thread");
    }
    std::unique_ptr<ThreadPool> pool(new ThreadPool());
    if (threads > pool->workers_.max_size()) {
        return "cannot start " + std::to_string(threads) + " threads";
    }
    try {
        pool->workers_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            pool->workers_.emplace_back(
                [p = pool.get()](std::stop_token stop) { p->worker_loop(std::move(stop)); });
        }
    } catch (const std::system_error& e) {
        // The destructor of pool stops and joins the workers that did start.
        return std::string(e.what());
    } catch (const std::bad_alloc&) {
        return std::string("out of memory while starting the thread pool");
    }
    return pool;
}

ThreadPool::~ThreadPool() {
    for (auto& w : workers_) {
        w.request_stop();
    }
    // Waking under the mutex: a worker that has just checked its stop token and is about to
    // wait cannot miss the notification.
    { std::lock_guard lock(mutex_); }
    work_ready_.notify_all();
    workers_.clear(); // joins
}

void ThreadPool::worker_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!work_ready_.wait(lock, stop, [this] { return next_ < queue_.size(); })) {
            return; // stop requested while idle
        }
        Task task = std::move(queue_[next_]);
        ++next_;
        lock.unlock();
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        task = nullptr; // release what the task captured before reporting it done
        lock.lock();
        if (error && !first_error_) {
            first_error_ = error;
        }
        if (--unfinished_ == 0) {
            done_.notify_all();
        }
    }
}

void ThreadPool::run(std::vector<Task> tasks) {
    if (tasks.empty()) {
        return;
    }
    std::lock_guard run_lock(run_mutex_);
    std::exception_ptr error;
    {
        std::unique_lock lock(mutex_);
        queue_ = std::move(tasks);
        next_ = 0;
        unfinished_ = queue_.size();
        first_error_ = nullptr;
        work_ready_.notify_all();
        done_.wait(lock, [this] { return unfinished_ == 0; });
        queue_.clear();
        next_ = 0;
        error = std::exchange(first_error_, nullptr);
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

std::variant<ThreadPool*, std::string> default_pool() {
    static std::mutex made_mutex;
    static std::unique_ptr<ThreadPool> made; // guarded by made_mutex; lives until exit
    std::lock_guard lock(made_mutex);
    if (!made) {
        auto created = ThreadPool::create(default_thread_count());
        if (auto* error = std::get_if<std::string>(&created)) {
            return std::move(*error);
        }
        made = std::move(std::get<std::unique_ptr<ThreadPool>>(created));
    }
    return made.get();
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
