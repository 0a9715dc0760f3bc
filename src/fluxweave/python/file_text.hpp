// Reading a whole network file into memory as UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace fluxweave::python {

// The file's bytes, or the reason it could not be read: the system's description of a
// file-system error, or "stream did not contain valid UTF-8".
std::variant<std::string, std::string> read_utf8_file(std::string_view path);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

} // namespace fluxweave::python
