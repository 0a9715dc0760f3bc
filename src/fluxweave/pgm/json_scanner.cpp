#include "fluxweave/pgm/json_scanner.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace fluxweave::pgm::detail {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Bytes that end the plain run of a string: the closing quote, a backslash, a control byte.
struct StringStops {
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
            exp = std::min<std::int64_t>(exp * 10 + (*p - '0'), 1'000'000'000);
            ++p;
        }
        if (neg) {
            exp = -exp;
        }
    }
    return found && lead + exp > 0;
}

} // namespace

void JsonScanner::fail_at(std::string reason, std::size_t p) const {
    throw ScanFault{std::move(reason), p};
}

void JsonScanner::fail_syntax(const char* reason) const {
    const std::size_t len = static_cast<std::size_t>(end_ - begin_);
    throw ScanFault{reason, std::min(offset() + 1, len)};
}

std::string_view JsonScanner::read_string() {
    ++cur_; // opening quote
    const char* start = cur_;
    while (cur_ != end_ && !kStops.stop[static_cast<unsigned char>(*cur_)]) {
        ++cur_;
    }
    if (cur_ != end_ && *cur_ == '"') {
        std::string_view s(start, static_cast<std::size_t>(cur_ - start));
        ++cur_;
        return s;
    }
    scan_string_slow(start, true);
    return scratch_;
}

void JsonScanner::skip_string() {
    ++cur_;
    const char* start = cur_;
    while (cur_ != end_ && !kStops.stop[static_cast<unsigned char>(*cur_)]) {
        ++cur_;
    }
    if (cur_ != end_ && *cur_ == '"') {
        ++cur_;
        return;
    }
    scan_string_slow(start, false);
}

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

// Continues a string from the first byte that is not plain (cur_). With `decode` the text goes
// to scratch_ with escapes decoded and surrogate pairs checked; without it (skipped values) the
// escapes are held to the syntax alone.
void JsonScanner::scan_string_slow(const char* start, bool decode) {
    if (decode) {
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
            while (cur_ != end_ && !kStops.stop[static_cast<unsigned char>(*cur_)]) {
                ++cur_;
            }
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
            out = '"';
            break;
        case '\\':
            out = '\\';
            break;
        case '/':
            out = '/';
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
            if (!decode) {
                continue;
            }
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                fail_at(kLoneSurrogate, offset());
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (cur_ == end_) {
                    fail_syntax(kEofString);
                }
                if (*cur_ != '\\') {
                    fail_syntax("unexpected end of hex escape");
                }
                ++cur_;
                if (cur_ == end_) {
                    fail_syntax(kEofString);
                }
                if (*cur_ != 'u') {
                    fail_syntax("unexpected end of hex escape");
                }
                ++cur_;
                const std::uint32_t low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) {
                    fail_at(kLoneSurrogate, offset());
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(scratch_, cp);
            continue;
        }
        default:
            fail_syntax(kInvalidEscape);
        }
        ++cur_;
        if (decode) {
            scratch_.push_back(out);
        }
    }
}

Number JsonScanner::read_number() {
    const char* start = cur_;
    bool negative = false;
    if (*cur_ == '-') {
        negative = true;
        ++cur_;
        if (cur_ == end_) {
            fail_syntax(kEofValue);
        }
    }
    std::uint64_t mant = 0;
    bool too_wide = false; // more than 64 bits of integer part
    if (*cur_ == '0') {
        ++cur_;
        if (cur_ != end_ && is_digit(*cur_)) {
            fail_syntax(kInvalidNumber);
        }
    } else if (is_digit(*cur_)) {
        do {
            const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
            if (__builtin_mul_overflow(mant, 10u, &mant) ||
                __builtin_add_overflow(mant, digit, &mant)) {
                too_wide = true;
            }
            ++cur_;
        } while (cur_ != end_ && is_digit(*cur_));
    } else {
        fail_syntax(kInvalidNumber);
    }
    bool is_float = false;
    if (cur_ != end_ && *cur_ == '.') {
        ++cur_;
        if (cur_ == end_) {
            fail_syntax(kEofValue);
        }
        if (!is_digit(*cur_)) {
            fail_syntax(kInvalidNumber);
        }
        while (cur_ != end_ && is_digit(*cur_)) {
            ++cur_;
        }
        is_float = true;
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
        ++cur_;
        if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) {
            ++cur_;
        }
        if (cur_ == end_) {
            fail_syntax(kEofValue);
        }
        if (!is_digit(*cur_)) {
            fail_syntax(kInvalidNumber);
        }
        while (cur_ != end_ && is_digit(*cur_)) {
            ++cur_;
        }
        is_float = true;
    }
    Number n;
    if (!is_float && !too_wide) {
        if (!negative) {
            n.form = Number::Form::Unsigned;
            n.u = mant;
            return n;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (mant != 0 && mant <= kMinMagnitude) {
            n.form = Number::Form::Negative;
            n.i = static_cast<std::int64_t>(0 - mant); // two's complement: -mant
            return n;
        }
        // Minus zero and integers below -2^63 are floating-point values.
    }
    n.form = Number::Form::Float;
    const auto res = std::from_chars(start, cur_, n.d, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        if (magnitude_too_large(start, cur_)) {
            fail_at("number out of range", offset());
        }
        n.d = negative ? -0.0 : 0.0;
    }
    return n;
}

void JsonScanner::skip_number() {
    if (*cur_ == '-') {
        ++cur_;
        if (cur_ == end_) {
            fail_syntax(kEofValue);
        }
    }
    if (*cur_ == '0') {
        ++cur_;
        if (cur_ != end_ && is_digit(*cur_)) {
            fail_syntax(kInvalidNumber);
        }
    } else if (is_digit(*cur_)) {
        while (cur_ != end_ && is_digit(*cur_)) {
            ++cur_;
        }
    } else {
        fail_syntax(kInvalidNumber);
    }
    if (cur_ != end_ && *cur_ == '.') {
        ++cur_;
        if (cur_ == end_) {
            fail_syntax(kEofValue);
        }
        if (!is_digit(*cur_)) {
            fail_syntax(kInvalidNumber);
        }
        while (cur_ != end_ && is_digit(*cur_)) {
            ++cur_;
        }
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
        ++cur_;
        if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) {
            ++cur_;
        }
        if (cur_ == end_) {
            fail_syntax(kEofValue);
        }
        if (!is_digit(*cur_)) {
            fail_syntax(kInvalidNumber);
        }
        while (cur_ != end_ && is_digit(*cur_)) {
            ++cur_;
        }
    }
}

// The current byte begins one of the words null, true, false; `word` is the whole word.
void JsonScanner::expect_word(std::string_view word) {
    for (const char w : word) {
        if (cur_ == end_) {
            fail_syntax(kEofValue);
        }
        if (*cur_ != w) {
            fail_syntax("expected ident");
        }
        ++cur_;
    }
}

// Inside a skipped object, at the byte where a member name is due.
void JsonScanner::skip_key_and_colon() {
    const int c = peek_ws();
    if (c < 0) {
        fail_syntax(kEofObject);
    }
    if (c != '"') {
        fail_syntax("key must be a string");
    }
    skip_string();
    const int d = peek_ws();
    if (d < 0) {
        fail_syntax(kEofObject);
    }
    if (d != ':') {
        fail_syntax("expected `:`");
    }
    ++cur_;
}

void JsonScanner::skip_value() {
    const std::size_t base = stack_.size();
    for (;;) {
        // A value is due here.
        const int c = peek_ws();
        if (c < 0) {
            fail_syntax(kEofValue);
        }
        switch (c) {
        case '{': {
            ++cur_;
            const int d = peek_ws();
            if (d == '}') {
                ++cur_;
                break;
            }
            if (d < 0) {
                fail_syntax(kEofObject);
            }
            stack_.push_back('{');
            skip_key_and_colon();
            continue;
        }
        case '[': {
            ++cur_;
            const int d = peek_ws();
            if (d == ']') {
                ++cur_;
                break;
            }
            if (d < 0) {
                fail_syntax(kEofList);
            }
            stack_.push_back('[');
            continue;
        }
        case '"':
            skip_string();
            break;
        case 'n':
            expect_word("null");
            break;
        case 't':
            expect_word("true");
            break;
        case 'f':
            expect_word("false");
            break;
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                skip_number();
                break;
            }
            fail_syntax("expected value");
        }
        // A value has ended: close containers until one continues with a comma.
        for (;;) {
            if (stack_.size() == base) {
                return;
            }
            const char open = stack_.back();
            const char close = open == '[' ? ']' : '}';
            const int d = peek_ws();
            if (d == close) {
                ++cur_;
                stack_.pop_back();
                continue;
            }
            if (d < 0) {
                fail_syntax(open == '[' ? kEofList : kEofObject);
            }
            if (d != ',') {
                fail_syntax(open == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            }
            ++cur_;
            const int e = peek_ws();
            if (e == close) {
                fail_syntax("trailing comma");
            }
            if (e < 0) {
                fail_syntax(kEofValue);
            }
            if (open == '{') {
                skip_key_and_colon();
            }
            break;
        }
    }
}

bool JsonScanner::seq_has_next(bool& first) {
    const int c = peek_ws();
    if (c == ']') {
        return false;
    }
    if (c < 0) {
        fail_syntax(kEofList);
    }
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') {
        fail_syntax("expected `,` or `]`");
    }
    ++cur_;
    const int d = peek_ws();
    if (d == ']') {
        fail_syntax("trailing comma");
    }
    if (d < 0) {
        fail_syntax(kEofValue);
    }
    return true;
}

void JsonScanner::seq_end() {
    const int c = peek_ws();
    if (c == ']') {
        ++cur_;
        return;
    }
    if (c < 0) {
        fail_syntax(kEofList);
    }
    // Anything but the end is left over: a further element, with or without a comma before it.
    if (c == ',') {
        ++cur_;
        if (peek_ws() == ']') {
            fail_syntax("trailing comma");
        }
    }
    fail_syntax("trailing characters");
}

std::string JsonScanner::float_text(double d) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, res.ptr);
    // Keep a floating-point value recognisable as such: 1.0, not 1.
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    return s;
}

void JsonScanner::fail_invalid_type(std::string_view expected) {
    const int c = peek_ws();
    std::string found;
    switch (c) {
    case -1:
        fail_syntax(kEofValue);
    case 'n':
        expect_word("null");
        found = "null";
        break;
    case 't':
        expect_word("true");
        found = "boolean `true`";
        break;
    case 'f':
        expect_word("false");
        found = "boolean `false`";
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
    default: {
        if (c != '-' && !is_digit(static_cast<char>(c))) {
            fail_syntax("expected value");
        }
        const Number n = read_number();
        char buf[32];
        switch (n.form) {
        case Number::Form::Unsigned:
            found = "integer `" + std::string(buf, std::to_chars(buf, buf + 32, n.u).ptr) + "`";
            break;
        case Number::Form::Negative:
            found = "integer `" + std::string(buf, std::to_chars(buf, buf + 32, n.i).ptr) + "`";
            break;
        case Number::Form::Float:
            found = "floating point `" + float_text(n.d) + "`";
            break;
        }
    }
    }
    fail_at("invalid type: " + found + ", expected " + std::string(expected), offset());
}

} // namespace fluxweave::pgm::detail
