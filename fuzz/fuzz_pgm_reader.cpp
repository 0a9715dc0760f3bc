// Any byte string gives records or a fault message: never a crash, a hang, a leak or an
// out-of-bounds access. A fault ends in " at line L column C" naming a place inside the text:
// L at most one more than the text's line feeds, C at most the length of line L.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "fluxweave/pgm/reader.hpp"

namespace {

bool read_count(std::string_view& s, std::string_view word, std::size_t& out) {
    if (!s.starts_with(word)) {
        return false;
    }
    s.remove_prefix(word.size());
    const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
    if (res.ec != std::errc() || res.ptr == s.data()) {
        return false;
    }
    s.remove_prefix(static_cast<std::size_t>(res.ptr - s.data()));
    return true;
}

bool position_is_inside(std::string_view message, std::string_view text) {
    const std::size_t at = message.rfind(" at line ");
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    std::string_view rest = message.substr(at);
    std::size_t line = 0;
    std::size_t column = 0;
    if (!read_count(rest, " at line ", line) || !read_count(rest, " column ", column) ||
        !rest.empty() || line == 0) {
        return false;
    }
    // Offset where line `line` starts; the column counts bytes from there.
    std::size_t start = 0;
    for (std::size_t k = 1; k < line; ++k) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            return false;
        }
        start = lf + 1;
    }
    return start + column <= text.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = fluxweave::pgm::parse_pgm_json(text);
    if (const auto* fault = std::get_if<fluxweave::pgm::ParseFault>(&result)) {
        if (!position_is_inside(fault->message, text)) {
            std::abort();
        }
    }
    return 0;
}
