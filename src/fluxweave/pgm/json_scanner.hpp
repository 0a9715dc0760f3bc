// The JSON syntax layer of the PGM reader: whitespace, strings, numbers, skipped values and the
// fault positions. The record rules (reader.cpp) drive it token by token; nothing here builds a
// document tree.
//
// Faults unwind as ScanFault (reason + byte offset) straight to parse_pgm_json, which turns them
// into the returned message; no ScanFault ever leaves the reader. Position rule, in byte offsets
// p into the text:
//   - a syntax fault stands just past the character that does not fit, at most at the text's
//     end (fail_syntax);
//   - a content fault stands just past the last character read when it was found (fail_here),
//     which the callers arrange to be: past a scalar of the wrong kind or range, before the
//     bracket or brace of a list or object of the wrong kind, past the closing bracket or brace
//     of a record or triple lacking a key or element, and before the colon of a repeated key.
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

    // "integer `-5`" or "floating point `1.5`": the number as a fault message describes it.
    std::string describe() const;
};

inline bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

class JsonScanner {
public:
    explicit JsonScanner(std::string_view text)
        : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

    std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
    void advance(std::size_t n = 1) { cur_ += n; }
    // The text from the current position on (for prefix matching of expected keys).
    std::string_view rest() const {
        return std::string_view(cur_, static_cast<std::size_t>(end_ - cur_));
    }

    // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte
    // without consuming it, or -1 at the end of the text.
    int peek_ws() {
        while (cur_ != end_) {
            const auto c = static_cast<unsigned char>(*cur_);
            if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) {
                return c;
            }
            ++cur_;
        }
        return -1;
    }

    // Content fault just past what has been read.
    [[noreturn]] void fail_here(std::string reason) const;
    // Syntax fault at the current byte: p is its offset plus 1, at most the text's length.
    [[noreturn]] void fail_syntax(const char* reason) const;

    // The element protocol of every list and object, read or skipped. `close` is ']' or '}';
    // `first` is true just past the opening bracket or brace and false after an element.
    // Returns true when an element follows (positioned at it, past the separating comma) and
    // false at the closing bracket or brace (not consumed).
    bool has_next(char close, bool first) {
        const int c = peek_ws();
        if (c == close) {
            return false;
        }
        if (c < 0) {
            fail_syntax(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
        }
        if (first) {
            return true;
        }
        if (c != ',') {
            fail_syntax(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        ++cur_;
        const int d = peek_ws();
        if (d == close) {
            fail_syntax("trailing comma");
        }
        if (d < 0) {
            fail_syntax("EOF while parsing a value");
        }
        return true;
    }

    // After the last wanted element of an array-form record or triple: the list must close
    // here; anything else left in it is "trailing characters" (a comma straight before the
    // bracket: "trailing comma").
    void seq_end() {
        if (peek_ws() == ']') {
            ++cur_;
            return;
        }
        fail_seq_end();
    }

    // At an object member's name, once has_next has found a byte there: it must open a string.
    void expect_key() {
        if (*cur_ != '"') {
            fail_syntax("key must be a string");
        }
    }

    // After an object member's name: skips whitespace and the colon.
    void expect_colon() {
        if (peek_ws() != ':') {
            fail_syntax(cur_ == end_ ? "EOF while parsing an object" : "expected `:`");
        }
        ++cur_;
    }

    // The current byte opens a string: reads it with its escapes decoded and surrogate pairs
    // checked. The view points into the text, or into a scratch buffer that the next string
    // read overwrites.
    std::string_view read_string();

    // The same, except that an escaped surrogate, paired or not, never faults: each half is
    // decoded as U+FFFD. For strings that are only compared with ASCII names and that the
    // document would otherwise skip, which holds their escapes to the syntax alone.
    std::string_view read_string_lenient();

    // The current byte is '-' or a digit: reads a number by the JSON grammar. Floating-point
    // forms are converted (correctly rounded); a magnitude above the largest finite double is
    // "number out of range", one too small for a double becomes a signed zero.
    Number read_number();

    // Verifies one JSON value of any kind and nesting and drops it. Iterative: the nesting depth
    // costs one byte of an explicit stack per level, never a call frame.
    void skip_value();

    // Faults for a value of the wrong kind where `expected` was due: describes the value at the
    // current byte ("null", "integer `5`", "sequence", ...) or reports its own syntax fault.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

private:
    // The grammar of a number, shared by read and skip: where it starts, its sign, whether a
    // fraction or exponent was written, and its integer part (too_wide beyond 64 bits).
    struct NumberText {
        const char* start;
        bool negative = false;
        bool is_float = false;
        bool too_wide = false;
        std::uint64_t mant = 0;
    };
    NumberText scan_number();
    void scan_digits();

    // Skip: syntax only; Decode: escapes decoded, surrogate pairs checked; Lenient: decoded,
    // every escaped surrogate half read as U+FFFD.
    enum class StringMode : std::uint8_t { Skip, Decode, Lenient };
    template <StringMode Mode> std::string_view scan_string();
    void skip_plain_run();
    void scan_string_slow(const char* start, StringMode mode);
    std::uint32_t hex4();
    void expect_in_escape(char want);
    const char* read_word(int c);
    void skip_key_and_colon();

    [[noreturn]] void fail_seq_end();

    const char* begin_;
    const char* cur_;
    const char* end_;
    std::string scratch_;     // decoded strings with escapes
    std::vector<char> stack_; // closers of the open containers of a skipped value: ']' or '}'
};

} // namespace fluxweave::pgm::detail
