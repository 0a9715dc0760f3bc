// The results collection of one batch: a value behind one mutex that is marked poisoned when a
// worker's update throws while holding it, so that no later reader trusts a half-made update.
//
// Contract:
//   - update(f) runs f(value) under the lock. If the lock is already poisoned it throws the
//     internal fault "batch result mutex poisoned by a panicking worker" without running f. If f
//     throws, the lock is poisoned and the exception propagates.
//   - take() (after every worker has ended) gives the value, or throws the internal fault
//     "batch result mutex poisoned" when an update failed.
#pragma once

#include <mutex>
#include <utility>

#include "fluxweave/fault.hpp"

namespace fluxweave::batch {

template <class T> class ResultsLock {
public:
    explicit ResultsLock(T value) : value_(std::move(value)) {}

    template <class F> void update(F&& f) {
        std::lock_guard lock(mutex_);
        if (poisoned_) {
            throw InternalFault("batch result mutex poisoned by a panicking worker");
        }
        try {
            f(value_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    T take() {
        std::lock_guard lock(mutex_);
        if (poisoned_) {
            throw InternalFault("batch result mutex poisoned");
        }
        return std::move(value_);
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false; // guarded by mutex_
    T value_;               // guarded by mutex_
};

} // namespace fluxweave::batch
