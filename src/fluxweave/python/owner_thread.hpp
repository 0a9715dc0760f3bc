// The thread a model object belongs to. Free of Python so that it can be tested on its own.
//
// An object belongs to the thread that made it. A child made by fork() holds only the thread
// that called fork(), which is where the caller's code goes on (a multiprocessing worker, a pool
// forked from its handler thread, a fork from any thread): there the object belongs to that
// thread, and any other thread of the child is refused, as in the parent. The process and its
// forking thread are told by the fork handler's records (process/forks.hpp), so asking costs no
// system call.
//
// A call in progress on the owner when another thread forked does not go on in the child: its
// borrow of the object would never be released there, and the object may be half way through a
// change. Such an object is lost to the child, for every thread; the forking thread's own calls
// do go on in the child, and their borrows are released as they return.
//
// Not synchronised: every caller holds the interpreter lock.
#pragma once

#include <cstdint>
#include <thread>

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

    // The calling thread of the calling process.
    OwnerThread() noexcept
        : thread_(std::this_thread::get_id()), generation_(process::fork_generation()) {}

    // Whether the calling thread may use the object whose borrow flag is `borrow`, following the
    // object into this process first when it came from another one by fork().
    Access check(const BorrowFlag& borrow) noexcept {
        const std::uint64_t generation = process::fork_generation();
        if (generation != generation_) [[unlikely]] {
            if (borrow.held() && !process::still_running_here(thread_, generation_)) {
                lost_ = true;
            }
            const std::thread::id forker = process::forking_thread();
            creator_ = creator_ && forker == thread_;
            thread_ = forker;
            generation_ = generation;
        }
        if (lost_) [[unlikely]] {
            return Access::LostAtFork;
        }
        return thread_ == std::this_thread::get_id() ? Access::Granted : Access::OtherThread;
    }

    // The owner, as of the last check.
    std::thread::id id() const noexcept { return thread_; }
    // Whether the owner is the thread that made the object (it may have forked since).
    bool is_creator() const noexcept { return creator_; }

private:
    std::thread::id thread_;
    std::uint64_t generation_; // process::fork_generation() of the process where thread_ runs
    bool creator_ = true;
    bool lost_ = false;
};

} // namespace fluxweave::python
