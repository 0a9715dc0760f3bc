#include "fluxweave/batch/thread_pool.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "../support/fork_child.hpp"

namespace fluxweave::batch {
namespace {

std::unique_ptr<ThreadPool> make_pool(std::size_t threads) {
    auto made = ThreadPool::create(threads);
    if (auto* error = std::get_if<std::string>(&made)) {
        ADD_FAILURE() << *error;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<ThreadPool>>(made));
}

class ThreadPoolSize : public ::testing::TestWithParam<std::size_t> {};

// Every worker is started eagerly: with t tasks that each wait until all t are running at once,
// the run can only finish if t distinct threads took them.
TEST_P(ThreadPoolSize, RunsExactlyTDistinctWorkersAtOnce) {
    const std::size_t t = GetParam();
    auto pool = make_pool(t);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->size(), t);

    std::atomic<std::size_t> arrived{0};
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    std::vector<ThreadPool::Task> tasks;
    for (std::size_t i = 0; i < t; ++i) {
        tasks.emplace_back([&] {
            {
                std::lock_guard lock(ids_mutex);
                ids.insert(std::this_thread::get_id());
            }
            arrived.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (arrived.load() < t && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        });
    }
    EXPECT_EQ(pool->run(std::move(tasks)), ThreadPool::RunEnd::AllEnded);
    EXPECT_EQ(arrived.load(), t);
    EXPECT_EQ(ids.size(), t);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u) << "tasks must not run on the caller";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolSize, ::testing::Values(1, 2, 5),
                         [](const auto& info) { return "t" + std::to_string(info.param); });

TEST(ThreadPool, ZeroThreadsIsAnErrorValue) {
    auto made = ThreadPool::create(0);
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_FALSE(std::get<std::string>(made).empty());
}

TEST(ThreadPool, RunsEveryTaskOnceAndBlocksUntilAllEnded) {
    auto pool = make_pool(3);
    ASSERT_TRUE(pool);
    constexpr std::size_t n = 200;
    std::vector<std::atomic<int>> hits(n);
    std::vector<ThreadPool::Task> tasks;
    for (std::size_t i = 0; i < n; ++i) {
        tasks.emplace_back([&hits, i] {
            if (i % 17 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            hits[i].fetch_add(1);
        });
    }
    EXPECT_EQ(pool->run(std::move(tasks)), ThreadPool::RunEnd::AllEnded);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(hits[i].load(), 1) << "task " << i;
    }
    // The pool is reusable after a run.
    std::atomic<int> again{0};
    std::vector<ThreadPool::Task> more(10, [&again] { again.fetch_add(1); });
    EXPECT_EQ(pool->run(std::move(more)), ThreadPool::RunEnd::AllEnded);
    EXPECT_EQ(again.load(), 10);
}

TEST(ThreadPool, RethrowsTheFirstFailureOnlyAfterEveryTaskEnded) {
    auto pool = make_pool(2);
    ASSERT_TRUE(pool);
    std::atomic<int> finished{0};
    std::vector<ThreadPool::Task> tasks;
    tasks.emplace_back([] { throw std::runtime_error("first"); });
    for (int i = 0; i < 20; ++i) {
        tasks.emplace_back([&finished] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            finished.fetch_add(1);
        });
    }
    try {
        (void)pool->run(std::move(tasks));
        FAIL() << "run() swallowed a task exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(finished.load(), 20);

    // A failed run leaves the pool usable, with no stale error.
    std::atomic<int> ok{0};
    EXPECT_EQ(pool->run({[&ok] { ok = 1; }}), ThreadPool::RunEnd::AllEnded);
    EXPECT_EQ(ok.load(), 1);
}

// A run of no tasks returns at once, without calling the waiting callback.
TEST(ThreadPool, EmptyRunReturnsAtOnce) {
    auto pool = make_pool(1);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->run({}), ThreadPool::RunEnd::AllEnded);
    int calls = 0;
    EXPECT_EQ(pool->run({}, [&calls] { ++calls; }), ThreadPool::RunEnd::AllEnded);
    EXPECT_EQ(calls, 0);
}

TEST(ThreadPool, DestructionJoinsIdleWorkers) {
    for (int i = 0; i < 20; ++i) {
        auto pool = make_pool(4);
        ASSERT_TRUE(pool);
    }
}

TEST(ThreadPool, DefaultCountIsTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(default_thread_count(), static_cast<std::size_t>(CPU_COUNT(&set)));
    EXPECT_EQ(default_thread_count(), default_thread_count());
}

// ---- waiting in slices ------------------------------------------------------------------------

// The caller's callback runs on the calling thread while tasks are still running: the tasks
// wait for its third call, so they end only because it is called.
TEST(ThreadPool, WhileWaitingRunsOnTheCallerUntilTheTasksEnd) {
    auto pool = make_pool(2);
    ASSERT_TRUE(pool);
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    std::set<std::thread::id> callers;
    std::vector<ThreadPool::Task> tasks(2, [&release] {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const ThreadPool::RunEnd end = pool->run(std::move(tasks), [&] {
        callers.insert(std::this_thread::get_id());
        if (calls.fetch_add(1) == 2) {
            release.store(true);
        }
    });
    EXPECT_EQ(end, ThreadPool::RunEnd::AllEnded);
    EXPECT_GE(calls.load(), 3);
    EXPECT_EQ(callers, std::set<std::thread::id>{std::this_thread::get_id()});
}

struct WaitingFailure {
    const char* name;
    bool task_throws;
    const char* raised;
};

class WhileWaitingThrows : public ::testing::TestWithParam<WaitingFailure> {};

// How many times thread `tid` of this process has blocked so far (its voluntary context
// switches), or -1 when the kernel does not say.
long times_blocked(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string_view key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// A callback that throws is not called again, and its exception reaches the caller only after
// every task has ended; a task's exception comes first. The callback's throw releases the tasks,
// which then wait until the caller has gone to sleep four more times. Each wait slice puts it to
// sleep once, when the slice starts: so it has ended at least one slice since the throw, even if
// two other calls on the way blocked it too, and a pool that called the callback again has done
// so before any task ends, however fast or slow the machine.
TEST_P(WhileWaitingThrows, OnceAndAfterEveryTaskEnded) {
    const WaitingFailure c = GetParam();
    auto pool = make_pool(2);
    ASSERT_TRUE(pool);
    const pid_t caller = gettid();
    ASSERT_GE(times_blocked(caller), 0);
    std::atomic<long> blocked_at_throw{-1};
    std::atomic<bool> gave_up{false};
    std::atomic<int> ended{0};
    int calls = 0;
    std::vector<ThreadPool::Task> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.emplace_back([&, i] {
            // The deadline only keeps a broken pool from hanging the test; it is a failure.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (;;) {
                const long at_throw = blocked_at_throw.load();
                if (at_throw >= 0 && times_blocked(caller) >= at_throw + 4) {
                    break;
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    gave_up.store(true);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ended.fetch_add(1);
            if (c.task_throws && i == 3) {
                throw std::runtime_error("task");
            }
        });
    }
    try {
        (void)pool->run(std::move(tasks), [&] {
            if (++calls == 1) {
                blocked_at_throw.store(times_blocked(caller));
            }
            throw std::runtime_error("waiting");
        });
        FAIL() << "run() swallowed an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.raised);
    }
    EXPECT_FALSE(gave_up.load()) << "the caller stopped waiting in slices after the throw";
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, WhileWaitingThrows,
                         ::testing::Values(WaitingFailure{"CallbackOnly", false, "waiting"},
                                           WaitingFailure{"TaskToo", true, "task"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- forked processes -------------------------------------------------------------------------

[[maybe_unused]] int run_one_task(ThreadPool& pool) {
    std::atomic<int> ran{0};
    const bool ended = pool.run({[&ran] { ran = 1; }}) == ThreadPool::RunEnd::AllEnded;
    return ended && ran.load() == 1 ? 0 : 1;
}

// One task per worker, each waiting until all have arrived: afterwards every worker has started
// and gone idle, so none is inside the C library (its allocator, say) when the test forks.
[[maybe_unused]] void run_on_every_worker(ThreadPool& pool) {
    std::atomic<std::size_t> arrived{0};
    std::vector<ThreadPool::Task> tasks(pool.size(), [&arrived, &pool] {
        arrived.fetch_add(1);
        while (arrived.load() < pool.size()) {
            std::this_thread::yield();
        }
    });
    (void)pool.run(std::move(tasks));
}

// A pool belongs to the process that made it: in a forked child (forked from the main thread or
// from another) it is abandoned, dropping it returns at once, and a pool made there is the
// child's own; the parent's pool goes on working.
TEST(ThreadPool, ForkedChildAbandonsTheParentsPool) {
    SKIP_FORK_UNDER_SANITIZERS();
    auto pool = make_pool(3);
    ASSERT_TRUE(pool);
    run_on_every_worker(*pool);
    EXPECT_TRUE(pool->belongs_to_this_process());

    const auto child_body = [&pool] {
        if (pool->belongs_to_this_process()) {
            return 2;
        }
        pool.reset(); // neither joined nor destroyed: would hang if it were
        auto made = ThreadPool::create(2);
        auto* fresh = std::get_if<std::unique_ptr<ThreadPool>>(&made);
        if (fresh == nullptr || !(*fresh)->belongs_to_this_process()) {
            return 3;
        }
        return run_one_task(**fresh);
    };
    forktest::expect_child_finishes(child_body);
    std::thread([&] { forktest::expect_child_finishes(child_body); }).join();
    // A child that merely drops the pool and leaves, running the exit handlers.
    forktest::expect_child_finishes([&] {
        pool.reset();
        std::exit(0);
        return 0;
    });

    ASSERT_TRUE(pool);
    EXPECT_TRUE(pool->belongs_to_this_process());
    EXPECT_EQ(run_one_task(*pool), 0);
}

// A callback that forks (a signal handler may): the child's run returns at once, leaving the
// tasks to the parent, where they alone run, and throws the callback's exception if it threw
// there; the child's next pool works. In the parent the run goes on to the end. The tasks never
// end in the child, so a child that waited for them would hang until the alarm ends it.
class WhileWaitingForks : public ::testing::TestWithParam<bool> {};

TEST_P(WhileWaitingForks, ChildReturnsWithoutTheWorkers) {
    SKIP_FORK_UNDER_SANITIZERS();
    const bool throws_in_child = GetParam();
    auto pool = make_pool(2);
    ASSERT_TRUE(pool);
    std::atomic<bool> release{false};
    std::atomic<int> ended{0};
    std::vector<ThreadPool::Task> tasks(3, [&] {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ended.fetch_add(1);
    });
    int calls = 0;
    pid_t child = -1;
    std::optional<ThreadPool::RunEnd> end;
    const auto callback = [&] {
        if (++calls > 1) {
            return;
        }
        child = fork();
        if (child == 0) {
            alarm(20);
            if (throws_in_child) {
                throw std::runtime_error("in the child");
            }
            return;
        }
        release.store(true);
    };
    try {
        end = pool->run(std::move(tasks), callback);
    } catch (const std::runtime_error& e) {
        if (child != 0 || std::string_view(e.what()) != "in the child") {
            throw;
        }
    }
    if (child == 0) {
        const bool ok = calls == 1 && ended.load() == 0 && !pool->belongs_to_this_process() &&
                        end == (throws_in_child ? std::nullopt
                                                : std::optional(ThreadPool::RunEnd::LeftInParent));
        pool.reset(); // abandoned, not joined
        auto fresh = ThreadPool::create(1);
        auto* made = std::get_if<std::unique_ptr<ThreadPool>>(&fresh);
        _exit(ok && made != nullptr && run_one_task(**made) == 0 ? 0 : 2);
    }
    ASSERT_NE(child, -1);
    EXPECT_EQ(end, ThreadPool::RunEnd::AllEnded);
    EXPECT_EQ(ended.load(), 3);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WhileWaitingForks, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "CallbackThrowsInTheChild"
                                                           : "CallbackReturnsInTheChild");
                         });

} // namespace
} // namespace fluxweave::batch
