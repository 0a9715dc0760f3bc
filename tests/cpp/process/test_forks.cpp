#include "fluxweave/process/forks.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <set>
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

ThreadIdentity identity_of_a_new_thread() {
    ThreadIdentity made;
    std::thread([&made] { made = this_thread(); }).join();
    return made;
}

// A thread keeps its serial; a later thread gets another, also when the system gives it the id of
// an ended thread, and so does a new thread of a forked child, whose counter goes on from the
// parent's: forked by a thread that drew its serial before all the others here, the child numbers
// its new threads above every serial drawn in the parent, not from the forking thread's on.
TEST(ThreadIdentity, NoThreadGetsAnEndedThreadsSerial) {
    SKIP_FORK_UNDER_SANITIZERS();
    const ThreadIdentity self = this_thread();
    EXPECT_NE(self.serial, 0u);
    EXPECT_EQ(this_thread().serial, self.serial);
    EXPECT_EQ(self.id, std::this_thread::get_id());
    std::set<std::uint64_t> serials{self.serial};
    bool id_reused = false;
    const ThreadIdentity first = identity_of_a_new_thread();
    EXPECT_TRUE(serials.insert(first.serial).second);
    for (int i = 0; i < 100; ++i) {
        const ThreadIdentity later = identity_of_a_new_thread();
        EXPECT_TRUE(serials.insert(later.serial).second) << "serial " << later.serial << " reused";
        id_reused = id_reused || later.id == first.id;
    }
    // The system's ids are reused (that is what the serials are for); say so when it did not.
    if (!id_reused) {
        std::cout << "note: no thread id was reused in this run\n";
    }
    const std::uint64_t highest = *serials.rbegin();
    ASSERT_GT(highest, self.serial);
    expect_child_finishes([&] {
        if (this_thread().serial != self.serial) {
            return 2; // the forking thread keeps its serial
        }
        std::uint64_t previous = highest;
        for (int i = 0; i < 3; ++i) {
            const ThreadIdentity in_child = identity_of_a_new_thread();
            if (in_child.serial <= previous) {
                return 3;
            }
            previous = in_child.serial;
        }
        return 0;
    });
}

// An ended thread's flag is set once it has ended; the flag of a running thread is not.
TEST(ThreadIdentity, EndedFlagIsSetWhenTheThreadEnds) {
    const auto mine = this_thread_ended_flag();
    EXPECT_EQ(this_thread_ended_flag(), mine);
    std::shared_ptr<const std::atomic<bool>> theirs;
    std::thread([&theirs] {
        theirs = this_thread_ended_flag();
        EXPECT_FALSE(theirs->load());
    }).join();
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(theirs->load()); // joined: its thread-local objects are gone
    EXPECT_FALSE(mine->load());
}

// The child knows the thread that forked it; of the parent's threads only that one's calls go
// on in the child, and in a grandchild only while the same thread made both forks.
TEST(ForkingThread, OnlyTheForkingThreadsCallsGoOn) {
    SKIP_FORK_UNDER_SANITIZERS();
    const std::uint64_t g = fork_generation();
    const ThreadIdentity main = this_thread();
    EXPECT_TRUE(still_running_here(main.serial, g));
    const ThreadIdentity other = identity_of_a_new_thread();

    // Forked by the main thread: its calls go on, another thread's do not.
    expect_child_finishes([&] {
        const ThreadIdentity forker = forking_thread();
        if (forker.serial != main.serial || forker.id != main.id ||
            !still_running_here(main.serial, g) || !still_running_here(main.serial, g + 1)) {
            return 2;
        }
        if (still_running_here(other.serial, g)) {
            return 3;
        }
        // Forked again by the same thread: the calls it made two generations up go on.
        expect_child_finishes([&] {
            return forking_thread().serial == main.serial && still_running_here(main.serial, g) ? 0
                                                                                                : 4;
        });
        // Forked by a new thread of the child: no call of the main thread goes on there, in
        // either generation; only the new thread's own.
        expect_child_finishes_on_new_thread([&] {
            const ThreadIdentity self = this_thread();
            if (forking_thread().serial != self.serial || !still_running_here(self.serial, g + 1)) {
                return 5;
            }
            return still_running_here(main.serial, g + 1) || still_running_here(main.serial, g) ? 6
                                                                                                : 0;
        });
        return ::testing::Test::HasFailure() ? 7 : 0;
    });

    // Forked by another thread: that thread's calls go on, the main thread's do not.
    expect_child_finishes_on_new_thread([&] {
        const ThreadIdentity self = this_thread();
        if (forking_thread().serial != self.serial || !still_running_here(self.serial, g)) {
            return 8;
        }
        return still_running_here(main.serial, g) ? 9 : 0;
    });
    EXPECT_EQ(fork_generation(), g);
    EXPECT_TRUE(still_running_here(main.serial, g));
}

} // namespace
} // namespace fluxweave::process
