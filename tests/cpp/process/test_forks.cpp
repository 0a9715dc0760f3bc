#include "fluxweave/process/forks.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "../support/fork_child.hpp"

namespace fluxweave::process {
namespace {

using forktest::expect_child_finishes;
using forktest::expect_child_finishes_on_new_thread;

// One more in a child than in its parent, two more in a grandchild, unchanged in the parent; a
// fork from a thread other than the main one counts the same.
TEST(ForkGeneration, CountsTheForksOfTheLineOfDescent) {
    SKIP_FORK_UNDER_SANITIZERS();
    const std::uint64_t parent = fork_generation();
    expect_child_finishes([parent] {
        if (fork_generation() != parent + 1) {
            return 2;
        }
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            _exit(fork_generation() == parent + 2 ? 0 : 1);
        }
        int status = 0;
        if (grandchild == -1 || waitpid(grandchild, &status, 0) != grandchild ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return 3;
        }
        return fork_generation() == parent + 1 ? 0 : 4;
    });
    std::thread([parent] {
        expect_child_finishes([parent] { return fork_generation() == parent + 1 ? 0 : 5; });
    }).join();
    EXPECT_EQ(fork_generation(), parent);
}

// The child knows the thread that forked it; of the parent's threads only that one's calls go
// on in the child, and in a grandchild only while the same thread made both forks.
TEST(ForkingThread, OnlyTheForkingThreadsCallsGoOn) {
    SKIP_FORK_UNDER_SANITIZERS();
    const std::uint64_t g = fork_generation();
    const std::thread::id main = std::this_thread::get_id();
    EXPECT_TRUE(still_running_here(main, g));
    std::thread::id other;
    std::thread([&other] { other = std::this_thread::get_id(); }).join();

    // Forked by the main thread: its calls go on, another thread's do not.
    expect_child_finishes([&] {
        if (forking_thread() != main || !still_running_here(main, g) ||
            !still_running_here(main, g + 1)) {
            return 2;
        }
        if (still_running_here(other, g)) {
            return 3;
        }
        // Forked again by the same thread: the calls it made two generations up go on.
        expect_child_finishes(
            [&] { return forking_thread() == main && still_running_here(main, g) ? 0 : 4; });
        // Forked by a new thread of the child: no call of the main thread goes on there, in
        // either generation; only the new thread's own.
        expect_child_finishes_on_new_thread([&] {
            const std::thread::id self = std::this_thread::get_id();
            if (forking_thread() != self || !still_running_here(self, g + 1)) {
                return 5;
            }
            return still_running_here(main, g + 1) || still_running_here(main, g) ? 6 : 0;
        });
        return ::testing::Test::HasFailure() ? 7 : 0;
    });

    // Forked by another thread: that thread's calls go on, the main thread's do not.
    expect_child_finishes_on_new_thread([&] {
        const std::thread::id self = std::this_thread::get_id();
        if (forking_thread() != self || !still_running_here(self, g)) {
            return 8;
        }
        return still_running_here(main, g) ? 9 : 0;
    });
    EXPECT_EQ(fork_generation(), g);
    EXPECT_TRUE(still_running_here(main, g));
}

} // namespace
} // namespace fluxweave::process
