/*
 * Exercises parse_pgm_json, which reads a JSON text into either a PgmInput or a ParseFault whose
 * message ends in a line and column. Valid texts go through parse_ok and are compared record by
 * record through the fields() tuples against C++ literals. They cover the object and array form of
 * every record, defaults for absent keys, skipped unknown keys, deep nesting and exact number
 * conversion. Malformed texts are table-driven: each FaultCase marks the fault offset with '@',
 * and expected_message strips the marker and appends the position. One parameterized test then
 * checks the whole message for the syntax, record, position, attributes-header and
 * unmodelled-section tables.
 */
#include "fluxweave/pgm/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace fluxweave::pgm;

// Returns the parsed input. On a fault it records a non-fatal failure naming the message and
// returns a default PgmInput, so the calling test goes on and its own checks fail on the empty
// sections instead of std::get throwing.
PgmInput parse_ok(std::string_view text) {
    auto result = parse_pgm_json(text);
    if (const auto* fault = std::get_if<ParseFault>(&result)) {
        ADD_FAILURE() << "unexpected fault: " << fault->message;
        return {};
    }
    return std::get<PgmInput>(std::move(result));
}

// Returns the fault message, or the text <no fault> when parsing succeeds, so a parse that should
// have failed shows up as a mismatch against the expected message.
std::string parse_fault(std::string_view text) {
    auto result = parse_pgm_json(text);
    if (const auto* fault = std::get_if<ParseFault>(&result)) {
        return fault->message;
    }
    return "<no fault>";
}

// Test names of the case tables.
constexpr auto kCaseName = [](const auto& info) { return std::string(info.param.name); };

// ---------------------------------------------------------------------------------------------
// Valid documents, checked field by field.

// One record of every section, each field with its own value. The object form writes u_rated
// and several doubles as integers, which must arrive as the same doubles.
constexpr const char* kFullObjectForm = R"({
  "version": "1.0", "type": "input", "is_batch": false, "attributes": {},
  "data": {
    "node": [{"id": 7, "u_rated": 10500}],
    "line": [{"id": 10, "from_node": 7, "to_node": 8, "from_status": 1, "to_status": 0,
              "r1": 0.25, "x1": 0.5, "c1": 1e-6, "r0": 0.75, "x0": 1.5, "c0": 2E-6}],
    "source": [{"id": 20, "node": 7, "status": 1, "u_ref": 1.05, "sk": 1e10, "rx_ratio": 0.1,
                "z01_ratio": 3}],
    "sym_load": [{"id": 30, "node": 8, "status": 1, "type": 2, "p_specified": 1e6,
                  "q_specified": -2.5e5}],
    "asym_load": [{"id": 31, "node": 8, "status": 0, "type": 1, "p_specified": [1, 2, 3],
                   "q_specified": [-1, -2, -3.5]}],
    "sym_gen": [{"id": 32, "node": 7, "status": 1, "type": 0, "p_specified": 5e5,
                 "q_specified": 1e5}],
    "asym_gen": [{"id": 33, "node": 8, "status": 1, "type": 1, "p_specified": [4, 5, 6],
                  "q_specified": [7.0, 8.0, 9.0]}],
    "shunt": [{"id": 40, "node": 8, "status": 1, "g1": 0.01, "b1": -0.02, "g0": 0.03,
               "b0": -0.04}],
    "transformer": [{"id": 50, "from_node": 7, "to_node": 9, "from_status": 1, "to_status": 1,
                     "u1": 10500, "u2": 400, "sn": 630000, "uk": 0.04, "pk": 6300,
                     "i0": 0.002, "p0": 1100, "winding_from": 2, "winding_to": 1, "clock": 5,
                     "tap_side": 0, "tap_pos": -2, "tap_min": -5, "tap_max": 5, "tap_nom": 0,
                     "tap_size": 250}],
    "three_winding_transformer": [{"id": 60, "node_1": 7, "node_2": 8, "node_3": 9,
        "status_1": 1, "status_2": 1, "status_3": 0, "u1": 110000, "u2": 10500, "u3": 400,
        "sn_1": 1e7, "sn_2": 2e7, "sn_3": 3e7, "uk_12": 0.1, "uk_13": 0.11, "uk_23": 0.12,
        "pk_12": 1000, "pk_13": 1100, "pk_23": 1200, "i0": 0.01, "p0": 500, "clock_12": -1,
        "clock_13": 11, "tap_side": 2, "tap_pos": 3, "tap_min": -10, "tap_max": 10,
        "tap_nom": 1, "tap_size": 1375.5}],
    "voltage_regulator": [{"id": 70, "regulated_object": 32, "status": 1, "u_ref": 1.02,
                           "q_min": -1e5, "q_max": 2e5}]
  }
})";

// The same network with every record, PgmData and PgmInput in array form.
constexpr const char* kFullArrayForm = R"([[
  [[7, 10500]],
  [[10, 7, 8, 1, 0, 0.25, 0.5, 1e-6, 0.75, 1.5, 2E-6]],
  [[20, 7, 1, 1.05, 1e10, 0.1, 3]],
  [[30, 8, 1, 2, 1e6, -2.5e5]],
  [[31, 8, 0, 1, [1, 2, 3], [-1, -2, -3.5]]],
  [[32, 7, 1, 0, 5e5, 1e5]],
  [[33, 8, 1, 1, [4, 5, 6], [7.0, 8.0, 9.0]]],
  [[40, 8, 1, 0.01, -0.02, 0.03, -0.04]],
  [[50, 7, 9, 1, 1, 10500, 400, 630000, 0.04, 6300, 0.002, 1100, 2, 1, 5, 0, -2, -5, 5, 0,
    250]],
  [[60, 7, 8, 9, 1, 1, 0, 110000, 10500, 400, 1e7, 2e7, 3e7, 0.1, 0.11, 0.12, 1000, 1100,
    1200, 0.01, 500, -1, 11, 2, 3, -10, 10, 1, 1375.5]],
  [[70, 32, 1, 1.02, -1e5, 2e5]]
]])";

// Every field of a record, for comparing whole records; gtest prints both tuples on a mismatch.
auto fields(const PgmNode& r) {
    // std::tie makes a tuple of references, so EXPECT_EQ compares every field with ==. Doubles are
    // compared exactly: -0.0 equals 0.0 here, and a NaN never matches.
    return std::tie(r.id, r.u_rated);
}
auto fields(const PgmLine& r) {
    return std::tie(r.id, r.from_node, r.to_node, r.from_status, r.to_status, r.r1, r.x1, r.c1,
                    r.r0, r.x0, r.c0);
}
auto fields(const PgmSource& r) {
    return std::tie(r.id, r.node, r.status, r.u_ref, r.sk, r.rx_ratio, r.z01_ratio);
}
// sym_load, sym_gen, asym_load, asym_gen: the same keys, scalar or triple powers.
template <typename R>
    requires requires(const R& r) { r.p_specified; }
// The requires-clause picks this overload for any record type with a p_specified member. The other
// overloads take exact types, so a record type with neither its own overload nor that member fails
// to compile at the expect_section call.
auto fields(const R& r) {
    return std::tie(r.id, r.node, r.status, r.type, r.p_specified, r.q_specified);
}
auto fields(const PgmShunt& r) {
    return std::tie(r.id, r.node, r.status, r.g1, r.b1, r.g0, r.b0);
}
auto fields(const PgmTransformer& r) {
    return std::tie(r.id, r.from_node, r.to_node, r.from_status, r.to_status, r.u1, r.u2, r.sn,
                    r.uk, r.pk, r.i0, r.p0, r.winding_from, r.winding_to, r.clock, r.tap_side,
                    r.tap_pos, r.tap_min, r.tap_max, r.tap_nom, r.tap_size);
}
auto fields(const PgmThreeWindingTransformer& r) {
    return std::tie(r.id, r.node_1, r.node_2, r.node_3, r.status_1, r.status_2, r.status_3, r.u1,
                    r.u2, r.u3, r.sn_1, r.sn_2, r.sn_3, r.uk_12, r.uk_13, r.uk_23, r.pk_12, r.pk_13,
                    r.pk_23, r.i0, r.p0, r.clock_12, r.clock_13, r.tap_side, r.tap_pos, r.tap_min,
                    r.tap_max, r.tap_nom, r.tap_size);
}
auto fields(const PgmVoltageRegulator& r) {
    return std::tie(r.id, r.regulated_object, r.status, r.u_ref, r.q_min, r.q_max);
}

// Sizes are asserted first so the loop indexes both vectors in range. ASSERT_EQ returns only from
// this helper, so expect_data still compares the later sections. Records are matched by position,
// which makes file order part of the check.
template <typename R>
void expect_section(const char* key, const std::vector<R>& got, const std::vector<R>& want) {
    ASSERT_EQ(got.size(), want.size()) << "section " << key;
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(fields(got[k]), fields(want[k])) << "section " << key << ", record " << k;
    }
}

// Compares all eleven sections. Each message carries the section key, so a mismatch names the
// section it happened in.
void expect_data(const PgmData& got, const PgmData& want) {
    expect_section("node", got.node, want.node);
    expect_section("line", got.line, want.line);
    expect_section("source", got.source, want.source);
    expect_section("sym_load", got.sym_load, want.sym_load);
    expect_section("asym_load", got.asym_load, want.asym_load);
    expect_section("sym_gen", got.sym_gen, want.sym_gen);
    expect_section("asym_gen", got.asym_gen, want.asym_gen);
    expect_section("shunt", got.shunt, want.shunt);
    expect_section("transformer", got.transformer, want.transformer);
    expect_section("three_winding_transformer", got.three_winding_transformer,
                   want.three_winding_transformer);
    expect_section("voltage_regulator", got.voltage_regulator, want.voltage_regulator);
}

// The records both full-network texts hold, written as C++ literals.
PgmData full_network() {
    // Designated initializers must follow member declaration order, so reordering any record's
    // members makes this function stop compiling.
    PgmData d;
    // 10500.0 matches the integer 10500 in both texts: an integer written where a double is due
    // must arrive as the same double. The same holds for z01_ratio 3, u1 10500 and the integer
    // powers below.
    d.node = {{.id = 7, .u_rated = 10500.0}};
    d.line = {{.id = 10,
               .from_node = 7,
               .to_node = 8,
               .from_status = 1,
               .to_status = 0,
               .r1 = 0.25,
               .x1 = 0.5,
               .c1 = 1e-6,
               .r0 = 0.75,
               .x0 = 1.5,
               .c0 = 2e-6}};
    d.source = {{.id = 20,
                 .node = 7,
                 .status = 1,
                 .u_ref = 1.05,
                 .sk = 1e10,
                 .rx_ratio = 0.1,
                 .z01_ratio = 3.0}};
    d.sym_load = {
        {.id = 30, .node = 8, .status = 1, .type = 2, .p_specified = 1e6, .q_specified = -2.5e5}};
    d.asym_load = {{.id = 31,
                    .node = 8,
                    .status = 0,
                    .type = 1,
                    .p_specified = {1.0, 2.0, 3.0},
                    .q_specified = {-1.0, -2.0, -3.5}}};
    d.sym_gen = {
        {.id = 32, .node = 7, .status = 1, .type = 0, .p_specified = 5e5, .q_specified = 1e5}};
    d.asym_gen = {{.id = 33,
                   .node = 8,
                   .status = 1,
                   .type = 1,
                   .p_specified = {4.0, 5.0, 6.0},
                   .q_specified = {7.0, 8.0, 9.0}}};
    d.shunt = {
        {.id = 40, .node = 8, .status = 1, .g1 = 0.01, .b1 = -0.02, .g0 = 0.03, .b0 = -0.04}};
    // The array text lists these 21 values in this same order, so array position k fills the k-th
    // field here.
    d.transformer = {{.id = 50,
                      .from_node = 7,
                      .to_node = 9,
                      .from_status = 1,
                      .to_status = 1,
                      .u1 = 10500.0,
                      .u2 = 400.0,
                      .sn = 630000.0,
                      .uk = 0.04,
                      .pk = 6300.0,
                      .i0 = 0.002,
                      .p0 = 1100.0,
                      .winding_from = 2,
                      .winding_to = 1,
                      .clock = 5,
                      .tap_side = 0,
                      .tap_pos = -2,
                      .tap_min = -5,
                      .tap_max = 5,
                      .tap_nom = 0,
                      .tap_size = 250.0}};
    // Neighbouring fields mostly hold different values, so a value read into the field next to its
    // own shows up as a mismatch in the tuple.
    d.three_winding_transformer = {{.id = 60,
                                    .node_1 = 7,
                                    .node_2 = 8,
                                    .node_3 = 9,
                                    .status_1 = 1,
                                    .status_2 = 1,
                                    .status_3 = 0,
                                    .u1 = 110000.0,
                                    .u2 = 10500.0,
                                    .u3 = 400.0,
                                    .sn_1 = 1e7,
                                    .sn_2 = 2e7,
                                    .sn_3 = 3e7,
                                    .uk_12 = 0.1,
                                    .uk_13 = 0.11,
                                    .uk_23 = 0.12,
                                    .pk_12 = 1000.0,
                                    .pk_13 = 1100.0,
                                    .pk_23 = 1200.0,
                                    .i0 = 0.01,
                                    .p0 = 500.0,
                                    .clock_12 = -1,
                                    .clock_13 = 11,
                                    .tap_side = 2,
                                    .tap_pos = 3,
                                    .tap_min = -10,
                                    .tap_max = 10,
                                    .tap_nom = 1,
                                    .tap_size = 1375.5}};
    // regulated_object 32 is the id of the sym_gen above. The reader stores it as a plain number
    // without looking it up.
    d.voltage_regulator = {{.id = 70,
                            .regulated_object = 32,
                            .status = 1,
                            .u_ref = 1.02,
                            .q_min = -1e5,
                            .q_max = 2e5}};
    return d;
}

// The object form may list keys in any order and may write integers where doubles are due.
TEST(ReadFullNetwork, ObjectForm) {
    expect_data(parse_ok(kFullObjectForm).data, full_network());
}

// Array form at every level: the document is a list holding the data list. The data list holds one
// list per section in PgmData order, and each record is a list of its values in field order.
TEST(ReadFullNetwork, ArrayForm) {
    expect_data(parse_ok(kFullArrayForm).data, full_network());
}

TEST(ReadSections, EmptyNodeAndSourceGiveElevenEmptyLists) {
    // Only node and source are given, the two sections that must be present (see MissingData and
    // MissingSource). The nine absent sections come out empty rather than faulting.
    const auto in = parse_ok(R"({"data": {"node": [], "source": []}})");
    const auto& d = in.data;
    EXPECT_TRUE(d.node.empty() && d.line.empty() && d.source.empty() && d.sym_load.empty() &&
                d.asym_load.empty() && d.sym_gen.empty() && d.asym_gen.empty() && d.shunt.empty() &&
                d.transformer.empty() && d.three_winding_transformer.empty() &&
                d.voltage_regulator.empty());
}

TEST(ReadSections, ListsKeepFileOrderAndMixForms) {
    const auto in = parse_ok(
        R"({"data": {"node": [{"u_rated": 400.0, "id": 3}, [1, 10500.0], {"id": 2, "u_rated": 1}],
            "source": []}})");
    // Records keep file order (3, 1, 2) and are not sorted by id. One list may mix object and
    // array forms, and key order inside an object record does not matter.
    expect_section("node", in.data.node, {{3, 400.0}, {1, 10500.0}, {2, 1.0}});
}

TEST(ReadSections, DataAsShortListLeavesLaterSectionsEmpty) {
    // In array form the sections are positional: node, line, source. The list stops after three,
    // so the other eight sections are empty. The six-element source leaves its last field,
    // z01_ratio, to its default.
    const auto in = parse_ok(R"({"data": [[[1, 400]], [], [[5, 1, 1, 1.0, 1e9, 0.1]]]})");
    ASSERT_EQ(in.data.node.size(), 1u);
    ASSERT_EQ(in.data.source.size(), 1u);
    // Position 2 of the data list is the source section, so the record's second value, 1, is its
    // node.
    EXPECT_EQ(in.data.source[0].node, 1u);
    EXPECT_TRUE(in.data.sym_load.empty());
    EXPECT_TRUE(in.data.voltage_regulator.empty());
}

TEST(ReadDefaults, AbsentKeysTakeTheirDefaults) {
    const auto in = parse_ok(R"({"data": {"node": [], "source": [
            {"id": 1, "node": 2, "status": 1, "u_ref": 1.0, "sk": 1e9, "rx_ratio": 0.1},
            [1, 2, 1, 1.0, 1e9, 0.1]],
        "sym_load": [{"id": 3, "node": 2, "status": 1, "p_specified": 1, "q_specified": 2}],
        "sym_gen": [{"id": 4, "node": 2, "status": 1, "p_specified": 1, "q_specified": 2}],
        "asym_load": [{"id": 5, "node": 2, "status": 1, "p_specified": [1, 1, 1],
                       "q_specified": [0, 0, 0]}],
        "asym_gen": [{"id": 6, "node": 2, "status": 1, "p_specified": [1, 1, 1],
                      "q_specified": [0, 0, 0]}],
        "transformer": [{"id": 50, "from_node": 7, "to_node": 9, "from_status": 1,
            "to_status": 1, "u1": 1, "u2": 1, "sn": 1, "uk": 0.1, "pk": 0, "i0": 0, "p0": 0,
            "clock": 0, "tap_side": 0, "tap_pos": 0, "tap_min": 0, "tap_max": 0, "tap_nom": 0,
            "tap_size": 0}],
        "voltage_regulator": [{"id": 7, "regulated_object": 4, "status": 1, "u_ref": 1.01},
                              [8, 4, 1, 1.02], [9, 4, 1, 1.03, -5]]}})");
    const auto& d = in.data;
    // The object source lacks z01_ratio and the array source stops after six values; both get 1.0.
    ASSERT_EQ(d.source.size(), 2u);
    EXPECT_EQ(d.source[0].z01_ratio, 1.0);
    EXPECT_EQ(d.source[1].z01_ratio, 1.0);
    // type is absent from all four load and generator records and defaults to 0.
    EXPECT_EQ(d.sym_load.at(0).type, 0);
    EXPECT_EQ(d.sym_gen.at(0).type, 0);
    EXPECT_EQ(d.asym_load.at(0).type, 0);
    EXPECT_EQ(d.asym_gen.at(0).type, 0);
    // winding_from and winding_to are absent from the transformer object and default to 0; every
    // other transformer key is given.
    EXPECT_EQ(d.transformer.at(0).winding_from, 0);
    EXPECT_EQ(d.transformer.at(0).winding_to, 0);
    ASSERT_EQ(d.voltage_regulator.size(), 3u);
    // q_max is absent or cut off in all three regulators and defaults to NaN. It is checked with
    // isnan because NaN compares unequal to itself.
    for (const auto& r : d.voltage_regulator) {
        EXPECT_TRUE(std::isnan(r.q_max));
    }
    EXPECT_TRUE(std::isnan(d.voltage_regulator[0].q_min));
    EXPECT_TRUE(std::isnan(d.voltage_regulator[1].q_min));
    // The five-element array fills q_min with -5 and leaves only q_max defaulted. An array record
    // may end at any position from which all remaining fields have defaults;
    // DefaultedPositionIsCounted shows it may not end earlier.
    EXPECT_EQ(d.voltage_regulator[2].q_min, -5.0);
    EXPECT_EQ(d.voltage_regulator[1].u_ref, 1.02);
}

TEST(ReadSkipping, UnknownKeysAtEveryLevelAreDropped) {
    // Unknown keys beside data, unknown sections, unknown and case-changed keys inside records,
    // repeated unknown keys; their values hold any JSON, including numbers beyond the double
    // range and escapes that are not valid surrogate pairs.
    const auto in = parse_ok(R"({"x": 1e999, "x": [null, true, false, {"a": {"b": []}}],
        "data": {"sym_power_sensor": [{"id": 9, "measured_object": 1}], "node": [
            {"ID": -5, "id": 1, "extra": {"\uDC00": "\uD800"}, "u_rated": 10.5, "extra": "-0"}],
            "fault": {}, "source": []},
        "trailer": "\u00e9\ud83d\ude00"})");
    // Only the record's known keys are stored. "ID" differs in case from "id", so it is an unknown
    // key and its -5 never reaches id. "extra" given twice is no duplicate fault, because repeats
    // are only refused for known keys. Escape syntax is still checked inside skipped values (see
    // InvalidEscapeInSkippedValue).
    ASSERT_EQ(in.data.node.size(), 1u);
    EXPECT_EQ(in.data.node[0].id, 1u);
    EXPECT_EQ(in.data.node[0].u_rated, 10.5);
}

TEST(ReadSkipping, EscapedKeyNamesAreDecodedBeforeMatching) {
    const auto in = parse_ok(
        R"({"d\u0061ta": {"node": [{"\u0069d": 4, "u\u005frated": 2.5}], "sourc\u0065": []}})");
    // Escapes are decoded before a key is compared, so the escaped spellings of data, id, u_rated
    // and source match as those keys.
    ASSERT_EQ(in.data.node.size(), 1u);
    EXPECT_EQ(in.data.node[0].id, 4u);
    EXPECT_EQ(in.data.node[0].u_rated, 2.5);
}

TEST(ReadSkipping, HundredThousandNestedListsAreVerifiedAndDropped) {
    // At this depth the skipped values must be checked without the stack growing with nesting.
    // Both a list nesting and an object nesting are tried, one placed before data and one after
    // it.
    constexpr std::size_t depth = 100000;
    // depth opening brackets, then depth closing ones: one valid list nested 100000 deep.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const auto in =
        parse_ok(R"({"deep": )" + nested + R"(, "data": {"node": [[1, 2]], "source": []}})");
    EXPECT_EQ(in.data.node.size(), 1u);

    // Repeats {"a": depth times around a final 0, then closes with depth braces.
    const std::string objects = [] {
        std::string s;
        for (std::size_t k = 0; k < depth; ++k) {
            s += R"({"a":)";
        }
        s += "0";
        s += std::string(depth, '}');
        return s;
    }();
    // The deep object follows data, so reading must go on past the sections to the end of the
    // text, and the object is still checked.
    EXPECT_EQ(parse_ok(R"({"data": {"node": [], "source": []}, "deep": )" + objects + "}")
                  .data.node.size(),
              0u);

    // Unclosed: the whole depth is still scanned, without recursion, to the end of the text.
    const std::string open = R"({"deep": )" + std::string(depth, '[');
    // The text is a single line, so the expected column equals the byte length: the fault stands
    // at the end of the text, after all 100000 brackets.
    EXPECT_EQ(parse_fault(open),
              "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
}

// Numbers: integers into doubles, correct rounding, underflow, the integer kinds' bounds.
struct NumberCase {
    // name is the gtest case name, text is the JSON number placed as u_rated, and expected is the
    // exact double it must give.
    const char* name;
    const char* text;
    double expected;
};

// Prints only the name, so gtest shows the case name instead of dumping the struct's bytes.
void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadDouble : public testing::TestWithParam<NumberCase> {};

TEST_P(ReadDouble, IsTheCorrectlyRoundedValue) {
    const auto& c = GetParam();
    // The number becomes the u_rated of a single node, so it is read where a double is due.
    // EXPECT_EQ alone cannot tell -0.0 from 0.0, hence the signbit check.
    const auto in = parse_ok(std::string(R"({"data": {"node": [{"id": 1, "u_rated": )") + c.text +
                             "}], \"source\": []}}");
    ASSERT_EQ(in.data.node.size(), 1u);
    const double got = in.data.node[0].u_rated;
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
}

// Integer texts beyond the 64-bit range still read as doubles, and decimal texts must give the
// correctly rounded double. 2.4703282292062328e-324 lies just above half the smallest subnormal,
// so it rounds up to 5e-324. 1.7976931348623158e308 lies below the midpoint past the largest
// finite, so it rounds down. Texts below half the smallest subnormal become zero and keep their
// sign. A zero mantissa gives 0.0 even with an exponent too long for any integer.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ReadDouble,
    testing::Values(
        NumberCase{"Integer", "10500", 10500.0}, NumberCase{"NegativeInteger", "-42", -42.0},
        NumberCase{"MinusZero", "-0", -0.0}, NumberCase{"Zero", "0", 0.0},
        NumberCase{"LargestU64", "18446744073709551615", 18446744073709551615.0},
        NumberCase{"BeyondU64", "36893488147419103232", 36893488147419103232.0},
        NumberCase{"SmallestI64", "-9223372036854775808", -9223372036854775808.0},
        NumberCase{"Fraction", "0.1", 0.1}, NumberCase{"UpperExponent", "1E+2", 100.0},
        NumberCase{"NegativeExponent", "25e-1", 2.5},
        // Halfway case between two doubles: ties to even (2^53 + 1 -> 2^53).
        NumberCase{"TieToEven", "9007199254740993", 9007199254740992.0},
        NumberCase{"SmallestNormal", "2.2250738585072014e-308", 2.2250738585072014e-308},
        NumberCase{"Subnormal", "5e-324", 5e-324},
        NumberCase{"LargestFinite", "1.7976931348623157e308", 1.7976931348623157e308},
        NumberCase{"RoundsUpToSmallestSubnormal", "2.4703282292062328e-324", 5e-324},
        NumberCase{"RoundsDownToLargestFinite", "1.7976931348623158e308", 1.7976931348623157e308},
        NumberCase{"UnderflowToZero", "1e-400", 0.0},
        NumberCase{"NegativeUnderflowToZero", "-1e-400", -0.0},
        NumberCase{"LongUnderflow", "0.000000000000000000000000000000000000001e-300", 0.0},
        NumberCase{"ZeroWithHugeExponent", "0e99999999999999999999", 0.0}),
    kCaseName);

// Each integer kind's extreme is accepted: the u64 maximum as node id, the u8 maximum 255 as
// from_status, and the i32 minimum and maximum as clock and tap_pos. Those two sit at positions 15
// and 17 of the 21-element transformer array. One step past these bounds is refused (IdBeyondU64,
// StatusTooLarge, ClockAboveI32, ClockBelowI32).
TEST(ReadIntegers, KindBoundsAreAccepted) {
    const auto in = parse_ok(R"({"data": {"node": [[18446744073709551615, 1]], "source": [],
        "transformer": [[0, 1, 2, 255, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, -2147483648, 0,
                         2147483647, 0, 0, 0, 1]]}})");
    EXPECT_EQ(in.data.node.at(0).id, std::numeric_limits<std::uint64_t>::max());
    const auto& t = in.data.transformer.at(0);
    EXPECT_EQ(t.from_status, 255);
    EXPECT_EQ(t.clock, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(t.tap_pos, std::numeric_limits<std::int32_t>::max());
}

TEST(ReadValues, ValuesAreStoredWithoutSenseChecks) {
    // Duplicate ids, unknown nodes, a status of 7 and a negative voltage are the conversion's
    // business, not the reader's.
    const auto in = parse_ok(R"({"data": {"node": [[1, -400], [1, 400]], "source": [
        [2, 99, 7, 1.0, 1e9, 0.1]]}})");
    // Both records with id 1 are kept, in file order.
    EXPECT_EQ(in.data.node.size(), 2u);
    EXPECT_EQ(in.data.node[0].u_rated, -400.0);
    EXPECT_EQ(in.data.source.at(0).status, 7);
}

TEST(ReadWhitespace, AllFourWhitespaceCharactersAreAccepted) {
    // Space, tab, carriage return and line feed are accepted before the document, between every
    // pair of tokens and after the document. The form feed, vertical tab and no-break space rows
    // of syntax_cases show that nothing else is.
    const auto in = parse_ok(" \t\r\n{\r\n\t\"data\" \t:\n{ \"node\"\r:[ [ 1 ,\t2 ] ] ,"
                             "\"source\" : [ ] } } \r\n\t ");
    EXPECT_EQ(in.data.node.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Malformed documents, checked against the whole message. In the text, '@' marks the byte
// offset where the fault stands; the expected line and column are computed from it here (line
// = 1 + line feeds before it, column = distance from the byte after the last of them). The
// Positions rows carry no marker and state their whole message, position included, by hand:
// they check the line and column arithmetic itself.

struct FaultCase {
    // The gtest parameter name: it must be unique within its table and hold only letters, digits
    // and underscores.
    const char* name;
    std::string text;   // with one '@' at the fault's offset, or none
    std::string reason; // with no '@' in the text: the whole message
};

std::string expected_message(const FaultCase& c, std::string& text_out) {
    text_out = c.text;
    const std::size_t p = c.text.find('@');
    if (p == std::string::npos) {
        return c.reason;
    }
    // Removing the marker makes offset p index the byte that followed it, and text_out is exactly
    // what the parser sees. Bytes before p keep their offsets, so the count below may read
    // text_out.
    text_out.erase(p, 1);
    std::size_t line = 1;
    std::size_t line_start = 0;
    // Only a line feed starts a new line. A carriage return counts as an ordinary column byte,
    // matching the Positions rows.
    for (std::size_t k = 0; k < p; ++k) {
        if (text_out[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    // The column is the byte distance from the line start, so each byte of a multi-byte character
    // counts.
    return c.reason + " at line " + std::to_string(line) + " column " +
           std::to_string(p - line_start);
}

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// One test body serves all five fault tables.
class ReadFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ReadFault, GivesReasonAndPosition) {
    std::string text;
    const std::string expected = expected_message(GetParam(), text);
    // The text is printed on failure because the case name alone does not show the bytes that were
    // parsed.
    EXPECT_EQ(parse_fault(text), expected) << "text: " << text;
}

// A data object with empty node and source lists, `extra` placed after them.
std::string data_with(const std::string& extra) {
    // extra follows the source list directly, so a non-empty extra must begin with a comma. Some
    // rows pass a bad key or a dangling comma here to probe the data object's own syntax.
    return R"({"data": {"node": [], "source": [])" + extra + "}}";
}

// A node list holding `nodes`.
std::string nodes(const std::string& nodes) {
    // The argument is pasted between the node list's brackets, so it may hold several records or a
    // value that is no record at all.
    return R"({"data": {"node": [)" + nodes + R"(], "source": []}})";
}

// Every line key except id, from_node and r1. With id added, the record lacks both from_node and
// r1, and the fault must name from_node, the earlier one in declaration order.
const std::string kLineRest = R"("to_node": 2, "from_status": 1, "to_status": 1, "x1": 1,
    "c1": 0, "r0": 0, "x0": 0, "c0": 0)";

// The first 14 transformer values, id through winding_to, so whatever is appended lands at
// position 15, clock. Appending a single 0 gives the 15-element record of ShortTransformer.
const std::string kTrafoArray = "50, 7, 9, 1, 1, 1, 1, 1, 0.1, 0, 0, 0, 0, 0, ";

std::vector<FaultCase> syntax_cases() {
    // Syntax faults stand just past the byte the reader stopped on: after a wrong letter, after a
    // value where a comma was due, and at the end of the text for every EOF message. Skipped
    // values under unknown keys fault with the same messages as records. After the last position
    // of a record or triple in array form, anything but ']' is trailing characters, even a comma
    // at the end of the text. A comma directly followed by ']' is a trailing comma.
    return {
        {"EmptyText", "@", "EOF while parsing a value"},
        {"BlankText", " \n\t @", "EOF while parsing a value"},
        {"ByteOrderMark", "\xEF@\xBB\xBF{}", "expected value"},
        {"EofAfterColon", R"({"data":@)", "EOF while parsing a value"},
        {"EofAfterCommaInObject", R"({"data":{"node":[],@)", "EOF while parsing a value"},
        {"EofAfterCommaInList", R"({"data":{"node":[[1,2],@)", "EOF while parsing a value"},
        {"EofInsideList", R"({"data":{"node":[  @)", "EOF while parsing a list"},
        {"EofInsideObject", R"({"data":{"node":[] @)", "EOF while parsing an object"},
        {"EofBeforeColon", R"({"data" @)", "EOF while parsing an object"},
        {"EofInsideString", R"({"data":{"nod@)", "EOF while parsing a string"},
        {"EofInsideEscape", R"({"data":{"no\u00@)", "EOF while parsing a string"},
        {"EofInsideWord", R"({"data":nu@)", "EOF while parsing a value"},
        {"ExpectedColon", R"({"data" 5@})", "expected `:`"},
        {"ExpectedCommaOrBracket", nodes(R"([1,2] [@3,4])"), "expected `,` or `]`"},
        {"ExpectedCommaOrBrace", R"({"data":{"node":[] "@source":[]}})", "expected `,` or `}`"},
        {"ExpectedIdent", R"({"data":nux@l})", "expected ident"},
        {"ExpectedIdentInSkippedValue", R"({"x":[true, fals3@]})", "expected ident"},
        {"ExpectedValuePlus", R"({"data":+@1})", "expected value"},
        {"ExpectedValueSingleQuote", R"({"x": '@a'})", "expected value"},
        {"ExpectedValueForRecordElement", nodes(",@"), "expected value"},
        {"KeyMustBeAString", R"({1@:2})", "key must be a string"},
        {"KeyMustBeAStringAfterComma", data_with(", n@ull: 1"), "key must be a string"},
        {"KeyMustBeAStringInSkippedValue", R"({"x": {"a": 1, 2@: 3}})", "key must be a string"},
        {"TrailingCommaInRecordObject", data_with(",\n  }@"), "trailing comma"},
        {"TrailingCommaInSectionList", nodes("[1, 2], ]@"), "trailing comma"},
        {"TrailingCommaInArrayRecord", nodes("[1, 2,]@"), "trailing comma"},
        {"TrailingCommaInSkippedList", R"({"x": [1, 2 , ]@})", "trailing comma"},
        {"TrailingCommaInSkippedObject", R"({"x": {"a": 1,}@})", "trailing comma"},
        {"TrailingCharactersAfterDocument", data_with("") + "\n x@", "trailing characters"},
        {"TrailingElementOfArrayRecord", nodes("[1, 2, 3@]"), "trailing characters"},
        {"TrailingCommaThenEndOfText", R"({"data":{"node":[[1,2,@)", "trailing characters"},
        {"ElementWithoutCommaAfterLastKey", nodes("[1, 2 3@]"), "trailing characters"},
        {"ListWithoutCommaAfterLastKey", nodes("[1, 2 [@3]]"), "trailing characters"},
        {"WordWithoutCommaAfterLastKey", nodes("[1, 2 x@]"), "trailing characters"},
        {"DataWithoutCommaAfterLastKey",
         R"({"data": [[], [], [], [], [], [], [], [], [], [], [] [@]]})", "trailing characters"},
        {"InputListWithoutCommaAfterData", R"([{"node": [], "source": []} 5@])",
         "trailing characters"},
        {"TripleWithoutCommaAfterThirdNumber",
         data_with(R"(, "asym_gen": [[1, 2, 1, 0, [1, 2, 3 4@], [1, 2, 3]]])"),
         "trailing characters"},
        {"TripleCommaThenEndOfText",
         R"({"data": {"node": [], "source": [], "asym_gen": [[1, 2, 1, 0, [1, 2, 3, @)",
         "trailing characters"},
        {"TrailingCommaInTriple",
         data_with(R"(, "asym_gen": [[1, 2, 1, 0, [1, 2, 3,]@, [1, 2, 3]]])"), "trailing comma"},
        {"TrailingCommaAfterDefaultedKey",
         R"({"data": {"node": [], "source": [[1, 2, 1, 1.0, 1e9, 0.1, ]@]}})", "trailing comma"},
        {"EofInsideTriple",
         R"({"data": {"node": [], "source": [], "asym_gen": [[1, 2, 1, 0, [1, 2 @)",
         "EOF while parsing a list"},
        {"EofAfterLastKey", R"({"data":{"node":[[1,2 @)", "EOF while parsing a list"},
        {"EofAfterOpeningBrace", "{ @", "EOF while parsing an object"},
        {"EofInsideSkippedObjectBeforeColon", R"({"x": {"a" @)", "EOF while parsing an object"},
        {"EofInsideSkippedObjectAfterColon", R"({"x": {"a": @)", "EOF while parsing a value"},
        {"EofAfterCommaInSkippedObject", R"({"x": {"a": 1, @)", "EOF while parsing a value"},
        {"EofInsideSkippedList", R"({"x": [1 @)", "EOF while parsing a list"},
        {"EofInsideSkippedString", R"({"x": ["a\"@)", "EOF while parsing a string"},
        {"DuplicateKeyThenEndOfText", R"({"data":{"node":[{"id":1,"id" @)", "duplicate field `id`"},
        {"DuplicateKeyWithoutColon", R"({"data":{"node":[{"id":1,"id" @5}]}})",
         "duplicate field `id`"},
        {"UnknownKeyWithoutColon", R"({"x" 1@})", "expected `:`"},
        {"ColonMissingInSkippedObject", R"({"x": {"a" 1@}})", "expected `:`"},
        {"MissingCommaInSkippedList", R"({"x": [1 2@]})", "expected `,` or `]`"},
        {"MissingCommaInSkippedObject", R"({"x": {"a": 1 "@b": 2}})", "expected `,` or `}`"},
        {"FormFeedIsNoWhitespace", "\f@{}", "expected value"},
        {"VerticalTabIsNoWhitespace", "{\v@}", "key must be a string"},
        {"NoBreakSpaceIsNoWhitespace", "\xC2@\xA0{}", "expected value"},
        {"TrailingBracketAfterDocument", data_with("") + " ]@", "trailing characters"},
        {"SecondDocument", data_with("") + "\n\n{@}", "trailing characters"},
        {"MinusAtEndInSkippedValue", R"({"x": -@)", "EOF while parsing a value"},
        {"PointAtEndInSkippedValue", R"({"x": 1.@)", "EOF while parsing a value"},
        {"ExponentSignAtEnd", R"({"data":{"node":[[1, 2e-@)", "EOF while parsing a value"},
        {"ExponentAtEndInSkippedValue", R"({"x": 1E@)", "EOF while parsing a value"},
        {"MinusThenLetterInSkippedValue", R"({"x": -I@nfinity})", "invalid number"},
        {"NotANumberWord", R"({"x": N@aN})", "expected value"},
        {"LowerCaseNanWord", R"({"x": na@n})", "expected ident"},
        {"PointFirst", nodes("[1, .@5]"), "expected value"},
        {"LeadingZeroNegative", nodes("[1, -01@]"), "invalid number"},
        {"HugeExponentOutOfRange", nodes("[1, 1e99999999999999999999@]"), "number out of range"},
        {"HugeExponentInSkippedValue", R"({"x": 1e99999999999999999999 x@})",
         "expected `,` or `}`"},
        {"LeadingSurrogateThenClosingQuote", R"({"\uD800"@: 1})", "unexpected end of hex escape"},
        {"TwoLeadingSurrogates", R"({"\uD800\uDBFF@": 1})", "lone leading surrogate in hex escape"},
        {"EofInsideSecondHexEscape", R"({"\uD800\uDC@)", "EOF while parsing a string"},
        {"InvalidHexDigitInSecondEscape", R"({"\uD800\uDCx@0": 1})", "invalid escape"},
        {"EscapedLineFeedIsInvalid", "{\"a\\\n@\": 1}", "invalid escape"},
        {"LeadingZero", nodes("[01@, 2]"), "invalid number"},
        {"MinusWithoutDigits", nodes("[-a@, 2]"), "invalid number"},
        {"MinusAtEnd", R"({"data":{"node":[[-@)", "EOF while parsing a value"},
        {"PointWithoutDigits", nodes("[1, 2.e@5]"), "invalid number"},
        {"PointAtEnd", R"({"data":{"node":[[1, 2.@)", "EOF while parsing a value"},
        {"ExponentWithoutDigits", nodes("[1, 2e+]@"), "invalid number"},
        {"LeadingZeroInSkippedValue", R"({"x": -00@})", "invalid number"},
        {"NumberOutOfRange", nodes("[1, 1.5e309@]"), "number out of range"},
        {"JustAboveLargestFinite", nodes("[1, 1.7976931348623159e308@]"), "number out of range"},
        {"NegativeNumberOutOfRange", nodes("[1, -1e400@]"), "number out of range"},
        {"LongIntegerOutOfRange", nodes("[1, 1" + std::string(400, '0') + "@]"),
         "number out of range"},
        {"OutOfRangeWhereIntegerDue", nodes("[1e400@, 2]"), "number out of range"},
        {"OutOfRangeWhereRecordDue", nodes("-1e400@"), "number out of range"},
        {"InvalidEscape", R"({"da\x@ta": 1})", "invalid escape"},
        {"InvalidHexDigit", R"({"data\u12G@4": 1})", "invalid escape"},
        {"InvalidEscapeInSkippedValue", R"({"x": "\a@"})", "invalid escape"},
        {"ControlCharacterInKey", "{\"da\t@ta\": 1}",
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {"ControlCharacterInSkippedValue", "{\"x\": \"a\n@b\"}",
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {"LoneTrailingSurrogateInKey", R"({"\uDC00@": 1})", "lone leading surrogate in hex escape"},
        {"LeadingSurrogateThenNonSurrogate", R"({"\uD800\u0041@": 1})",
         "lone leading surrogate in hex escape"},
        {"LeadingSurrogateThenText", R"({"\uD800x@": 1})", "unexpected end of hex escape"},
        {"LeadingSurrogateThenOtherEscape", R"({"\uD800\n@": 1})", "unexpected end of hex escape"},
        {"EofAfterLeadingSurrogate", R"({"\uD800@)", "EOF while parsing a string"},
        {"EofAfterLeadingSurrogateBackslash", R"({"\uD800\@)", "EOF while parsing a string"},
        {"LoneSurrogateInStringValue", nodes(R"("\uDC01@")"),
         "lone leading surrogate in hex escape"},
    };
}

// Record faults stand in one of four places. A scalar of the wrong type faults just after itself,
// and a list or object of the wrong type faults before its opening bracket. A wrong length faults
// after the closing bracket, and a missing key faults just past the record's closing brace.
// Missing keys are reported in declaration order, and only when no value fault came first. A known
// key given twice faults right after its second occurrence and the whitespace behind it, before
// its value is read, while repeated unknown keys pass.
std::vector<FaultCase> record_cases() {
    // Integer texts stay integers while they fit u64, or i64 when negative; out of range for a
    // narrower kind they give invalid value, as 256 for u8 or -7 for u64. A fraction, an exponent,
    // -0, or an integer beyond those ranges is a floating point and gives invalid type wherever an
    // integer is due. Floats are shown as the shortest text of their double, with .0 added when
    // integral: 1e2 as 100.0, 1e21 as 1e+21, and 0.1000000000000000055511151231257827 as 0.1.
    return {
        {"MissingData", "{}@", "missing field `data`"},
        {"MissingSource", R"({"data": {"node": []}@})", "missing field `source`"},
        {"MissingNodeBeforeSource", R"({"data": {"line": []}@})", "missing field `node`"},
        {"KeysAreCaseSensitive", nodes(R"({"ID": 1, "u_rated": 1}@)"), "missing field `id`"},
        {"FirstMissingKeyInDeclarationOrder",
         R"({"data": {"node": [], "source": [], "line": [{"id": 1, )" + kLineRest + "}@]}}",
         "missing field `from_node`"},
        {"ValueFaultWinsOverMissingKey", nodes(R"({"u_rated": null@})"),
         "invalid type: null, expected f64"},
        {"DuplicateKey", nodes(R"({"id": 1, "id" @: 1, "u_rated": 1})"), "duplicate field `id`"},
        {"DuplicateKeyWrittenWithEscape", nodes(R"({"id": 1, "\u0069d"@: 2, "u_rated": 1})"),
         "duplicate field `id`"},
        {"SurrogatePairDecoded", nodes(R"("\uD83D\uDE00 \u00e9\t"@)"),
         "invalid type: string \"\xF0\x9F\x98\x80 \xC3\xA9\\t\", expected struct PgmNode"},
        {"ShortestFloatText", nodes("[0.30000000000000004@, 1]"),
         "invalid type: floating point `0.30000000000000004`, expected u64"},
        {"LongDigitsRoundToShortText", nodes("[0.1000000000000000055511151231257827@, 1]"),
         "invalid type: floating point `0.1`, expected u64"},
        {"LargeFloatText", nodes("[1e21@, 1]"),
         "invalid type: floating point `1e+21`, expected u64"},
        {"DuplicateData", R"({"data": {"node": [], "source": []}, "data"@: 5})",
         "duplicate field `data`"},
        {"DuplicateSection", data_with(R"(, "node"  @:null)"), "duplicate field `node`"},
        {"DefaultedPositionIsCounted", data_with(R"(, "sym_load": [[1, 2, 3]@])"),
         "invalid length 4, expected struct PgmSymLoad with 6 elements"},
        {"ShortNode", nodes("[1]@"), "invalid length 1, expected struct PgmNode with 2 elements"},
        {"ShortSource", R"({"data": {"node": [], "source": [[1, 2, 1, 1.0, 1e9]@]}})",
         "invalid length 5, expected struct PgmSource with 7 elements"},
        {"ShortRegulator", data_with(R"(, "voltage_regulator": [[1, 2, 1]@])"),
         "invalid length 3, expected struct PgmVoltageRegulator with 6 elements"},
        {"ShortTransformer", data_with(R"(, "transformer": [[)" + kTrafoArray + "0]@])"),
         "invalid length 15, expected struct PgmTransformer with 21 elements"},
        {"ShortData", R"({"data": [[], []]@})",
         "invalid length 2, expected struct PgmData with 11 elements"},
        {"EmptyDataList", R"({"data": []@})",
         "invalid length 0, expected struct PgmData with 11 elements"},
        {"EmptyInputList", "[]@", "invalid length 0, expected struct PgmInput with 1 element"},
        {"LongInputList", R"([{"node": [], "source": []}, 1@])", "trailing characters"},
        {"ShortTriple", data_with(R"(, "asym_load": [[1, 2, 1, 0, [1, 2]@, [1, 2, 3]]])"),
         "invalid length 2, expected an array of length 3"},
        {"LongTriple", data_with(R"(, "asym_gen": [[1, 2, 1, 0, [1, 2, 3, 4@], [1, 2, 3]]])"),
         "trailing characters"},
        {"TripleNotAList", data_with(R"(, "asym_gen": [[1, 2, 1, 0, 1.5@, [1, 2, 3]]])"),
         "invalid type: floating point `1.5`, expected an array of length 3"},
        {"TripleElementNotANumber", data_with(R"(, "asym_gen": [[1, 2, 1, 0, [1, "2"@, 3]]])"),
         "invalid type: string \"2\", expected f64"},
        {"NullSection", R"({"data": {"node": null@}})", "invalid type: null, expected a sequence"},
        {"ObjectSection", R"({"data": {"node": @{}}})", "invalid type: map, expected a sequence"},
        {"NullRecord", nodes("null@"), "invalid type: null, expected struct PgmNode"},
        {"IntegerRecord", nodes("5@"), "invalid type: integer `5`, expected struct PgmNode"},
        {"FloatRecord", nodes("-1.5e3@"),
         "invalid type: floating point `-1500.0`, expected struct PgmNode"},
        {"BooleanRecord", nodes("true@"), "invalid type: boolean `true`, expected struct PgmNode"},
        {"StringDocument", R"( "a\"b\n\u0001"@ )",
         R"(invalid type: string "a\"b\n\u0001", expected struct PgmInput)"},
        {"BooleanData", R"({"data": false@})",
         "invalid type: boolean `false`, expected struct PgmData"},
        {"StatusTooLarge", data_with(R"(, "shunt": [[1, 2, 256@, 0, 0, 0, 0]])"),
         "invalid value: integer `256`, expected u8"},
        {"StatusNegative", data_with(R"(, "shunt": [[1, 2, -1@, 0, 0, 0, 0]])"),
         "invalid value: integer `-1`, expected u8"},
        {"StatusFraction", data_with(R"(, "shunt": [[1, 2, 1.5@, 0, 0, 0, 0]])"),
         "invalid type: floating point `1.5`, expected u8"},
        {"StatusIntegralFloat", data_with(R"(, "shunt": [[1, 2, 1.0@, 0, 0, 0, 0]])"),
         "invalid type: floating point `1.0`, expected u8"},
        {"StatusExponent", data_with(R"(, "shunt": [[1, 2, 1e2@, 0, 0, 0, 0]])"),
         "invalid type: floating point `100.0`, expected u8"},
        {"IdMinusZero", nodes("[-0@, 1]"), "invalid type: floating point `-0.0`, expected u64"},
        {"IdNegative", nodes("[-7@, 1]"), "invalid value: integer `-7`, expected u64"},
        {"IdBeyondU64", nodes("[18446744073709551616@, 1]"),
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {"IdBelowI64", nodes("[-9223372036854775809@, 1]"),
         "invalid type: floating point `-9223372036854775808.0`, expected u64"},
        {"IdSmallestI64", nodes("[-9223372036854775808@, 1]"),
         "invalid value: integer `-9223372036854775808`, expected u64"},
        {"IdString", nodes(R"(["7"@, 1])"), "invalid type: string \"7\", expected u64"},
        {"IdList", nodes("[@[7], 1]"), "invalid type: sequence, expected u64"},
        {"IdObject", nodes(R"({"id": @{}})"), "invalid type: map, expected u64"},
        {"ClockAboveI32",
         data_with(R"(, "transformer": [[)" + kTrafoArray + "2147483648@, 0, 0, 0, 0, 0, 1]])"),
         "invalid value: integer `2147483648`, expected i32"},
        {"ClockBelowI32",
         data_with(R"(, "transformer": [[)" + kTrafoArray + "-2147483649@, 0, 0, 0, 0, 0, 1]])"),
         "invalid value: integer `-2147483649`, expected i32"},
        {"ClockFraction",
         data_with(R"(, "transformer": [[)" + kTrafoArray + "0.5@, 0, 0, 0, 0, 0, 1]])"),
         "invalid type: floating point `0.5`, expected i32"},
        {"DoubleGivenNull", data_with(R"(, "voltage_regulator": [[1, 2, 1, 1.0, null@]])"),
         "invalid type: null, expected f64"},
        {"DoubleGivenString", nodes(R"([1, "1.0"@])"),
         "invalid type: string \"1.0\", expected f64"},
        {"TripleGivenNull", data_with(R"(, "asym_load": [[1, 2, 1, 0, null@, [1, 2, 3]]])"),
         "invalid type: null, expected an array of length 3"},
        {"TripleGivenObject", data_with(R"(, "asym_load": [[1, 2, 1, 0, @{}, [1, 2, 3]]])"),
         "invalid type: map, expected an array of length 3"},
        {"EmptyTriple", data_with(R"(, "asym_load": [[1, 2, 1, 0, [ ]@, [1, 2, 3]]])"),
         "invalid length 0, expected an array of length 3"},
        {"RegulatorWithSevenElements",
         data_with(R"(, "voltage_regulator": [[1, 2, 1, 1.0, 0, 0, 9@]])"), "trailing characters"},
        {"SourceWithEightElements",
         R"({"data": {"node": [], "source": [[1, 2, 1, 1.0, 1e9, 0.1, 1, 2@]]}})",
         "trailing characters"},
        {"MissingKeyAfterAbsentDefault",
         data_with(R"(, "sym_gen": [{"id": 1, "node": 2, "status": 1, "q_specified": 0}@])"),
         "missing field `p_specified`"},
        {"MissingKeysOfTransformerFirstRequired",
         data_with(R"(, "transformer": [{"tap_size": 1, "id": 1}@])"), "missing field `from_node`"},
        {"DuplicateKeyWinsOverWrongValue", nodes(R"({"id": 1, "id"@: null})"),
         "duplicate field `id`"},
        {"DuplicateKeyWinsOverMalformedValue", nodes(R"({"id": 1, "id"@: 01})"),
         "duplicate field `id`"},
        {"RepeatedUnknownKeyThenDuplicate",
         nodes(R"({"x": 1, "x": 2, "id": 1, "x": 3, "id" @: 1})"), "duplicate field `id`"},
        {"StatusBoolean", data_with(R"(, "shunt": [[1, 2, true@, 0, 0, 0, 0]])"),
         "invalid type: boolean `true`, expected u8"},
        {"StatusLargeNegative",
         data_with(R"(, "shunt": [[1, 2, -9223372036854775808@, 0, 0, 0, 0]])"),
         "invalid value: integer `-9223372036854775808`, expected u8"},
        {"IdUnderflowIsFloat", nodes("[1e-400@, 1]"),
         "invalid type: floating point `0.0`, expected u64"},
        {"IdBeyondU64WithFraction", nodes("[18446744073709551615.0@, 1]"),
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {"ClockMinusZero",
         data_with(R"(, "transformer": [[)" + kTrafoArray + "-0@, 0, 0, 0, 0, 0, 1]])"),
         "invalid type: floating point `-0.0`, expected i32"},
        {"ClockBelowI64",
         data_with(R"(, "transformer": [[)" + kTrafoArray +
                   "-9223372036854775809@, 0, 0, 0, 0, 0, 1]])"),
         "invalid type: floating point `-9223372036854775808.0`, expected i32"},
        {"ClockLargeNegative",
         data_with(R"(, "transformer": [[)" + kTrafoArray +
                   "-9223372036854775808@, 0, 0, 0, 0, 0, 1]])"),
         "invalid value: integer `-9223372036854775808`, expected i32"},
        {"WindingAboveU8", data_with(R"(, "transformer": [{"winding_to": 300@}])"),
         "invalid value: integer `300`, expected u8"},
        {"DoubleGivenObject", nodes(R"({"id": 1, "u_rated": @{}})"),
         "invalid type: map, expected f64"},
        {"DoubleGivenList", nodes(R"({"id": 1, "u_rated": @[1]})"),
         "invalid type: sequence, expected f64"},
        {"DoubleGivenBoolean", nodes(R"({"id": 1, "u_rated": false@})"),
         "invalid type: boolean `false`, expected f64"},
        {"RecordGivenNegativeInteger", nodes("-3@"),
         "invalid type: integer `-3`, expected struct PgmNode"},
        {"RecordGivenMinusZero", nodes("-0@"),
         "invalid type: floating point `-0.0`, expected struct PgmNode"},
        {"SectionGivenString", R"({"data": {"node": "[]"@}})",
         "invalid type: string \"[]\", expected a sequence"},
        {"SectionGivenNumber", R"({"data": {"node": 0@}})",
         "invalid type: integer `0`, expected a sequence"},
        {"DataListSectionGivenNull", R"({"data": [[], null@, []]})",
         "invalid type: null, expected a sequence"},
        {"DocumentGivenNull", "null@ ", "invalid type: null, expected struct PgmInput"},
        {"DocumentListGivenShortData", R"([[[], []]@])",
         "invalid length 2, expected struct PgmData with 11 elements"},
        {"DataObjectInDocumentList", R"([{"node": []}@])", "missing field `source`"},
    };
}

// Positions stated outright: the start of the text, faults on later lines, column 0 before a
// line's first byte, carriage returns, bytes of a multi-byte character, a duplicate key separated
// from its colon by a line feed. The texts hold no '@'.
std::vector<FaultCase> position_cases() {
    // Each row states its full message by hand. Columns count bytes from the start of the line, so
    // a two-byte character adds two and a carriage return adds one. Only a line feed starts a new
    // line, and a fault right after one stands at column 0. In CarriageReturnIsNoLineEnd the x is
    // byte 11 of the single line, so the fault stands at column 12.
    return {
        {"EmptyText", "", "EOF while parsing a value at line 1 column 0"},
        {"EmptyObject", "{}", "missing field `data` at line 1 column 2"},
        {"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"ScalarOnThirdLine", "{\"data\": {\n  \"node\": [\n    {\"id\": 1, \"u_rated\": true}]}}",
         "invalid type: boolean `true`, expected f64 at line 3 column 29"},
        {"ListAtStartOfLine", "{\"data\": {\"node\":\n{}}}",
         "invalid type: map, expected a sequence at line 2 column 0"},
        {"SyntaxAtStartOfLine", "{\"data\": {\"node\": [\n}", "expected value at line 2 column 1"},
        {"CarriageReturnIsNoLineEnd", "{\r\r\"data\": x}", "expected value at line 1 column 12"},
        {"CarriageReturnLineFeedIsOneLineEnd", "{\r\n\"data\": x}",
         "expected value at line 2 column 9"},
        {"ColumnCountsBytes", "{\"\xC3\xA9\": 1, x}", "key must be a string at line 1 column 11"},
        {"TrailingCommaOnLaterLine", "{\"data\": {\"node\": [],\n\n   }}",
         "trailing comma at line 3 column 4"},
        {"EndOfTextInStringAcrossLines", "{\"data\":\n \"abc",
         "EOF while parsing a string at line 2 column 5"},
        {"MissingKeyAfterBlankLines", "{\"data\": {\"node\": []\n\n\n}}",
         "missing field `source` at line 4 column 1"},
        {"DuplicateKeyBeforeColonOnNextLine", "{\"data\": {\"node\": [], \"node\"\n  : []}}",
         "duplicate field `node` at line 2 column 2"},
        {"EndOfTextAfterLineFeed", "{\"data\": {\n",
         "EOF while parsing an object at line 2 column 0"},
        {"OutOfRangeOnSecondLine", "{\"data\": {\"node\": [[1,\n 2e999, 3]]}}",
         "number out of range at line 2 column 6"},
    };
}

// The `attributes` header: array-form records are read in declaration order, so a header that
// gives a section holding array-form records any other list is refused, naming the section,
// wherever the header stands; every other header reads as if it were absent.

// One sym_load in array form (p 1e6, q 2e5) among object-form nodes and sources.
std::string sym_load_doc(const std::string& before_data, const std::string& after_data = "") {
    // A non-empty before_data must end with a comma and space, and a non-empty after_data must
    // begin with a comma. The second sym_load is the only array-form record among sections named
    // in headers, so it is the record a sym_load header entry is checked against.
    return "{" + before_data + R"("data": {"node": [{"id": 1, "u_rated": 10}], "source": [],
        "sym_load": [{"id": 2, "node": 1, "status": 1, "p_specified": 5, "q_specified": 6},
                     [3, 1, 1, 0, 1e6, 2e5]]})" +
           after_data + "}";
}

// The list a header must give for sym_load: its keys in the order its array form is read.
const std::string kSymLoadKeys =
    R"(["id", "node", "status", "type", "p_specified", "q_specified"])";
// The same keys with the two powers swapped. Length and names agree, so the order alone must be
// refused.
const std::string kSwapped = R"(["id", "node", "status", "type", "q_specified", "p_specified"])";

// A named document that must parse, with no '@' marker.
struct HeaderCase {
    const char* name;
    std::string text;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadHeaderAccepted : public testing::TestWithParam<HeaderCase> {};

// The document without a header is the reference, and its second sym_load must have read 1e6 as
// p_specified. An accepted header that swapped the powers would therefore show up as a mismatch.
TEST_P(ReadHeaderAccepted, ReadsAsWithoutHeader) {
    const PgmInput plain = parse_ok(sym_load_doc(""));
    ASSERT_EQ(plain.data.sym_load.size(), 2u);
    ASSERT_EQ(plain.data.sym_load[1].p_specified, 1e6);
    const PgmInput with_header = parse_ok(GetParam().text);
    expect_data(with_header.data, plain.data);
}

// Covers headers that never meet an array-form record under a differing entry. They are empty or
// matching, possibly with escaped names or placed after data. Others differ only for object-form
// or unread sections, are not an object, or are nested one level down.
INSTANTIATE_TEST_SUITE_P(
    Header, ReadHeaderAccepted,
    testing::Values(
        HeaderCase{"Empty", sym_load_doc(R"("attributes": {}, )")},
        HeaderCase{"Matching", sym_load_doc(R"("attributes": {"sym_load": )" + kSymLoadKeys +
                                            R"(, "node": ["id", "u_rated"]}, )")},
        HeaderCase{"MatchingAfterData",
                   sym_load_doc("", R"(, "attributes": {"sym_load": )" + kSymLoadKeys + "}")},
        HeaderCase{"MatchingWithEscapedNames",
                   sym_load_doc(R"("attributes": {"sym_lo\u0061d": ["\u0069d", "node", "status",
                       "type", "p_specified", "q_specified"]}, )")},
        // Nodes and sources are all objects here: their entries are not looked at.
        HeaderCase{"DifferingForObjectFormSections",
                   sym_load_doc(R"("attributes": {"node": ["u_rated", "id"], "source": 5,
                       "sym_load": )" +
                                kSymLoadKeys + "}, ")},
        HeaderCase{"DifferingForUnreadSection",
                   sym_load_doc(R"("attributes": {"link": ["x"], "sym_gen": []}, )")},
        HeaderCase{"NotAnObject", sym_load_doc(R"("attributes": [["sym_load", "q_specified"]], )")},
        HeaderCase{"NestedHeaderIsNotTheHeader",
                   sym_load_doc(R"("meta": {"attributes": {"sym_load": []}}, )")},
        HeaderCase{"SurrogateEscapesAreNotFaults",
                   sym_load_doc(R"("attributes": {"node": ["\uDC00", "\uD800x"], "sym_load": )" +
                                kSymLoadKeys + "}, ")}),
    kCaseName);

std::vector<FaultCase> header_cases() {
    // The expected list names the keys in array-form order; the same message serves every sym_load
    // row, whatever the header gave.
    const std::string reason =
        "attributes of section `sym_load` do not match its array form, expected [\"id\", "
        "\"node\", \"status\", \"type\", \"p_specified\", \"q_specified\"]";
    // A header before data faults at the section's first array-form record; a header after data
    // faults once its entry for that section has been read. Any entry that is not exactly the
    // expected list counts as differing: a shorter or longer list, a string, or a non-string
    // element.
    return {
        // Header first: the fault stands at the first array-form record of the section.
        {"SwappedBeforeData",
         R"({"attributes": {"sym_load": )" + kSwapped + R"(}, "data": {"node": [], "source": [],
            "sym_load": [{"id": 2, "node": 1, "status": 1, "p_specified": 5, "q_specified": 6},
                         @[3, 1, 1, 0, 1e6, 2e5]]}})",
         reason},
        // Header last: the fault stands past the section's entry.
        {"SwappedAfterData",
         R"({"data": {"node": [], "source": [], "sym_load": [[3, 1, 1, 0, 1e6, 2e5]]},
            "attributes": {"sym_load": )" +
             kSwapped + R"(@, "node": []}})",
         reason},
        {"ShorterList",
         R"({"attributes": {"sym_load": ["id", "node", "status", "type", "p_specified"]},
            "data": {"node": [], "source": [], "sym_load": [@[3, 1, 1, 0, 1e6, 2e5]]}})",
         reason},
        {"LongerList",
         R"({"attributes": {"sym_load": ["id", "node", "status", "type", "p_specified",
            "q_specified", "q_specified"]},
            "data": {"node": [], "source": [], "sym_load": [@[3, 1, 1, 0, 1e6, 2e5]]}})",
         reason},
        {"NotAList",
         R"({"attributes": {"sym_load": "all"},
            "data": {"node": [], "source": [], "sym_load": [@[3, 1, 1, 0, 1e6, 2e5]]}})",
         reason},
        {"NonStringElement",
         R"({"attributes": {"sym_load": ["id", "node", "status", "type", "p_specified", 6]},
            "data": {"node": [], "source": [], "sym_load": [@[3, 1, 1, 0, 1e6, 2e5]]}})",
         reason},
        // A matching entry does not undo a differing one given for the same section.
        {"RepeatedEntryOneDiffers",
         R"({"attributes": {"sym_load": )" + kSwapped + R"(, "sym_load": )" + kSymLoadKeys +
             R"(}, "data": {"node": [], "source": [], "sym_load": [@[3, 1, 1, 0, 1e6, 2e5]]}})",
         reason},
        // The shortened array form of a source still needs the full list in the header.
        {"SourceWithoutDefaultedKey",
         R"({"attributes": {"source": ["id", "node", "status", "u_ref", "sk", "rx_ratio"]},
            "data": {"node": [], "source": [@[1, 2, 1, 1.0, 1e9, 0.1]]}})",
         "attributes of section `source` do not match its array form, expected [\"id\", "
         "\"node\", \"status\", \"u_ref\", \"sk\", \"rx_ratio\", \"z01_ratio\"]"},
        {"DataInArrayForm",
         R"({"attributes": {"node": ["u_rated", "id"]}, "data": [[@[1, 10]], [], []]})",
         "attributes of section `node` do not match its array form, expected [\"id\", "
         "\"u_rated\"]"},
        // The header's own syntax is still verified.
        {"HeaderSyntax", R"({"attributes": {"node": [1 2@]}, "data": [[], [], []]})",
         "expected `,` or `]`"},
    };
}

// Branch sections that the model does not carry: a record in one, in object or array form, is
// refused at the record, naming the section; an empty list or a value that is not a list is
// skipped like any unknown section.
std::string unmodelled(const std::string& section) {
    // The expected message for a record met in an unmodelled section, naming the section twice.
    return "section `" + section + "` holds records, but fluxweave does not model `" + section +
           "` elements";
}

std::vector<FaultCase> unmodelled_cases() {
    // The fault stands at the first element that is an object or a list, even an empty one, after
    // any scalars before it. That record is not read, so its own faults never surface. The fault
    // comes before the wrong-typed source that follows, and only a syntax fault earlier in the
    // list wins over it.
    return {
        {"LinkObjectForm", data_with(R"(, "link": [@{"id": 9, "from_node": 1, "to_node": 2,
            "from_status": 1, "to_status": 1}])"),
         unmodelled("link")},
        {"LinkArrayForm", data_with(R"(, "link": [@[9, 1, 2, 1, 1]])"), unmodelled("link")},
        {"GenericBranchObjectForm", data_with(R"(, "generic_branch": [@{"id": 9}])"),
         unmodelled("generic_branch")},
        {"GenericBranchArrayForm", data_with(R"(, "generic_branch": [@[9, 1, 2]])"),
         unmodelled("generic_branch")},
        {"AsymLineObjectForm", data_with(R"(, "asym_line": [@{"id": 9}])"),
         unmodelled("asym_line")},
        {"AsymLineArrayForm", data_with(R"(, "asym_line": [@[9, 1, 2]])"), unmodelled("asym_line")},
        {"EmptyRecords", data_with(R"(, "link": [@{}, []])"), unmodelled("link")},
        {"FirstRecordAfterOtherElements", data_with(R"(, "link": [1, "x", null,
            @[]])"),
         unmodelled("link")},
        {"EscapedSectionName", data_with(R"(, "link": [ @{}])"), unmodelled("link")},
        // Met before the missing `source` and before the records that follow.
        {"BeforeLaterSections", R"({"data": {"node": [], "link": [@{"id": 9}], "source": 5}})",
         unmodelled("link")},
        // Its records are not read: a malformed one is still refused as a record.
        {"MalformedRecord", data_with(R"(, "asym_line": [@{"id": 1e999}])"),
         unmodelled("asym_line")},
        // A syntax fault before the first record wins.
        {"SyntaxBeforeTheRecord", data_with(R"(, "link": [1 2@, {}])"), "expected `,` or `]`"},
    };
}

// Reuses HeaderCase as a named document that must parse.
class ReadUnmodelledAccepted : public testing::TestWithParam<HeaderCase> {};

// The same document without any of those sections is the reference, so the extra keys must leave
// the data unchanged.
TEST_P(ReadUnmodelledAccepted, ReadsAsWithoutTheSection) {
    const PgmInput plain = parse_ok(sym_load_doc(""));
    ASSERT_EQ(plain.data.sym_load.size(), 2u);
    const PgmInput with_section = parse_ok(GetParam().text);
    expect_data(with_section.data, plain.data);
}

// sym_load_doc's data object with `extra` placed before its first section.
std::string sym_load_data_with(const std::string& extra) {
    // extra goes right after the data object's opening brace, so it must end with a comma to be
    // followed by node.
    std::string text = sym_load_doc("");
    const std::string data = R"("data": {)";
    return text.insert(text.find(data) + data.size(), extra);
}

// A `link` key of a node record is an unknown key of that record, not a section.
std::string link_inside_a_node() {
    // Replaces the only node object of sym_load_doc with one carrying a link key between id and
    // u_rated.
    std::string text = sym_load_doc("");
    const std::string node = R"({"id": 1, "u_rated": 10})";
    return text.replace(text.find(node), node.size(),
                        R"({"id": 1, "link": [{"id": 9}], "u_rated": 10})");
}

// Unmodelled sections are skipped when empty, when not a list, or when holding only scalars. They
// are also skipped when the key differs in case, when they are named only in the header, when they
// stand beside data, or when they sit inside a record.
INSTANTIATE_TEST_SUITE_P(
    UnmodelledSections, ReadUnmodelledAccepted,
    testing::Values(
        HeaderCase{"EmptyLists",
                   sym_load_data_with(R"("link": [], "generic_branch": [ ], "asym_line": [
                       ], )")},
        HeaderCase{"NotLists", sym_load_data_with(R"("link": {"id": [{}]}, "generic_branch": null,
                       "asym_line": 5, "link": "x", )")},
        HeaderCase{"ListOfValuesThatAreNotRecords",
                   sym_load_data_with(R"("link": [1, "x", null, true], )")},
        HeaderCase{"NameInAnotherCase", sym_load_data_with(R"("Link": [{"id": 9}], )")},
        HeaderCase{"NamedInTheAttributesHeader",
                   sym_load_doc(R"("attributes": {"link": ["id", "from_node", "to_node"],
                       "asym_line": []}, )")},
        HeaderCase{"BesideData", sym_load_doc(R"("link": [{"id": 9}], )")},
        HeaderCase{"InsideARecord", link_inside_a_node()}),
    kCaseName);

// All five tables feed the same test body. kCaseName names each case, and the suite prefixes keep
// apart names like EmptyText that two tables both use.
INSTANTIATE_TEST_SUITE_P(Syntax, ReadFault, testing::ValuesIn(syntax_cases()), kCaseName);
INSTANTIATE_TEST_SUITE_P(Records, ReadFault, testing::ValuesIn(record_cases()), kCaseName);
INSTANTIATE_TEST_SUITE_P(Positions, ReadFault, testing::ValuesIn(position_cases()), kCaseName);
INSTANTIATE_TEST_SUITE_P(Header, ReadFault, testing::ValuesIn(header_cases()), kCaseName);
INSTANTIATE_TEST_SUITE_P(UnmodelledSections, ReadFault, testing::ValuesIn(unmodelled_cases()),
                         kCaseName);

} // namespace
