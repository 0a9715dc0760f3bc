// Reading a whole network file into memory as UTF-8 text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace fluxweave::python {

// Asked while a file is opened and read: after every system call that a signal interrupted
// and after every chunk read. True ends the read at once (the callee has recorded why, e.g. the
// exception that the interpreter's signal handlers raised); false carries on. An empty function
// never ends the read.
using ReadInterrupt = std::function<bool()>;

// The read ended because `interrupted` said so; everything read so far has been released.
struct ReadInterrupted {};

// The file's bytes; or the reason it could not be read: the system's description of a
// file-system error, or "stream did not contain valid UTF-8"; or ReadInterrupted. Opening a FIFO
// without a writer and reading an endless file (/dev/zero) block or grow until `interrupted`
// ends them.
std::variant<std::string, std::string, ReadInterrupted>
read_utf8_file(std::string_view path, const ReadInterrupt& interrupted = {});

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

} // namespace fluxweave::python
