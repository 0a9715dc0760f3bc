/*
 * Checks BorrowFlag's rules: shared borrows stack and must each be released before an exclusive
 * borrow succeeds, an exclusive borrow refuses every other borrow, and concurrent shared
 * take-and-release pairs leave the flag free.
 */
#include "fluxweave/python/borrow_flag.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fluxweave::python {
namespace {

TEST(BorrowFlag, SharedBorrowsStackAndBlockExclusive) {
    BorrowFlag flag;
    ASSERT_TRUE(flag.try_shared());
    ASSERT_TRUE(flag.try_shared());
    EXPECT_FALSE(flag.try_exclusive());
    flag.release_shared();
    EXPECT_FALSE(flag.try_exclusive()) << "one shared borrow is still held";
    flag.release_shared();
    EXPECT_TRUE(flag.try_exclusive());
}

TEST(BorrowFlag, ExclusiveBorrowBlocksEverything) {
    BorrowFlag flag;
    ASSERT_TRUE(flag.try_exclusive());
    EXPECT_FALSE(flag.try_shared());
    EXPECT_FALSE(flag.try_exclusive());
    // Releasing the exclusive borrow must free the flag for either kind.
    flag.release_exclusive();
    EXPECT_TRUE(flag.try_shared());
    flag.release_shared();
    EXPECT_TRUE(flag.try_exclusive());
}

// Shared borrows taken and released concurrently never lose a count: afterwards the flag is
// free again, so an exclusive borrow succeeds.
TEST(BorrowFlag, ConcurrentSharedBorrowsBalance) {
    BorrowFlag flag;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&flag] {
            for (int i = 0; i < 20000; ++i) {
                if (flag.try_shared()) {
                    flag.release_shared();
                }
            }
        });
    }
    // Destroying each jthread joins it, so all 80000 attempts have finished before the exclusive
    // check reads the flag.
    threads.clear();
    EXPECT_TRUE(flag.try_exclusive());
}

} // namespace
} // namespace fluxweave::python
