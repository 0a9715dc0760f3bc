// Running a check in a child made by fork(), for the tests of what belongs to which process.
#pragma once

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <thread>

namespace forktest {

// Bytes the C allocator has handed out and not got back, over all its arenas (worker threads'
// too): what a child can count of what it frees or keeps.
inline std::size_t bytes_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Runs `child_body` in a child made by fork() on the calling thread; the child's exit status is
// what child_body returns, and an alarm ends a child that hangs (a join or a condition variable
// waiting for the parent's threads).
template <class Body> void expect_child_finishes(Body child_body) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(20);
        _exit(child_body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The same, forked from a new thread of the calling process.
template <class Body> void expect_child_finishes_on_new_thread(Body child_body) {
    std::thread([&child_body] { expect_child_finishes(child_body); }).join();
}

} // namespace forktest

// The sanitizers' runtimes (allocator, thread registry) are not fork-safe in a threaded process,
// which the C library's are: the fork tests run only without them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SKIP_FORK_UNDER_SANITIZERS()                                                               \
    GTEST_SKIP() << "the sanitizers' runtimes do not support a child of a threaded process"
#else
#define SKIP_FORK_UNDER_SANITIZERS() (void)0
#endif
