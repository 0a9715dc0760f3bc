#include "fluxweave/python/owner_thread.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "../support/fork_child.hpp"

namespace fluxweave::python {
namespace {

using Access = OwnerThread::Access;
using forktest::expect_child_finishes;
using forktest::expect_child_finishes_on_new_thread;

Access check_on_new_thread(OwnerThread& owner, const BorrowFlag& borrow) {
    Access access = Access::Granted;
    std::thread([&] { access = owner.check(borrow); }).join();
    return access;
}

// Asking from another thread of the same process is refused and moves nothing.
TEST(OwnerThread, BelongsToTheThreadThatMadeIt) {
    OwnerThread owner;
    BorrowFlag borrow;
    EXPECT_EQ(owner.check(borrow), Access::Granted);
    EXPECT_EQ(check_on_new_thread(owner, borrow), Access::OtherThread);
    EXPECT_EQ(owner.check(borrow), Access::Granted);
    EXPECT_EQ(owner.owner().id, std::this_thread::get_id());
    EXPECT_TRUE(owner.is_creator());
    EXPECT_FALSE(owner.owner_ended());
}

// An object whose owner has ended refuses every other thread, every time, although the system
// hands the ended thread's id to later threads; and it says that the owner has ended.
TEST(OwnerThread, OwnerThatEndedRefusesEveryLaterThread) {
    std::optional<OwnerThread> owner;
    std::thread([&owner] { owner.emplace(); }).join();
    BorrowFlag borrow;
    const std::thread::id ended_id = owner->owner().id;
    int same_id = 0;
    for (int i = 0; i < 100; ++i) {
        Access access = Access::Granted;
        std::thread([&] {
            access = owner->check(borrow);
            same_id += std::this_thread::get_id() == ended_id ? 1 : 0;
        }).join();
        EXPECT_EQ(access, Access::OtherThread) << "try " << i;
    }
    EXPECT_EQ(owner->check(borrow), Access::OtherThread);
    EXPECT_TRUE(owner->owner_ended());
    EXPECT_TRUE(owner->is_creator());
    // Not a condition of the test, but what it is about: later threads carried the ended id.
    RecordProperty("tries_with_the_ended_threads_id", same_id);
}

// A child made by fork() holds only the thread that forked: the object belongs to that thread
// there, even when another thread of the child asks first. The parent's owner is unchanged.
TEST(OwnerThread, ForkedChildBelongsToTheForkingThread) {
    SKIP_FORK_UNDER_SANITIZERS();
    OwnerThread owner;
    BorrowFlag borrow;
    expect_child_finishes_on_new_thread([&] {
        if (check_on_new_thread(owner, borrow) != Access::OtherThread) {
            return 2; // a helper thread of the child asking first takes nothing
        }
        if (owner.check(borrow) != Access::Granted ||
            owner.owner().id != std::this_thread::get_id()) {
            return 3;
        }
        if (owner.is_creator()) {
            return 4; // the message must not say "created on"
        }
        return check_on_new_thread(owner, borrow) == Access::OtherThread ? 0 : 5;
    });
    // Forked by the creator: the same thread goes on owning it, as its creator.
    expect_child_finishes([&] {
        if (check_on_new_thread(owner, borrow) != Access::OtherThread) {
            return 6;
        }
        return owner.check(borrow) == Access::Granted && owner.is_creator() ? 0 : 7;
    });
    EXPECT_EQ(owner.check(borrow), Access::Granted);
    EXPECT_EQ(owner.owner().id, std::this_thread::get_id());
    EXPECT_TRUE(owner.is_creator());
}

// A borrow held when the process forks: the forking thread's own call goes on in the child (and
// releases it there), another thread's does not, and then the object is lost to every thread of
// the child, however often it is asked. A fork made by a thread of the child that did not make
// the first fork loses the calls of the first.
struct HeldAtFork {
    const char* name;
    bool forked_by_owner; // otherwise by another thread of the parent
    int grandchild;       // 0 none, 1 forked by the child's forking thread, 2 by a new thread
    bool lost;            // in the last process
};

class BorrowHeldAtFork : public ::testing::TestWithParam<HeldAtFork> {};

TEST_P(BorrowHeldAtFork, GoesOnOnlyWithTheForkingThreadsCall) {
    SKIP_FORK_UNDER_SANITIZERS();
    const HeldAtFork c = GetParam();
    OwnerThread owner;
    BorrowFlag borrow;
    ASSERT_TRUE(borrow.try_shared()); // a call of the owner in progress
    const auto in_last_process = [&] {
        const Access expected = c.lost ? Access::LostAtFork : Access::Granted;
        if (check_on_new_thread(owner, borrow) !=
            (c.lost ? Access::LostAtFork : Access::OtherThread)) {
            return 2;
        }
        if (owner.check(borrow) != expected || owner.check(borrow) != expected) {
            return 3;
        }
        borrow.release_shared(); // the call returns (when it goes on here)
        return owner.check(borrow) == expected ? 0 : 4;
    };
    const std::function<int()> in_child = [&] {
        if (c.grandchild == 1) {
            expect_child_finishes(in_last_process);
        } else if (c.grandchild == 2) {
            expect_child_finishes_on_new_thread(in_last_process);
        } else {
            return in_last_process();
        }
        return ::testing::Test::HasFailure() ? 5 : 0;
    };
    if (c.forked_by_owner) {
        expect_child_finishes(in_child);
    } else {
        expect_child_finishes_on_new_thread(in_child);
    }
    EXPECT_EQ(owner.check(borrow), Access::Granted);
    borrow.release_shared();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BorrowHeldAtFork,
    ::testing::Values(HeldAtFork{"ForkedByTheOwner", true, 0, false},
                      HeldAtFork{"ForkedByAnotherThread", false, 0, true},
                      HeldAtFork{"ForkedTwiceByTheOwner", true, 1, false},
                      HeldAtFork{"ForkedByTheOwnerThenByANewThread", true, 2, true},
                      HeldAtFork{"ForkedByAnotherThreadThenAgain", false, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The owner, a thread other than the main one, is in the middle of a call when the main thread
// forks; in the child a new thread, which the system may give the owner's id, forks again: the
// owner's call goes on in neither process, so the object is lost in both.
TEST(OwnerThread, OwnersCallInProgressStaysLostThroughANewThreadsFork) {
    SKIP_FORK_UNDER_SANITIZERS();
    std::optional<OwnerThread> owner;
    BorrowFlag borrow;
    std::atomic<int> step{0}; // 1: the owner holds the borrow; 2: the main thread has forked
    std::thread owner_thread([&] {
        owner.emplace();
        if (owner->check(borrow) != Access::Granted || !borrow.try_shared()) {
            ADD_FAILURE() << "the owner could not start its call";
        }
        step.store(1);
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        borrow.release_shared();
    });
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    expect_child_finishes([&] {
        expect_child_finishes_on_new_thread([&] {
            return owner->check(borrow) == Access::LostAtFork &&
                           check_on_new_thread(*owner, borrow) == Access::LostAtFork
                       ? 0
                       : 2;
        });
        return !::testing::Test::HasFailure() && owner->check(borrow) == Access::LostAtFork ? 0 : 3;
    });
    step.store(2);
    owner_thread.join();
    EXPECT_EQ(owner->check(borrow), Access::OtherThread);
}

// Without a borrow nothing is lost: the forking thread owns the object in the child.
TEST(OwnerThread, FreeAtForkIsNotLost) {
    SKIP_FORK_UNDER_SANITIZERS();
    OwnerThread owner;
    BorrowFlag borrow;
    expect_child_finishes_on_new_thread(
        [&] { return owner.check(borrow) == Access::Granted ? 0 : 2; });
}

} // namespace
} // namespace fluxweave::python
