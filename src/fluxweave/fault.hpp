// Internal faults: broken invariants of the system itself (never bad input that the system
// reports in an orderly way, never numerical failure, which travels as an absent result).
// Every fault carries a fixed message; the Python layer turns it into the one exception class
// derived from BaseException.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace fluxweave {

class InternalFault : public std::runtime_error {
public:
    explicit InternalFault(const std::string& message) : std::runtime_error(message) {}
    explicit InternalFault(const char* message) : std::runtime_error(message) {}
};

// Throws InternalFault(message) when cond is false. The message is a literal, so nothing is
// built on the hot path.
inline void check(bool cond, const char* message) {
    if (!cond) [[unlikely]] {
        throw InternalFault(message);
    }
}

// Bounds check for a list read: index must lie below len.
inline void check_index(std::size_t index, std::size_t len, const char* message) {
    if (index >= len) [[unlikely]] {
        throw InternalFault(message);
    }
}

} // namespace fluxweave
