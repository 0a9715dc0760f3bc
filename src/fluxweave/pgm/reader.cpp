// The record rules of the PGM reader: one table per record type drives both the object form
// (members by key, any order, unknown keys skipped) and the array form (elements by position in
// declaration order). Values go straight into the records; nothing is buffered.
//
// The `attributes` header beside `data` names, per section, the keys that array-form records
// hold, in their order. Array-form records are always read in declaration order, so a header
// that gives a section holding array-form records any other list would have its values land in
// the wrong fields: such a document is refused, naming the section. The header is otherwise
// skipped like any other unknown key: it is never required, and an entry for a section without
// array-form records, or for a section the reader does not read, is not looked at.
//
// Sections of `data` that the reader does not read are skipped, except those of branch kinds
// the model does not carry (kUnmodelledSections): skipping their records would cut the network
// at every such branch and leave the nodes behind it without a source, held at zero voltage by
// a solve that reports success. A document whose such section holds a record is refused at that
// record, naming the section; an empty list, or a value that is not a list, is skipped.
#include "fluxweave/pgm/reader.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>

#include "fluxweave/pgm/json_scanner.hpp"

namespace fluxweave::pgm {

namespace {

using detail::JsonScanner;
using detail::Number;
using detail::ScanFault;

// The kind names that stand in "expected {}".
constexpr std::string_view kU64 = "u64";
constexpr std::string_view kU8 = "u8";
constexpr std::string_view kI32 = "i32";
constexpr std::string_view kF64 = "f64";
constexpr std::string_view kTriple = "an array of length 3";
constexpr std::string_view kSequence = "a sequence";

enum class Kind : std::uint8_t {
    U64,
    U8,
    I32,
    F64,
    Triple,
    Data,    // the PgmData of a PgmInput
    Section, // one of the eleven lists of a PgmData; `offset` holds the section's position
};

struct FieldSpec {
    std::string_view key;
    Kind kind;
    bool required;
    std::uint16_t offset; // of the field inside its record (Section: the section's position)
};

struct RecordSpec {
    std::string_view expected;   // "struct PgmNode"
    std::string_view array_text; // "struct PgmNode with 2 elements"
    std::span<const FieldSpec> fields;
};

#define FW_FIELD(Record, name, kind, required)                                                     \
    FieldSpec {                                                                                    \
        #name, Kind::kind, required, static_cast<std::uint16_t>(offsetof(Record, name))            \
    }
#define FW_REQ(Record, name, kind) FW_FIELD(Record, name, kind, true)
#define FW_OPT(Record, name, kind) FW_FIELD(Record, name, kind, false)

constexpr FieldSpec kNodeFields[] = {
    FW_REQ(PgmNode, id, U64),
    FW_REQ(PgmNode, u_rated, F64),
};

constexpr FieldSpec kLineFields[] = {
    FW_REQ(PgmLine, id, U64),       FW_REQ(PgmLine, from_node, U64),
    FW_REQ(PgmLine, to_node, U64),  FW_REQ(PgmLine, from_status, U8),
    FW_REQ(PgmLine, to_status, U8), FW_REQ(PgmLine, r1, F64),
    FW_REQ(PgmLine, x1, F64),       FW_REQ(PgmLine, c1, F64),
    FW_REQ(PgmLine, r0, F64),       FW_REQ(PgmLine, x0, F64),
    FW_REQ(PgmLine, c0, F64),
};

constexpr FieldSpec kSourceFields[] = {
    FW_REQ(PgmSource, id, U64),        FW_REQ(PgmSource, node, U64),
    FW_REQ(PgmSource, status, U8),     FW_REQ(PgmSource, u_ref, F64),
    FW_REQ(PgmSource, sk, F64),        FW_REQ(PgmSource, rx_ratio, F64),
    FW_OPT(PgmSource, z01_ratio, F64),
};

#define FW_INJECTION_FIELDS(Record, PowerKind)                                                     \
    FW_REQ(Record, id, U64), FW_REQ(Record, node, U64), FW_REQ(Record, status, U8),                \
        FW_OPT(Record, type, U8), FW_REQ(Record, p_specified, PowerKind),                          \
        FW_REQ(Record, q_specified, PowerKind)

constexpr FieldSpec kSymLoadFields[] = {FW_INJECTION_FIELDS(PgmSymLoad, F64)};
constexpr FieldSpec kAsymLoadFields[] = {FW_INJECTION_FIELDS(PgmAsymLoad, Triple)};
constexpr FieldSpec kSymGenFields[] = {FW_INJECTION_FIELDS(PgmSymGen, F64)};
constexpr FieldSpec kAsymGenFields[] = {FW_INJECTION_FIELDS(PgmAsymGen, Triple)};

constexpr FieldSpec kShuntFields[] = {
    FW_REQ(PgmShunt, id, U64), FW_REQ(PgmShunt, node, U64), FW_REQ(PgmShunt, status, U8),
    FW_REQ(PgmShunt, g1, F64), FW_REQ(PgmShunt, b1, F64),   FW_REQ(PgmShunt, g0, F64),
    FW_REQ(PgmShunt, b0, F64),
};

constexpr FieldSpec kTransformerFields[] = {
    FW_REQ(PgmTransformer, id, U64),          FW_REQ(PgmTransformer, from_node, U64),
    FW_REQ(PgmTransformer, to_node, U64),     FW_REQ(PgmTransformer, from_status, U8),
    FW_REQ(PgmTransformer, to_status, U8),    FW_REQ(PgmTransformer, u1, F64),
    FW_REQ(PgmTransformer, u2, F64),          FW_REQ(PgmTransformer, sn, F64),
    FW_REQ(PgmTransformer, uk, F64),          FW_REQ(PgmTransformer, pk, F64),
    FW_REQ(PgmTransformer, i0, F64),          FW_REQ(PgmTransformer, p0, F64),
    FW_OPT(PgmTransformer, winding_from, U8), FW_OPT(PgmTransformer, winding_to, U8),
    FW_REQ(PgmTransformer, clock, I32),       FW_REQ(PgmTransformer, tap_side, U8),
    FW_REQ(PgmTransformer, tap_pos, I32),     FW_REQ(PgmTransformer, tap_min, I32),
    FW_REQ(PgmTransformer, tap_max, I32),     FW_REQ(PgmTransformer, tap_nom, I32),
    FW_REQ(PgmTransformer, tap_size, F64),
};

constexpr FieldSpec kThreeWindingFields[] = {
    FW_REQ(PgmThreeWindingTransformer, id, U64),
    FW_REQ(PgmThreeWindingTransformer, node_1, U64),
    FW_REQ(PgmThreeWindingTransformer, node_2, U64),
    FW_REQ(PgmThreeWindingTransformer, node_3, U64),
    FW_REQ(PgmThreeWindingTransformer, status_1, U8),
    FW_REQ(PgmThreeWindingTransformer, status_2, U8),
    FW_REQ(PgmThreeWindingTransformer, status_3, U8),
    FW_REQ(PgmThreeWindingTransformer, u1, F64),
    FW_REQ(PgmThreeWindingTransformer, u2, F64),
    FW_REQ(PgmThreeWindingTransformer, u3, F64),
    FW_REQ(PgmThreeWindingTransformer, sn_1, F64),
    FW_REQ(PgmThreeWindingTransformer, sn_2, F64),
    FW_REQ(PgmThreeWindingTransformer, sn_3, F64),
    FW_REQ(PgmThreeWindingTransformer, uk_12, F64),
    FW_REQ(PgmThreeWindingTransformer, uk_13, F64),
    FW_REQ(PgmThreeWindingTransformer, uk_23, F64),
    FW_REQ(PgmThreeWindingTransformer, pk_12, F64),
    FW_REQ(PgmThreeWindingTransformer, pk_13, F64),
    FW_REQ(PgmThreeWindingTransformer, pk_23, F64),
    FW_REQ(PgmThreeWindingTransformer, i0, F64),
    FW_REQ(PgmThreeWindingTransformer, p0, F64),
    FW_REQ(PgmThreeWindingTransformer, clock_12, I32),
    FW_REQ(PgmThreeWindingTransformer, clock_13, I32),
    FW_REQ(PgmThreeWindingTransformer, tap_side, U8),
    FW_REQ(PgmThreeWindingTransformer, tap_pos, I32),
    FW_REQ(PgmThreeWindingTransformer, tap_min, I32),
    FW_REQ(PgmThreeWindingTransformer, tap_max, I32),
    FW_REQ(PgmThreeWindingTransformer, tap_nom, I32),
    FW_REQ(PgmThreeWindingTransformer, tap_size, F64),
};

constexpr FieldSpec kRegulatorFields[] = {
    FW_REQ(PgmVoltageRegulator, id, U64),    FW_REQ(PgmVoltageRegulator, regulated_object, U64),
    FW_REQ(PgmVoltageRegulator, status, U8), FW_REQ(PgmVoltageRegulator, u_ref, F64),
    FW_OPT(PgmVoltageRegulator, q_min, F64), FW_OPT(PgmVoltageRegulator, q_max, F64),
};

#undef FW_INJECTION_FIELDS
#undef FW_OPT
#undef FW_REQ
#undef FW_FIELD

constexpr FieldSpec section(std::string_view key, std::uint16_t position, bool required) {
    return FieldSpec{key, Kind::Section, required, position};
}

constexpr FieldSpec kDataFields[] = {
    section("node", 0, true),
    section("line", 1, false),
    section("source", 2, true),
    section("sym_load", 3, false),
    section("asym_load", 4, false),
    section("sym_gen", 5, false),
    section("asym_gen", 6, false),
    section("shunt", 7, false),
    section("transformer", 8, false),
    section("three_winding_transformer", 9, false),
    section("voltage_regulator", 10, false),
};

constexpr FieldSpec kInputFields[] = {FieldSpec{"data", Kind::Data, true, 0}};

constexpr RecordSpec kInput{"struct PgmInput", "struct PgmInput with 1 element", kInputFields};
constexpr RecordSpec kData{"struct PgmData", "struct PgmData with 11 elements", kDataFields};
constexpr RecordSpec kNode{"struct PgmNode", "struct PgmNode with 2 elements", kNodeFields};
constexpr RecordSpec kLine{"struct PgmLine", "struct PgmLine with 11 elements", kLineFields};
constexpr RecordSpec kSource{"struct PgmSource", "struct PgmSource with 7 elements", kSourceFields};
constexpr RecordSpec kSymLoad{"struct PgmSymLoad", "struct PgmSymLoad with 6 elements",
                              kSymLoadFields};
constexpr RecordSpec kAsymLoad{"struct PgmAsymLoad", "struct PgmAsymLoad with 6 elements",
                               kAsymLoadFields};
constexpr RecordSpec kSymGen{"struct PgmSymGen", "struct PgmSymGen with 6 elements", kSymGenFields};
constexpr RecordSpec kAsymGen{"struct PgmAsymGen", "struct PgmAsymGen with 6 elements",
                              kAsymGenFields};
constexpr RecordSpec kShunt{"struct PgmShunt", "struct PgmShunt with 7 elements", kShuntFields};
constexpr RecordSpec kTransformer{"struct PgmTransformer", "struct PgmTransformer with 21 elements",
                                  kTransformerFields};
constexpr RecordSpec kThreeWinding{"struct PgmThreeWindingTransformer",
                                   "struct PgmThreeWindingTransformer with 29 elements",
                                   kThreeWindingFields};
constexpr RecordSpec kRegulator{"struct PgmVoltageRegulator",
                                "struct PgmVoltageRegulator with 6 elements", kRegulatorFields};

// The element record of each section, by the section's position in PgmData.
constexpr const RecordSpec* kSectionRecords[] = {
    &kNode,    &kLine,  &kSource,      &kSymLoad,      &kAsymLoad,  &kSymGen,
    &kAsymGen, &kShunt, &kTransformer, &kThreeWinding, &kRegulator,
};
static_assert(std::size(kSectionRecords) == std::size(kDataFields));

constexpr std::string_view kHeaderKey = "attributes";

// Branch sections of the format that the model does not carry.
constexpr std::string_view kUnmodelledSections[] = {"link", "generic_branch", "asym_line"};

// The seen-key mask of a record is one 32-bit word.
static_assert(std::size(kThreeWindingFields) <= 32);

std::string count_text(std::size_t n) {
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

class Reader {
public:
    explicit Reader(std::string_view text) : scan_(text) {}

    void read_document(PgmInput& input) {
        read_record(reinterpret_cast<char*>(&input), kInput);
        if (scan_.peek_ws() >= 0) {
            scan_.fail_syntax("trailing characters");
        }
    }

private:
    // A JSON number where a value of `kind` is due; any other value is the wrong kind.
    [[gnu::always_inline]] Number read_number(std::string_view kind) {
        if (const int c = scan_.peek_ws(); c != '-' && !detail::is_digit(c)) {
            scan_.fail_invalid_type(kind);
        }
        return scan_.read_number();
    }

    // An integer of type T. The range check is on the value as written, so a negative text
    // never wraps into an unsigned kind; floating-point forms are the wrong kind.
    template <typename T> [[gnu::always_inline]] T read_integer(std::string_view kind) {
        const Number n = read_number(kind);
        constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
        constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        switch (n.form) {
        case Number::Form::Unsigned:
            if (n.u <= hi) {
                return static_cast<T>(n.u);
            }
            break;
        case Number::Form::Negative:
            if (n.i >= lo) {
                return static_cast<T>(n.i);
            }
            break;
        case Number::Form::Float:
            scan_.fail_here("invalid type: " + n.describe() + ", expected " + std::string(kind));
        }
        scan_.fail_here("invalid value: " + n.describe() + ", expected " + std::string(kind));
    }

    [[gnu::always_inline]] double read_f64() {
        const Number n = read_number(kF64);
        switch (n.form) {
        case Number::Form::Unsigned:
            return static_cast<double>(n.u);
        case Number::Form::Negative:
            return static_cast<double>(n.i);
        case Number::Form::Float:
            break;
        }
        return n.d;
    }

    // At the closing bracket of a list that ended after `given` elements, `expected` wanting
    // more: the fault stands past the bracket.
    [[noreturn]] void fail_invalid_length(std::size_t given, std::string_view expected) {
        scan_.advance();
        scan_.fail_here("invalid length " + count_text(given) + ", expected " +
                        std::string(expected));
    }

    void read_triple(Triple& out) {
        if (scan_.peek_ws() != '[') {
            scan_.fail_invalid_type(kTriple);
        }
        scan_.advance();
        for (std::size_t k = 0; k < 3; ++k) {
            if (!scan_.has_next(']', k == 0)) {
                fail_invalid_length(k, kTriple);
            }
            out[k] = read_f64();
        }
        scan_.seq_end();
    }

    template <typename T> static void store(char* at, T value) {
        std::memcpy(at, &value, sizeof value);
    }

    void read_field(char* record, const FieldSpec& f) {
        char* at = record + f.offset;
        switch (f.kind) {
        case Kind::U64:
            store(at, read_integer<std::uint64_t>(kU64));
            break;
        case Kind::U8:
            store(at, read_integer<std::uint8_t>(kU8));
            break;
        case Kind::I32:
            store(at, read_integer<std::int32_t>(kI32));
            break;
        case Kind::F64:
            store(at, read_f64());
            break;
        case Kind::Triple:
            read_triple(*reinterpret_cast<Triple*>(at));
            break;
        case Kind::Data:
            read_record(reinterpret_cast<char*>(&reinterpret_cast<PgmInput*>(record)->data), kData);
            break;
        case Kind::Section:
            read_section(*reinterpret_cast<PgmData*>(record), f.offset);
            break;
        }
    }

    void read_section(PgmData& data, std::uint16_t position) {
        switch (position) {
        case 0:
            read_list(data.node, position);
            break;
        case 1:
            read_list(data.line, position);
            break;
        case 2:
            read_list(data.source, position);
            break;
        case 3:
            read_list(data.sym_load, position);
            break;
        case 4:
            read_list(data.asym_load, position);
            break;
        case 5:
            read_list(data.sym_gen, position);
            break;
        case 6:
            read_list(data.asym_gen, position);
            break;
        case 7:
            read_list(data.shunt, position);
            break;
        case 8:
            read_list(data.transformer, position);
            break;
        case 9:
            read_list(data.three_winding_transformer, position);
            break;
        default:
            read_list(data.voltage_regulator, 10);
            break;
        }
    }

    template <typename T> void read_list(std::vector<T>& out, std::size_t section) {
        const RecordSpec& spec = *kSectionRecords[section];
        if (scan_.peek_ws() != '[') {
            scan_.fail_invalid_type(kSequence);
        }
        scan_.advance();
        for (bool more = scan_.has_next(']', true); more; more = scan_.has_next(']', false)) {
            if (scan_.peek_ws() == '[') {
                // An array-form record, at its opening bracket.
                if (header_differs_[section]) {
                    fail_header(section);
                }
                array_form_seen_[section] = true;
            }
            read_record(reinterpret_cast<char*>(&out.emplace_back()), spec);
        }
        scan_.advance(); // the closing bracket
    }

    // The header's list for a section whose array-form records it would misplace.
    [[noreturn]] void fail_header(std::size_t section) {
        std::string keys;
        for (const FieldSpec& f : kSectionRecords[section]->fields) {
            keys += keys.empty() ? "\"" : ", \"";
            keys += f.key;
            keys += '"';
        }
        scan_.fail_here("attributes of section `" + std::string(kDataFields[section].key) +
                        "` do not match its array form, expected [" + keys + "]");
    }

    // At the value of the `attributes` header. Only an object names sections; anything else
    // names none and is skipped.
    void read_header() {
        if (scan_.peek_ws() != '{') {
            scan_.skip_value();
            return;
        }
        scan_.advance();
        for (bool more = scan_.has_next('}', true); more; more = scan_.has_next('}', false)) {
            scan_.expect_key();
            const int section = find_key(kData, scan_.read_string_lenient(), 0);
            scan_.expect_colon();
            if (section < 0) {
                scan_.skip_value();
                continue;
            }
            const auto s = static_cast<std::size_t>(section);
            if (!read_header_entry(kSectionRecords[s]->fields)) {
                if (array_form_seen_[s]) {
                    fail_header(s); // past the entry
                }
                header_differs_[s] = true;
            }
        }
        scan_.advance(); // the closing brace
    }

    // Reads one section's entry of the header; true when it is a list of exactly the keys of
    // `fields` in declaration order. Whatever it holds is verified as JSON.
    bool read_header_entry(std::span<const FieldSpec> fields) {
        if (scan_.peek_ws() != '[') {
            scan_.skip_value();
            return false;
        }
        scan_.advance();
        bool same = true;
        std::size_t k = 0;
        for (bool more = scan_.has_next(']', true); more; more = scan_.has_next(']', false), ++k) {
            if (scan_.peek_ws() != '"') {
                scan_.skip_value();
                same = false;
                continue;
            }
            const std::string_view name = scan_.read_string_lenient();
            same = same && k < fields.size() && name == fields[k].key;
        }
        scan_.advance(); // the closing bracket
        return same && k == fields.size();
    }

    void read_record(char* record, const RecordSpec& spec) {
        const int c = scan_.peek_ws();
        if (c == '{') {
            read_object(record, spec);
        } else if (c == '[') {
            read_array(record, spec);
        } else {
            scan_.fail_invalid_type(spec.expected);
        }
    }

    void read_array(char* record, const RecordSpec& spec) {
        scan_.advance();
        std::size_t given = 0;
        for (std::size_t k = 0; k < spec.fields.size(); ++k) {
            const FieldSpec& f = spec.fields[k];
            if (scan_.has_next(']', given == 0)) {
                read_field(record, f);
                ++given;
            } else if (f.required) {
                fail_invalid_length(k, spec.array_text);
            }
            // else: the list has ended and the key keeps its default.
        }
        scan_.seq_end();
    }

    // Position of `key` among the record's keys, or -1. Keys usually come in declaration
    // order, so the one after the previous match is tried first.
    static int find_key(const RecordSpec& spec, std::string_view key, std::size_t hint) {
        const std::size_t n = spec.fields.size();
        if (hint < n && spec.fields[hint].key == key) {
            return static_cast<int>(hint);
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (spec.fields[k].key == key) {
                return static_cast<int>(k);
            }
        }
        return -1;
    }

    void read_object(char* record, const RecordSpec& spec) {
        scan_.advance();
        std::uint32_t seen = 0;
        std::size_t hint = 0;
        for (bool more = scan_.has_next('}', true); more; more = scan_.has_next('}', false)) {
            scan_.expect_key();
            bool header = false;
            std::string_view unmodelled;
            const int k = match_key(spec, hint, header, unmodelled);
            if (k < 0) {
                scan_.expect_colon();
                if (header) {
                    read_header();
                } else if (!unmodelled.empty()) {
                    read_unmodelled_section(unmodelled);
                } else {
                    scan_.skip_value();
                }
            } else if ((seen & (std::uint32_t{1} << k)) == 0) {
                scan_.expect_colon();
                seen |= std::uint32_t{1} << k;
                read_field(record, spec.fields[k]);
                hint = static_cast<std::size_t>(k) + 1;
            } else {
                // A repeated key is refused before its colon or value is looked at.
                scan_.peek_ws();
                scan_.fail_here("duplicate field `" + std::string(spec.fields[k].key) + "`");
            }
        }
        scan_.advance(); // the closing brace
        for (std::size_t k = 0; k < spec.fields.size(); ++k) {
            const FieldSpec& f = spec.fields[k];
            if (f.required && (seen & (std::uint32_t{1} << k)) == 0) {
                scan_.fail_here("missing field `" + std::string(f.key) + "`");
            }
        }
    }

    // At the opening quote of a member name: reads it and returns its key position or -1;
    // `header` tells whether an unknown name is the document's `attributes` header, and
    // `unmodelled` is set to an unknown name of `data` that is one of kUnmodelledSections.
    // Fast path: the expected key written plainly, which is the common case.
    int match_key(const RecordSpec& spec, std::size_t hint, bool& header,
                  std::string_view& unmodelled) {
        if (hint < spec.fields.size()) {
            const std::string_view want = spec.fields[hint].key;
            const std::string_view rest = scan_.rest();
            if (rest.size() >= want.size() + 2 && rest[want.size() + 1] == '"' &&
                std::memcmp(rest.data() + 1, want.data(), want.size()) == 0) {
                scan_.advance(want.size() + 2);
                return static_cast<int>(hint);
            }
        }
        const std::string_view name = scan_.read_string();
        const int k = find_key(spec, name, hint);
        header = k < 0 && &spec == &kInput && name == kHeaderKey;
        if (k < 0 && &spec == &kData) {
            for (const std::string_view section : kUnmodelledSections) {
                if (name == section) {
                    unmodelled = section; // the table's own text: `name` may be scratch
                }
            }
        }
        return k;
    }

    // At the value of an unmodelled section of `data`. The first record of a list, in object
    // or array form, is refused before its opening brace or bracket; an empty list, elements
    // that are not records, and a value that is not a list are verified and skipped.
    void read_unmodelled_section(std::string_view section) {
        if (scan_.peek_ws() != '[') {
            scan_.skip_value();
            return;
        }
        scan_.advance();
        for (bool more = scan_.has_next(']', true); more; more = scan_.has_next(']', false)) {
            if (const int c = scan_.peek_ws(); c == '{' || c == '[') {
                scan_.fail_here("section `" + std::string(section) +
                                "` holds records, but fluxweave does not model `" +
                                std::string(section) + "` elements");
            }
            scan_.skip_value();
        }
        scan_.advance(); // the closing bracket
    }

    JsonScanner scan_;
    // Per section: the header gave it a list other than its keys in declaration order; and an
    // array-form record of it has been read. Both true at once is a fault.
    std::array<bool, std::size(kDataFields)> header_differs_{};
    std::array<bool, std::size(kDataFields)> array_form_seen_{};
};

// Line and column of byte offset p: the line counts the line feeds before p; the column is the
// distance from the byte after the last of them (from the start of the text when none).
ParseFault make_fault(std::string_view text, const ScanFault& f) {
    const std::size_t p = f.offset;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < p; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return ParseFault{f.reason + " at line " + count_text(line) + " column " +
                      count_text(p - line_start)};
}

} // namespace

std::variant<PgmInput, ParseFault> parse_pgm_json(std::string_view text) {
    try {
        PgmInput input;
        Reader(text).read_document(input);
        return input;
    } catch (const ScanFault& f) {
        return make_fault(text, f);
    }
}

} // namespace fluxweave::pgm
