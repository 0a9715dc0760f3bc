// The thread a model object belongs to. Free of Python so that it can be tested on its own.
//
// An object belongs to the thread that made it, known by its serial (process::ThreadIdentity),
// which no other thread ever gets: once that thread has ended, every other thread is refused,
// whatever id the system gives it. A child made by fork() holds only the thread that called
// fork(), which is where the caller's code goes on (a multiprocessing worker, a pool forked from
// its handler thread, a fork from any thread): there the object belongs to that thread, and any
// other thread of the child is refused, as in the parent. The process and its forking thread are
// told by the fork handlers' records (process/forks.hpp), so asking costs no system call.
//
// A call in progress on the owner when another thread forked does not go on in the child: its
// borrow of the object would never be released there, and the object may be half way through a
// change. Such an object is lost to the child, for every thread. The forking thread's own calls
// do go on in the child (a fork from a signal handler, or from the Python code that converting a
// call's arguments runs, inside the owner's call), and their borrows are released as they return;
// a batch that was waiting for its workers returns at once there, with an error, since the
// workers stayed in the parent (batch::ThreadPool::run).
//
// Not synchronised: every caller holds the interpreter lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "fluxweave/process/forks.hpp"
#include "fluxweave/python/borrow_flag.hpp"

namespace fluxweave::python {

class OwnerThread {
public:
    enum class Access {
        Granted,     // the calling thread owns the object
        OtherThread, // another thread owns it
        LostAtFork,  // another thread was using it when this process was forked
    };

    // The calling thread of the calling process. May throw std::bad_alloc.
    OwnerThread()
        : owner_(process::this_thread()), ended_(process::this_thread_ended_flag()),
          generation_(process::fork_generation()) {}

    // Whether the calling thread may use the object whose borrow flag is `borrow`, following the
    // object into this process first when it came from another one by fork(). May throw
    // std::bad_alloc (only on the owner's first call in a forked child).
    Access check(const BorrowFlag& borrow) {
        const std::uint64_t generation = process::fork_generation();
        if (generation != generation_) [[unlikely]] {
            if (borrow.held() && !process::still_running_here(owner_.serial, generation_)) {
                lost_ = true;
            }
            const process::ThreadIdentity forker = process::forking_thread();
            if (forker.serial != owner_.serial) {
                creator_ = false;
                ended_.reset(); // the forking thread's own flag is taken on its first call
            }
            owner_ = forker;
            generation_ = generation;
        }
        if (lost_) [[unlikely]] {
            return Access::LostAtFork;
        }
        if (process::this_thread().serial != owner_.serial) {
            return Access::OtherThread;
        }
        if (!ended_) [[unlikely]] {
            ended_ = process::this_thread_ended_flag();
        }
        return Access::Granted;
    }

    // The owner, as of the last check.
    process::ThreadIdentity owner() const noexcept { return owner_; }
    // Whether the owner is the thread that made the object (it may have forked since).
    bool is_creator() const noexcept { return creator_; }
    // Whether the owner is known to have ended: it can then never use the object again.
    bool owner_ended() const noexcept { return ended_ && ended_->load(std::memory_order_acquire); }

private:
    process::ThreadIdentity owner_;
    // The owner's flag, or none while not known (in a forked child, until the owner's first
    // call there).
    std::shared_ptr<const std::atomic<bool>> ended_;
    std::uint64_t generation_; // process::fork_generation() of the process where owner_ runs
    bool creator_ = true;
    bool lost_ = false;
};

} // namespace fluxweave::python
