/*
 * Defines the JSON scanner's reading of strings, numbers and the words null, true and false, its
 * skipping of whole values and its faults, each thrown as a ScanFault carrying a byte offset. A
 * string is first run over its plain bytes with one table read per byte. Only a backslash, a
 * control byte or the end of input sends it to the slow path, which builds the decoded text in
 * scratch_. A number is scanned once, which checks its syntax and gathers an integer mantissa.
 * From that it becomes an unsigned integer, a negative integer or, by from_chars, a floating-point
 * value. skip_value walks nested containers without recursion, keeping their closing bytes on
 * stack_.
 */
#include "fluxweave/pgm/json_scanner.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace fluxweave::pgm::detail {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";

// Bytes that end the plain run of a string: the closing quote, a backslash, a control byte.
struct StringStops {
    // Indexed by the byte as unsigned char, so every byte value has an entry. Bytes from 0x80 up
    // are not stops, so UTF-8 sequences pass through the plain run unchecked.
    bool stop[256] = {};
    constexpr StringStops() {
        for (int c = 0; c < 0x20; ++c) {
            stop[c] = true;
        }
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr StringStops kStops;

// -1 marks any byte that is not a hex digit; hex4 turns it into an invalid-escape fault.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Takes at most 0x10FFFF here, since hex4 yields at most 0xFFFF and a surrogate pair at most
// 0x10FFFF. Example: 0xE9 gives 0xC3 (0xC0 | 3) and then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The string in double quotes with quote, backslash and control characters escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
    return out;
}

// For a decimal text that from_chars found out of range: true when its magnitude is too large
// (decimal exponent of the leading significant digit above zero), false when too small. The
// two cases lie hundreds of decades apart, so the exponent of the first significant digit
// decides. The exponent is saturated, so any number of exponent digits is safe.
bool magnitude_too_large(const char* first, const char* last) {
    // Example "12e400": '1' sets lead to -1 and then 0, '2' makes it 1, exp is 400, and 401 > 0
    // means too large. For "1e-400", lead 0 plus exp -400 is negative, so too small.
    const char* p = first;
    if (p != last && *p == '-') {
        ++p;
    }
    std::int64_t lead = 0; // decimal exponent of the first significant digit, before the e-part
    bool found = false;
    std::int64_t int_digits = 0;
    while (p != last && is_digit(*p)) {
        if (!found && *p != '0') {
            found = true;
            // Starting at -1 and then counting the digit itself gives the first significant
            // integer digit exponent 0. Each later integer digit adds one.
            lead = -1;
        }
        if (found) {
            ++lead;
        }
        ++int_digits;
        ++p;
    }
    if (p != last && *p == '.') {
        ++p;
        std::int64_t pos = 0;
        while (p != last && is_digit(*p)) {
            ++pos;
            if (!found && *p != '0') {
                found = true;
                lead = -pos;
            }
            ++p;
        }
    }
    std::int64_t exp = 0;
    if (p != last && (*p == 'e' || *p == 'E')) {
        ++p;
        bool neg = false;
        if (p != last && (*p == '+' || *p == '-')) {
            neg = *p == '-';
            ++p;
        }
        while (p != last && is_digit(*p)) {
            // Saturating at a billion keeps exp * 10 within int64 however many exponent digits
            // follow.
            exp = std::min<std::int64_t>(exp * 10 + (*p - '0'), 1'000'000'000);
            ++p;
        }
        if (neg) {
            exp = -exp;
        }
    }
    // With no significant digit found the text is zero, and false sends it to the zero result.
    return found && lead + exp > 0;
}

} // namespace

void JsonScanner::fail_here(std::string reason) const {
    throw ScanFault{std::move(reason), offset()};
}

// Syntax faults point one past the current byte, clamped to the input length so a fault at the end
// still lies within the input. fail_here gives the current byte's offset.
void JsonScanner::fail_syntax(const char* reason) const {
    const std::size_t len = static_cast<std::size_t>(end_ - begin_);
    throw ScanFault{reason, std::min(offset() + 1, len)};
}

// Chooses the message for a sequence that neither closes nor continues: end of input, a comma
// directly before ']', or anything else. The comma is stepped over first, so the trailing-comma
// offset lies past it.
void JsonScanner::fail_seq_end() {
    const int c = peek_ws();
    if (c < 0) {
        fail_syntax(kEofList);
    }
    if (c == ',') {
        ++cur_;
        if (peek_ws() == ']') {
            fail_syntax("trailing comma");
        }
    }
    fail_syntax("trailing characters");
}

// ---------------------------------------------------------------------------------------------
// Strings

[[gnu::always_inline]] inline void JsonScanner::skip_plain_run() {
    while (cur_ != end_ && !kStops.stop[static_cast<unsigned char>(*cur_)]) {
        ++cur_;
    }
}

// Decode and Lenient: the string's text with its escapes decoded (record keys and values of the
// wrong kind; Lenient for strings that are otherwise skipped). Skip (skipped values): the escapes
// are held to the syntax alone and the returned view is empty.
template <JsonScanner::StringMode Mode> std::string_view JsonScanner::scan_string() {
    // Skip returns an empty view on both paths.
    constexpr bool decode = Mode != StringMode::Skip;
    ++cur_; // opening quote
    const char* start = cur_;
    skip_plain_run();
    // Fast path: no escape, so the view points straight into the input and nothing is copied.
    if (cur_ != end_ && *cur_ == '"') {
        ++cur_;
        return decode ? std::string_view(start, static_cast<std::size_t>(cur_ - 1 - start))
                      : std::string_view();
    }
    // cur_ is at a backslash, a control byte or the end. The returned view into scratch_ is
    // overwritten by the next string that takes this path.
    scan_string_slow(start, Mode);
    return decode ? std::string_view(scratch_) : std::string_view();
}

std::string_view JsonScanner::read_string() {
    return scan_string<StringMode::Decode>();
}

std::string_view JsonScanner::read_string_lenient() {
    return scan_string<StringMode::Lenient>();
}

// Reads exactly four hex digits and steps past them; "00e9" gives 0xE9.
std::uint32_t JsonScanner::hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (cur_ == end_) {
            fail_syntax(kEofString);
        }
        const int h = hex_value(*cur_);
        if (h < 0) {
            fail_syntax(kInvalidEscape);
        }
        v = v * 16 + static_cast<std::uint32_t>(h);
        ++cur_;
    }
    return v;
}

// Between the two halves of an escaped surrogate pair: the byte `want` must come next.
void JsonScanner::expect_in_escape(char want) {
    if (cur_ == end_) {
        fail_syntax(kEofString);
    }
    if (*cur_ != want) {
        fail_syntax("unexpected end of hex escape");
    }
    ++cur_;
}

// Continues a string from the first byte that is not plain (cur_).
void JsonScanner::scan_string_slow(const char* start, StringMode mode) {
    const bool decode = mode != StringMode::Skip;
    if (decode) {
        // Copies the plain prefix already passed, so scratch_ holds the whole decoded text.
        scratch_.assign(start, cur_);
    }
    for (;;) {
        if (cur_ == end_) {
            fail_syntax(kEofString);
        }
        const char c = *cur_;
        if (c == '"') {
            ++cur_;
            return;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            fail_syntax(kControl);
        }
        if (c != '\\') {
            const char* run = cur_;
            skip_plain_run();
            if (decode) {
                scratch_.append(run, cur_);
            }
            continue;
        }
        ++cur_; // backslash
        if (cur_ == end_) {
            fail_syntax(kEofString);
        }
        char out = 0;
        switch (*cur_) {
        case '"':
        case '\\':
        case '/':
            out = *cur_;
            break;
        case 'b':
            out = '\b';
            break;
        case 'f':
            out = '\f';
            break;
        case 'n':
            out = '\n';
            break;
        case 'r':
            out = '\r';
            break;
        case 't':
            out = '\t';
            break;
        case 'u': {
            ++cur_;
            std::uint32_t cp = hex4();
            // Skip checks the four hex digits but pairs no surrogates, so a lone surrogate is no
            // fault while skipping.
            if (!decode) {
                continue;
            }
            // Lenient turns each surrogate escape, paired or not, into U+FFFD, so a valid pair
            // becomes two replacement characters.
            if (mode == StringMode::Lenient && cp >= 0xD800 && cp <= 0xDFFF) {
                append_utf8(scratch_, 0xFFFD);
                continue;
            }
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                // fail_here, so the offset is just after the four hex digits.
                fail_here(kLoneSurrogate);
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                expect_in_escape('\\');
                expect_in_escape('u');
                const std::uint32_t low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) {
                    fail_here(kLoneSurrogate);
                }
                // Example: 0xD83D with 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(scratch_, cp);
            continue;
        }
        default:
            fail_syntax(kInvalidEscape);
        }
        // Steps past the escape letter; the 'u' case has already moved on and continues.
        ++cur_;
        if (decode) {
            scratch_.push_back(out);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Numbers

// After a point, or an exponent and its sign: one or more digits.
[[gnu::always_inline]] inline void JsonScanner::scan_digits() {
    if (cur_ == end_) {
        fail_syntax(kEofValue);
    }
    if (!is_digit(*cur_)) {
        fail_syntax(kInvalidNumber);
    }
    do {
        ++cur_;
    } while (cur_ != end_ && is_digit(*cur_));
}

// Reads *cur_ before any end check, so the caller must already have seen '-' or a digit there, as
// skip_value and fail_invalid_type do. On overflow mant keeps a wrapped value, but too_wide sends
// it to from_chars, which reparses the text.
[[gnu::always_inline]] inline JsonScanner::NumberText JsonScanner::scan_number() {
    NumberText t{cur_};
    if (*cur_ == '-') {
        t.negative = true;
        ++cur_;
        if (cur_ == end_) {
            fail_syntax(kEofValue);
        }
    }
    // A leading zero must stand alone: "01" fails, while "0.1" and "0e5" pass.
    if (*cur_ == '0') {
        ++cur_;
        if (cur_ != end_ && is_digit(*cur_)) {
            fail_syntax(kInvalidNumber);
        }
    } else if (is_digit(*cur_)) {
        do {
            const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
            // Example: 18446744073709551616 overflows on its last add, 18446744073709551610 + 6,
            // so it becomes floating point.
            if (__builtin_mul_overflow(t.mant, 10u, &t.mant) ||
                __builtin_add_overflow(t.mant, digit, &t.mant)) {
                t.too_wide = true;
            }
            ++cur_;
        } while (cur_ != end_ && is_digit(*cur_));
    } else {
        fail_syntax(kInvalidNumber);
    }
    if (cur_ != end_ && *cur_ == '.') {
        ++cur_;
        scan_digits();
        t.is_float = true;
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
        ++cur_;
        if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) {
            ++cur_;
        }
        scan_digits();
        t.is_float = true;
    }
    return t;
}

Number JsonScanner::read_number() {
    const NumberText t = scan_number();
    Number n;
    if (!t.is_float && !t.too_wide) {
        if (!t.negative) {
            n.form = Number::Form::Unsigned;
            n.u = t.mant;
            return n;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        // A magnitude up to 2^63 fits, since -2^63 is the int64 minimum. Unsigned 0 - mant wraps
        // to its two's complement. "-0" is left out so that it becomes -0.0.
        if (t.mant != 0 && t.mant <= kMinMagnitude) {
            n.form = Number::Form::Negative;
            n.i = static_cast<std::int64_t>(0 - t.mant); // two's complement: -mant
            return n;
        }
        // Minus zero and integers below -2^63 are floating-point values.
    }
    n.form = Number::Form::Float;
    // The text has passed JSON number syntax, so from_chars reads all of it, sign included.
    const auto res = std::from_chars(t.start, cur_, n.d, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        if (magnitude_too_large(t.start, cur_)) {
            fail_here("number out of range");
        }
        // Underflow becomes a zero of the number's sign, not a fault: "-1e-400" gives -0.0.
        n.d = t.negative ? -0.0 : 0.0;
    }
    return n;
}

std::string Number::describe() const {
    // 64 bytes hold the shortest form of any uint64, int64 or double.
    char buf[64];
    switch (form) {
    case Form::Unsigned:
        return "integer `" + std::string(buf, std::to_chars(buf, buf + sizeof buf, u).ptr) + "`";
    case Form::Negative:
        return "integer `" + std::string(buf, std::to_chars(buf, buf + sizeof buf, i).ptr) + "`";
    case Form::Float:
        break;
    }
    std::string s(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
    // Keep a floating-point value recognisable as such: 1.0, not 1.
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    return "floating point `" + s + "`";
}

// ---------------------------------------------------------------------------------------------
// Words, skipped values, values of the wrong kind

// The current byte `c` begins one of the words null, true, false: reads the whole word and
// returns how a fault message describes its value.
const char* JsonScanner::read_word(int c) {
    // Checked byte by byte: "nul" at the end is an EOF fault, "nulx" is "expected ident".
    const std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
    for (const char w : word) {
        if (cur_ == end_) {
            fail_syntax(kEofValue);
        }
        if (*cur_ != w) {
            fail_syntax("expected ident");
        }
        ++cur_;
    }
    return c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
}

// Inside a skipped object, at the byte where a member name is due.
void JsonScanner::skip_key_and_colon() {
    // Skipped member names are held to string syntax only and never decoded.
    expect_key();
    scan_string<StringMode::Skip>();
    expect_colon();
}

void JsonScanner::skip_value() {
    // stack_ may already hold the caller's own containers. base marks where this value began, so
    // only its containers are closed, and deep nesting uses no recursion.
    const std::size_t base = stack_.size();
    for (;;) {
        // A value is due here.
        const int c = peek_ws();
        switch (c) {
        case '{':
        case '[': {
            ++cur_;
            const char close = c == '[' ? ']' : '}';
            // When has_next is false the container is empty and its closing byte is current, so
            // the next line steps over it.
            if (has_next(close, true)) {
                stack_.push_back(close);
                if (close == '}') {
                    skip_key_and_colon();
                }
                continue;
            }
            ++cur_; // empty
            break;
        }
        case '"':
            scan_string<StringMode::Skip>();
            break;
        case 'n':
        case 't':
        case 'f':
            read_word(c);
            break;
        // fail_syntax throws, so control never reaches default.
        case -1:
            fail_syntax(kEofValue);
        default:
            if (c != '-' && !is_digit(c)) {
                fail_syntax("expected value");
            }
            scan_number();
        }
        // A value has ended: close containers until one goes on with a further element.
        for (;;) {
            if (stack_.size() == base) {
                return;
            }
            const char close = stack_.back();
            if (has_next(close, false)) {
                if (close == '}') {
                    skip_key_and_colon();
                }
                break;
            }
            ++cur_;
            stack_.pop_back();
        }
    }
}

// Builds "invalid type: X, expected Y". Scalars are read whole to describe them, for example
// "floating point `1.0`" for 1.0. A '[' or '{' is named without being read, so its offset is at
// the opening byte. A wrong-kind string is decoded strictly, so a lone surrogate in it raises that
// fault instead.
void JsonScanner::fail_invalid_type(std::string_view expected) {
    const int c = peek_ws();
    std::string found;
    switch (c) {
    case -1:
        fail_syntax(kEofValue);
    case 'n':
    case 't':
    case 'f':
        found = read_word(c);
        break;
    case '"':
        found = "string " + quoted(read_string());
        break;
    case '[':
        found = "sequence";
        break;
    case '{':
        found = "map";
        break;
    default:
        if (c != '-' && !is_digit(c)) {
            fail_syntax("expected value");
        }
        found = read_number().describe();
    }
    fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

} // namespace fluxweave::pgm::detail
