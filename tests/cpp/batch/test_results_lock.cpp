/*
 * Checks ResultsLock around a vector: updates run in order on the held value and take hands it
 * back, while an update that throws leaves the lock poisoned, so later updates and take both raise
 * InternalFault, each with its own message.
 */
#include "fluxweave/batch/results_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace fluxweave::batch {
namespace {

TEST(ResultsLock, UpdatesAreKeptAndTakenAfterwards) {
    ResultsLock<std::vector<int>> lock({});
    lock.update([](std::vector<int>& v) { v.push_back(1); });
    lock.update([](std::vector<int>& v) { v.push_back(2); });
    EXPECT_EQ(lock.take(), (std::vector<int>{1, 2}));
}

// An update that throws poisons the lock: the next update is refused without running, and the
// value cannot be taken.
TEST(ResultsLock, AFailedUpdatePoisons) {
    ResultsLock<std::vector<int>> lock({});
    EXPECT_THROW(lock.update([](std::vector<int>& v) {
        v.push_back(1);
        throw std::runtime_error("append failed");
    }),
                 std::runtime_error);
    bool ran = false;
    try {
        lock.update([&](std::vector<int>&) { ran = true; });
        FAIL() << "a poisoned lock accepted an update";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "batch result mutex poisoned by a panicking worker");
    }
    EXPECT_FALSE(ran);
    // The refused update above must not have run its callable; take also refuses, with a shorter
    // message than update gives.
    try {
        (void)lock.take();
        FAIL() << "a poisoned lock gave its value";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "batch result mutex poisoned");
    }
}

} // namespace
} // namespace fluxweave::batch
