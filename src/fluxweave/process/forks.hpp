// What a process knows of its threads and of the fork() calls that made it, told without a
// system call.
//
// fork_generation() is the number of fork() calls on this process's line of descent since the
// program started: a child made by fork() has its parent's number plus one (a handler that the
// C library runs in the child, before fork() returns there, adds it), and a process's own number
// never changes. An object that records the number when it is made therefore belongs to the
// calling process exactly when the number it recorded equals fork_generation(): everything a
// process can see was made by it or by one of its ancestors, whose numbers are all smaller. Unlike
// a process id, the number costs no system call to read, is never reused by a later process and
// does not depend on the pid namespace the process runs in.
//
// A thread is known by a serial number drawn from a counter the first time it asks
// (this_thread()). The C library hands the id of an ended thread to the next thread it starts, and
// a child's new threads may get the ids of the parent's threads; a serial is never drawn twice on
// a line of descent (a child continues its parent's counter from the fork, and every thread it
// can see was numbered before the fork or after it in the child), so an object that records its
// owner's serial can never mistake another thread for it.
//
// A child starts with one thread, the one that called fork(), with the same serial and the same
// call stack as in the parent: every call it was making there goes on in the child, while the
// calls of the parent's other threads are gone. The fork handler records that thread, so that an
// object of the parent can tell which of its users still runs here.
//
// The handlers are registered by the first call of any function here, so every recorded number
// was taken after the registration and no later fork() can be missed. Only fork() (and the C
// library's functions that run the fork handlers) counts: a process made by a raw clone system
// call is not told apart. Should the registration fail (the C library is out of memory), the
// process id stands in for the number and no thread counts as the forking one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace fluxweave::process {

struct ThreadIdentity {
    // Never the same for two threads of one line of descent; 0 names no thread.
    std::uint64_t serial = 0;
    // The system's id of the thread (what Python's threading.get_ident() gives), for messages
    // only: the system may give it to a later thread.
    std::thread::id id;
};

// The calling thread.
ThreadIdentity this_thread() noexcept;

// A flag that becomes true once the calling thread has ended (set as its thread-local objects are
// destroyed), shared with whoever keeps it. May throw std::bad_alloc the first time a thread asks.
std::shared_ptr<const std::atomic<bool>> this_thread_ended_flag();

std::uint64_t fork_generation() noexcept;

// The thread that called fork() to make this process, which is the only thread a child has when
// it starts; serial 0 in a process that no fork() made since the program started.
ThreadIdentity forking_thread() noexcept;

// Whether what the thread of serial `serial` was running in the process of fork generation
// `generation` (this process or one of its ancestors, where that thread was alive) still runs in
// this process: always for this process's own generation; for an ancestor's, exactly when that
// thread made this process. (A thread of an ancestor exists in a child only as its forking
// thread, so a thread that made this process also made every fork between that ancestor and
// here, and its call stack came along each time.)
bool still_running_here(std::uint64_t serial, std::uint64_t generation) noexcept;

// Keeps the object at `object` (released from its owner) reachable from static storage and
// untouched until the process ends: for state that threads of an ancestor may have been using at
// the fork (held locks, half-made writes), which no destructor in this process may touch. Never
// fails: without memory for the record the object is merely leaked.
void abandon(void* object) noexcept;

} // namespace fluxweave::process
