#include "fluxweave/batch/fork_generation.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "../support/fork_child.hpp"

namespace fluxweave::batch {
namespace {

using forktest::expect_child_finishes;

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

} // namespace
} // namespace fluxweave::batch
