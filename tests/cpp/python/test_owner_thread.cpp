#include "fluxweave/python/owner_thread.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "../support/fork_child.hpp"

namespace fluxweave::python {
namespace {

// Asking from another thread of the same process is refused and moves nothing.
TEST(OwnerThread, BelongsToTheThreadThatMadeIt) {
    OwnerThread owner;
    EXPECT_TRUE(owner.check_or_adopt());
    bool other = true;
    std::thread([&] { other = owner.check_or_adopt(); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(owner.check_or_adopt());
    EXPECT_EQ(owner.id(), std::this_thread::get_id());
}

// A child forked from a thread other than the owner holds only that thread: the first thread
// there to ask becomes the owner, and then another thread of the child is refused. The parent's
// owner is unchanged.
TEST(OwnerThread, ForkedChildIsAdoptedByItsFirstCaller) {
    SKIP_FORK_UNDER_SANITIZERS();
    OwnerThread owner;
    std::thread([&owner] {
        forktest::expect_child_finishes([&owner] {
            if (!owner.check_or_adopt()) {
                return 2;
            }
            if (owner.id() != std::this_thread::get_id()) {
                return 3;
            }
            bool other = true;
            std::thread([&] { other = owner.check_or_adopt(); }).join();
            if (other) {
                return 4;
            }
            return owner.check_or_adopt() ? 0 : 5;
        });
    }).join();
    EXPECT_TRUE(owner.check_or_adopt());
    EXPECT_EQ(owner.id(), std::this_thread::get_id());
}

// In a child whose first caller is a new thread (the forking one never asks), that thread is
// the one adopted.
TEST(OwnerThread, ForkedChildIsAdoptedByANewThread) {
    SKIP_FORK_UNDER_SANITIZERS();
    OwnerThread owner;
    forktest::expect_child_finishes([&owner] {
        bool adopted = false;
        std::thread::id adopter;
        std::thread([&] {
            adopted = owner.check_or_adopt();
            adopter = std::this_thread::get_id();
        }).join();
        if (!adopted || owner.id() != adopter) {
            return 2;
        }
        return owner.check_or_adopt() ? 3 : 0; // the forking thread no longer owns it
    });
}

} // namespace
} // namespace fluxweave::python
