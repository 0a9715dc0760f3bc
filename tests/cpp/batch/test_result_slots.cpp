#include "fluxweave/batch/result_slots.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "fluxweave/batch/thread_pool.hpp"

#include "../support/fork_child.hpp"

namespace fluxweave::batch {
namespace {

// A record whose voltage lists are large enough to stand out in the allocator's count, below the
// size the allocator would map on its own.
BatchResultRecord record_of(std::size_t buses, double value) {
    BatchResultRecord r;
    r.voltage_mag.assign(buses, value);
    r.voltage_ang.assign(buses, -value);
    r.iterations = 3;
    r.converged = true;
    return r;
}

// A child forked while the workers fill the slots (from the run's waiting callback, as a batch's
// stop check may) frees, when it drops the slots, exactly the records that were complete at the
// fork, and leaves the rest alone; the parent's run goes on and takes every record. One worker
// fills the first slots and says so only afterwards, so the fork follows their completion
// whatever the schedule; the others wait, slot in hand, until the parent's side of the fork.
TEST(ResultSlots, ChildForkedWhileFillingFreesTheCompletedRecords) {
    SKIP_FORK_UNDER_SANITIZERS();
    constexpr std::size_t kComplete = 6;
    constexpr std::size_t kWaiting = 2;
    constexpr std::size_t kBuses = 2048; // 16 KiB per list
    auto made = ThreadPool::create(1 + kWaiting);
    auto* pool = std::get_if<std::unique_ptr<ThreadPool>>(&made);
    ASSERT_NE(pool, nullptr);

    auto slots = std::make_optional<ResultSlots>(kComplete + kWaiting);
    std::atomic<bool> filled{false};
    std::atomic<bool> release{false};
    std::vector<ThreadPool::Task> tasks;
    tasks.emplace_back([&] {
        for (std::size_t i = 0; i < kComplete; ++i) {
            slots->fill(i, record_of(kBuses, 1.0 + static_cast<double>(i)));
        }
        filled.store(true);
    });
    for (std::size_t w = 0; w < kWaiting; ++w) {
        tasks.emplace_back([&, i = kComplete + w] {
            while (!release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            slots->fill(i, record_of(kBuses, 1.0 + static_cast<double>(i)));
        });
    }

    pid_t child = -1;
    std::size_t at_fork = 0;
    const auto while_waiting = [&] {
        if (child != -1 || !filled.load()) {
            return; // forks once, after the first slots are complete
        }
        child = fork();
        if (child == 0) {
            alarm(20);
            at_fork = forktest::bytes_in_use();
            return;
        }
        release.store(true);
    };
    const ThreadPool::RunEnd end = (*pool)->run(std::move(tasks), while_waiting);
    if (child == 0) {
        slots.reset();
        const std::size_t freed = at_fork - forktest::bytes_in_use();
        // Two lists per complete record, each at least its bytes; nothing of the other slots.
        const std::size_t lists = 2 * kComplete * kBuses * sizeof(double);
        const bool ok = end == ThreadPool::RunEnd::LeftInParent && freed >= lists &&
                        freed < lists + kBuses * sizeof(double);
        _exit(ok ? 0 : 1);
    }
    ASSERT_NE(child, -1);
    EXPECT_EQ(end, ThreadPool::RunEnd::AllEnded);
    const std::vector<BatchResultRecord> records = std::move(*slots).take();
    ASSERT_EQ(records.size(), kComplete + kWaiting);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i], record_of(kBuses, 1.0 + static_cast<double>(i))) << "slot " << i;
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not free exactly the complete records";
}

} // namespace
} // namespace fluxweave::batch
