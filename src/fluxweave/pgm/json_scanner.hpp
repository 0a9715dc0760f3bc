// The JSON syntax layer of the PGM reader: whitespace, strings, numbers, skipped values and the
// fault positions. The record rules (reader.cpp) drive it token by token; nothing here builds a
// document tree.
//
// Faults unwind as ScanFault (reason + byte offset) straight to parse_pgm_json, which turns them
// into the returned message; no ScanFault ever leaves the reader. Position rule, in byte offsets
// p into the text:
//   - a syntax fault stands just past the character that does not fit, at most at the text's
//     end (fail_syntax);
//   - a content fault stands just past the last character read when it was found (fail_at with
//     the current offset), which the callers arrange to be: past a scalar of the wrong kind or
//     range, before the bracket or brace of a list or object of the wrong kind, past the
//     closing bracket or brace of a record or triple lacking a key or element, and before the
//     colon of a repeated key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fluxweave::pgm::detail {

struct ScanFault {
    std::string reason;
    std::size_t offset;
};

// A JSON number as read: an integer that fits (unsigned, or negative and at least -2^63) or a
// floating-point value (fraction, exponent, minus zero, or an integer too large for 64 bits).
struct Number {
    enum class Form : std::uint8_t { Unsigned, Negative, Float };
    Form form = Form::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0.0;
};

class JsonScanner {
public:
    explicit JsonScanner(std::string_view text)
        : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

    std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
    bool at_end() const { return cur_ == end_; }
    void advance() { ++cur_; }
    // The text from the current position on (for prefix matching of expected keys).
    std::string_view rest() const {
        return std::string_view(cur_, static_cast<std::size_t>(end_ - cur_));
    }
    void advance(std::size_t n) { cur_ += n; }

    // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte
    // without consuming it, or -1 at the end of the text.
    int peek_ws() {
        while (cur_ != end_) {
            const auto c = static_cast<unsigned char>(*cur_);
            if (c > ' ') {
                return c;
            }
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
                return c;
            }
            ++cur_;
        }
        return -1;
    }

    [[noreturn]] void fail_at(std::string reason, std::size_t p) const;
    // Syntax fault at the current byte: p is its offset plus 1, at most the text's length.
    [[noreturn]] void fail_syntax(const char* reason) const;

    // The current byte opens a string: reads it with its escapes decoded and surrogate pairs
    // checked. The view points into the text, or into a scratch buffer that the next string
    // read overwrites.
    std::string_view read_string();

    // The current byte is '-' or a digit: reads a number by the JSON grammar. Floating-point
    // forms are converted (correctly rounded); a magnitude above the largest finite double is
    // "number out of range", one too small for a double becomes a signed zero.
    Number read_number();

    // Verifies one JSON value of any kind and nesting and drops it. Iterative: the nesting depth
    // costs one byte of an explicit stack per level, never a call frame.
    void skip_value();

    // Sequence protocol shared by section lists, array-form records and triples. The current
    // byte follows the opening bracket; `first` is true until an element has been taken.
    // Returns true when another element follows (positioned at it) and false at the closing
    // bracket (not consumed).
    bool seq_has_next(bool& first);
    // After the last wanted element: the list must close here; anything else left in it is
    // "trailing characters" (a comma straight before the bracket: "trailing comma").
    void seq_end();

    // Faults for a value of the wrong kind where `expected` was due: describes the value at the
    // current byte ("null", "integer `5`", "sequence", ...) or reports its own syntax fault.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    static std::string float_text(double d);

private:
    void expect_word(std::string_view rest);
    void scan_string_slow(const char* start, bool decode);
    void skip_string();
    void skip_number();
    std::uint32_t hex4();
    void skip_key_and_colon();

    const char* begin_;
    const char* cur_;
    const char* end_;
    std::string scratch_;     // decoded strings with escapes
    std::vector<char> stack_; // open containers of a skipped value: '[' or '{'
};

} // namespace fluxweave::pgm::detail
