// What a process knows of the fork() calls that made it, told without a system call.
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
// A child starts with one thread, the one that called fork(), under the same std::thread::id it
// had in the parent and with the same call stack: every call it was making there goes on in the
// child, while the calls of the parent's other threads are gone. The same handler records that
// thread, so that an object of the parent can tell which of its users still runs here.
//
// The handler is registered by the first call of any function here, so every recorded number
// was taken after the registration and no later fork() can be missed. Only fork() (and the C
// library's functions that run the fork handlers) counts: a process made by a raw clone system
// call is not told apart. Should the registration fail (the C library is out of memory), the
// process id stands in for the number and no thread counts as the forking one.
#pragma once

#include <cstdint>
#include <thread>

namespace fluxweave::process {

std::uint64_t fork_generation() noexcept;

// The thread that called fork() to make this process, which is the only thread a child has when
// it starts; the id of no thread in a process that no fork() made since the program started.
std::thread::id forking_thread() noexcept;

// Whether what `thread` was running in the process of fork generation `generation` (this process
// or one of its ancestors) still runs in this process: true for this process's own generation;
// for an ancestor's, when that thread made every fork() from that process down to this one, so
// that its call stack came along each time.
bool still_running_here(std::thread::id thread, std::uint64_t generation) noexcept;

} // namespace fluxweave::process
