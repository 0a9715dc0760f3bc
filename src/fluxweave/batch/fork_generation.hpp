// Which process an object was made in, told without a system call.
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
// The handler is registered by the first call, so every recorded number was taken after the
// registration and no later fork() can be missed. Only fork() (and the C library's functions
// that run the fork handlers) counts: a process made by a raw clone system call is not told apart.
#pragma once

#include <cstdint>

namespace fluxweave::batch {

std::uint64_t fork_generation() noexcept;

} // namespace fluxweave::batch
