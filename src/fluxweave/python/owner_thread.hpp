// The thread a model object belongs to. Free of Python so that it can be tested on its own.
//
// An object belongs to the thread that made it. A child made by fork() holds only the thread
// that called fork(), which need not be that one: there the object belongs to the first thread
// of the child that asks, and from then on to it alone, as in the parent. The process is told by
// fork_generation(), so asking costs no system call.
//
// Not synchronised: every caller holds the interpreter lock.
#pragma once

#include <cstdint>
#include <thread>

#include "fluxweave/batch/fork_generation.hpp"

namespace fluxweave::python {

class OwnerThread {
public:
    // The calling thread of the calling process.
    OwnerThread() noexcept
        : thread_(std::this_thread::get_id()), generation_(batch::fork_generation()) {}

    // Whether the calling thread owns the object, making it the owner first when the object
    // came from another process.
    bool check_or_adopt() noexcept {
        const std::uint64_t generation = batch::fork_generation();
        if (generation != generation_) [[unlikely]] {
            thread_ = std::this_thread::get_id();
            generation_ = generation;
            return true;
        }
        return thread_ == std::this_thread::get_id();
    }

    std::thread::id id() const noexcept { return thread_; }

private:
    std::thread::id thread_;
    std::uint64_t generation_; // fork_generation() of the process where thread_ runs
};

} // namespace fluxweave::python
