/*
 * Reads a whole file into a string using POSIX open and read, then checks that the bytes are
 * strict UTF-8. Calls that a signal interrupted are retried unless the interrupt callback says to
 * stop. The variant's index gives the outcome: 0 holds the text, 1 holds an error message, and 2
 * means the read was interrupted. The descriptor sits in a small guard, so every return closes it.
 */
#include "fluxweave/python/file_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace fluxweave::python {

namespace {

// Turns an errno value into the platform's message through std::system_category.
std::string system_text(int error) {
    return std::system_category().message(error);
}

// Closes the descriptor on every path out of read_utf8_file.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

} // namespace

std::variant<std::string, std::string, ReadInterrupted>
read_utf8_file(std::string_view path, const ReadInterrupt& interrupted) {
    using Result = std::variant<std::string, std::string, ReadInterrupted>;
    // An empty std::function counts as never stopping, so it is never called and cannot throw
    // std::bad_function_call.
    const auto stop = [&interrupted] { return interrupted && interrupted(); };
    const std::string name(path);
    // A NUL inside the name would cut the C string that open() receives, so such names are refused
    // before any system call.
    if (name.find('\0') != std::string::npos) {
        return Result(std::in_place_index<1>, "file name contains a NUL byte");
    }
    Fd file;
    // Opening a FIFO blocks until a writer comes; a signal ends the wait with EINTR.
    for (;;) {
        file.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (file.fd >= 0) {
            break;
        }
        // errno is tested before stop() runs, because the callback may run handlers that overwrite
        // errno.
        if (errno != EINTR) {
            return Result(std::in_place_index<1>, system_text(errno));
        }
        if (stop()) {
            return Result(std::in_place_index<2>);
        }
    }
    std::string text;
    // The 64 KiB buffer lives on the stack; text grows by one chunk per read, so memory is bounded
    // only by the file's length or an interruption.
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno != EINTR) {
                return Result(std::in_place_index<1>, system_text(errno));
            }
            if (stop()) {
                return Result(std::in_place_index<2>);
            }
            continue;
        }
        // A read that returns zero bytes marks end of file, and only then is the text validated.
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // A signal that arrived between two reads interrupted no call; it is asked for here,
        // so that an endless file stops growing.
        if (stop()) {
            return Result(std::in_place_index<2>);
        }
    }
    if (!is_valid_utf8(text)) {
        return Result(std::in_place_index<1>, "stream did not contain valid UTF-8");
    }
    return Result(std::in_place_index<0>, std::move(text));
}

// Walks one sequence at a time: the lead byte fixes the length and the range allowed for the
// second byte, and every later byte must lie in 0x80..0xBF. For example, E0 80 80 is refused
// because after E0 the second byte must be at least 0xA0.
bool is_valid_utf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80; // allowed range of the second byte
        unsigned char hi = 0xBF;
        // 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads begin at 0xC2.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) {
                lo = 0xA0; // no overlong forms
            } else if (c == 0xED) {
                hi = 0x9F; // no surrogates
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) {
                lo = 0x90;
            } else if (c == 0xF4) {
                hi = 0x8F; // nothing above U+10FFFF
            }
        } else {
            // Continuation bytes used as leads, 0xC0, 0xC1 and 0xF5..0xFF all land here.
            return false;
        }
        // A sequence cut off by the end of the text is invalid; n - i cannot wrap because the loop
        // keeps i below n.
        if (n - i < len) {
            return false;
        }
        if (s[i + 1] < lo || s[i + 1] > hi) {
            return false;
        }
        for (std::size_t k = 2; k < len; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

} // namespace fluxweave::python
