/*
 * Tests how PgmInput records become the numbered buses, per-unit lines and transformers of
 * BusesAndBranches, and the per-unit shunt admittances from pgm_shunts_1ph, and how convert_pgm
 * refuses bad input with a single message. Each test builds its input with with_nodes plus section
 * vectors, then reads the result through convert, which unwraps a successful result, or through
 * conversion_fault, which gives the first fault's text or "" on success. All checks share one bus
 * numbering: node buses ranked by unsigned id, then one star bus per three-winding record, then
 * one slack bus per in-service source. The fault tests pin the order in which the checks run. The
 * unit tests give worked per-unit numbers, and the random ExactArithmetic tests rebuild each value
 * from its formula and demand equality to the bit.
 */
#include "fluxweave/pgm/convert.hpp"

#include <gtest/gtest.h>
#include <math.h> // sincos (glibc)

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fluxweave/network/winding.hpp"
#include "records_builders.hpp"

namespace {

using namespace fluxweave::pgm;
using namespace fluxweave::pgm::records_test;

// Unwraps the buses-and-branches conversion at a 1 MVA base and 50 Hz unless a test passes other
// values. Tests call it on input they expect to convert. Their per-unit expectations assume these
// defaults: a 10 kV node has Z_b = 10e3^2 / 1e6 = 100 ohm, and a 400 V node has 0.16 ohm.
BusesAndBranches convert(const PgmInput& input, double s_base = 1e6, double freq = 50.0) {
    return value_of(pgm_to_buses_and_branches(input, s_base, freq));
}

// The message of the first conversion fault as a load meets it (convert_pgm: the statuses, the
// shunts, then everything else), or "" when the records convert.
std::string conversion_fault(const PgmInput& input) {
    // The whole-load conversion returns a variant. get_if yields null unless that variant holds a
    // ConvertFault, so a successful conversion falls through to the empty string and a test needs
    // only one string comparison.
    auto out = convert_pgm(input, 1e6, 50.0);
    if (const auto* fault = std::get_if<ConvertFault>(&out)) {
        return fault->message;
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Node ordering

TEST(NodeIdToIdx, RanksIdsInUnsignedOrderNotFileOrder) {
    // 2^63 sets the top bit, so a signed comparison would rank it below 0. Expecting rank 4, above
    // 30 and below the largest value, shows that ids are compared as unsigned 64-bit numbers.
    const std::uint64_t big = std::uint64_t{1} << 63;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The ids are listed out of order and include both 0 and the largest uint64. Each must map to
    // its position in ascending order, not to its position in the vector.
    const auto idx =
        node_id_to_idx(std::vector<PgmNode>{{30, 1}, {max, 1}, {10, 1}, {big, 1}, {20, 1}, {0, 1}});
    EXPECT_EQ(idx.size(), 6u);
    EXPECT_EQ(idx.at(0), 0u);
    EXPECT_EQ(idx.at(10), 1u);
    EXPECT_EQ(idx.at(20), 2u);
    EXPECT_EQ(idx.at(30), 3u);
    EXPECT_EQ(idx.at(big), 4u);
    EXPECT_EQ(idx.at(max), 5u);
}

TEST(NodeBuses, OneBusPerNodeByAscendingIdWithRatedVoltageAndFlatStart) {
    // The nodes are given as 30, 10, 20, so bus 0 is node 10 (10 kV), bus 1 is node 20 and bus 2
    // is node 30 (400 V). That is why rated runs 10e3, 20e3, 400.
    const auto out = convert(with_nodes({{30, 400.0}, {10, 10e3}, {20, 20e3}}));
    ASSERT_EQ(out.buses.size(), 3u);
    const double rated[3] = {10e3, 20e3, 400.0};
    for (std::size_t i = 0; i < 3; ++i) {
        const Bus& b = out.buses[i];
        EXPECT_EQ(b.index, i);
        EXPECT_EQ(b.u_rated, rated[i]);
        // Every node bus starts flat at 1.0 per unit and 0 rad, with no specified injection, open
        // reactive limits at both ends and type PQ. Regulators and sources are what change this in
        // later tests.
        EXPECT_EQ(b.voltage_mag, 1.0);
        EXPECT_EQ(b.voltage_ang, 0.0);
        EXPECT_EQ(b.p_spec, 0.0);
        EXPECT_EQ(b.q_spec, 0.0);
        EXPECT_EQ(b.q_min, -kInf);
        EXPECT_EQ(b.q_max, kInf);
        EXPECT_EQ(b.bus_type, BusType::PQ);
        EXPECT_TRUE(b.zip_terms.empty());
    }
    EXPECT_TRUE(out.lines.empty());
    EXPECT_TRUE(out.transformers.empty());
}

TEST(NodeBuses, EmptyInputGivesFourEmptyLists) {
    // A default PgmInput has every section empty, the node section included.
    const PgmInput input;
    const auto out = convert(input);
    EXPECT_TRUE(out.buses.empty());
    EXPECT_TRUE(out.lines.empty());
    EXPECT_TRUE(out.transformers.empty());
    // The shunt conversion takes only the input and the power base, with no frequency. With no
    // records it returns an empty list, not a fault.
    EXPECT_TRUE(value_of(pgm_shunts_1ph(input, 1e6)).empty());
}

TEST(NodeBuses, RepeatedNodeIdIsAFault) {
    // Ids 5, 7, 5: the third record repeats the first id with another rating.
    PgmInput input = with_nodes({{5, 1e3}, {7, 1e3}, {5, 2e3}});
    // The map alone keeps the last rank of the repeated id ...
    EXPECT_EQ(node_id_to_idx(input.data.node).at(5), 1u);
    // ... but there cannot be one bus per node.
    EXPECT_EQ(conversion_fault(input), "node id 5 is given to more than one `node` record");
    // Of several repeated ids, the smallest is named.
    input.data.node.insert(input.data.node.begin(), {{9, 1e3}, {9, 1e3}, {2, 1e3}, {2, 1e3}});
    // The inserted pair of 9s comes first in file order, yet 2 is named. Position in the file does
    // not decide which repeat is reported.
    EXPECT_EQ(conversion_fault(input), "node id 2 is given to more than one `node` record");
}

TEST(NodeBuses, ShuntsAreConvertedFirstSoAMissingShuntNodeIsMetBeforeARepeatedId) {
    // Node 5 is repeated, which on its own would be refused as a repeated id.
    PgmInput input = with_nodes({{5, 1e3}, {5, 2e3}});
    input.data.shunt = {{.id = 1, .node = 6, .status = 1, .g1 = 1.0}};
    // The shunt's fault wins over the repeat of node 5. In the load's order, shunt nodes are
    // looked up before the node list is checked for repeated ids.
    EXPECT_EQ(conversion_fault(input),
              "`shunt` record 1 names node 6 as `node`, but no node has id 6");
}

// Input that breaks the conversion's limits is refused with a message naming the section, the
// record's id and the node id (or the repeated id). Nodes 5 and 7 exist; the records name 9.
struct BadNodeCase {
    // Used as the gtest parameter name by the lambda at the end of the instantiation, so each
    // case's name must be a distinct identifier.
    std::string name;
    // Appends the faulty records to data that already holds nodes 5 and 7, and in the second test
    // a repeated 5 as well.
    std::function<void(PgmData&)> add;
    // The exact text conversion_fault must return when no node is repeated.
    std::string message;
    bool before_repeated_ids; // met before a repeated node id is (shunts only)
};

// Carries no state. Each case's add lambda does all of the setup.
class BadNodeReferences : public testing::TestWithParam<BadNodeCase> {};

TEST_P(BadNodeReferences, AreRefusedNamingSectionRecordAndNode) {
    // Only nodes 5 and 7 exist, so the ids 8 and 9 that the cases use name no node.
    PgmInput input = with_nodes({{5, 1e3}, {7, 1e3}});
    GetParam().add(input.data);
    EXPECT_EQ(conversion_fault(input), GetParam().message);
}

TEST_P(BadNodeReferences, RepeatedIdsAreReportedFirstExceptAfterShunts) {
    // Node 5 is now repeated. For every case whose flag is false, the repeated-id message must
    // come out instead of the case's own message. This includes the RepeatedNodeId case, whose
    // extra 7 makes both 5 and 7 repeat while 5, the smaller, is named.
    PgmInput input = with_nodes({{5, 1e3}, {7, 1e3}, {5, 2e3}});
    GetParam().add(input.data);
    EXPECT_EQ(conversion_fault(input), GetParam().before_repeated_ids
                                           ? GetParam().message
                                           : "node id 5 is given to more than one `node` record");
}

// Builds line record 3 between two node ids with the given side statuses. The impedances keep
// their defaults, which is enough for tests that only look nodes up.
PgmLine line(std::uint64_t from, std::uint64_t to, std::uint8_t from_status,
             std::uint8_t to_status) {
    return {.id = 3,
            .from_node = from,
            .to_node = to,
            .from_status = from_status,
            .to_status = to_status};
}

// Sets only the id and the three node ids. The statuses do not change which nodes are looked up,
// as ThreeWinding.EveryNodeIsNeededWhateverTheStatuses shows further down.
PgmThreeWindingTransformer three_winding_on(std::uint64_t n1, std::uint64_t n2, std::uint64_t n3) {
    return {.id = 3, .node_1 = n1, .node_2 = n2, .node_3 = n3};
}

// Line nodes are checked from_node before to_node, so a line on 8 and 9 names 8. A line side with
// status 0 is never looked up: with statuses 1 and 0, the open to_node 8 raises nothing and the
// closed from_node 9 is reported. Transformers are checked in node order whatever their statuses;
// sources and shunts are checked on their single node.
INSTANTIATE_TEST_SUITE_P(
    Refused, BadNodeReferences,
    testing::Values(
        BadNodeCase{"LineFromNode", [](PgmData& d) { d.line = {line(9, 5, 1, 1)}; },
                    "`line` record 3 names node 9 as `from_node`, but no node has id 9", false},
        BadNodeCase{"LineToNode", [](PgmData& d) { d.line = {line(5, 9, 1, 1)}; },
                    "`line` record 3 names node 9 as `to_node`, but no node has id 9", false},
        BadNodeCase{"LineBothNodesNamesFromFirst", [](PgmData& d) { d.line = {line(8, 9, 1, 1)}; },
                    "`line` record 3 names node 8 as `from_node`, but no node has id 8", false},
        BadNodeCase{"LineFromSideOnly", [](PgmData& d) { d.line = {line(9, 8, 1, 0)}; },
                    "`line` record 3 names node 9 as `from_node`, but no node has id 9", false},
        BadNodeCase{"LineToSideOnly", [](PgmData& d) { d.line = {line(8, 9, 0, 1)}; },
                    "`line` record 3 names node 9 as `to_node`, but no node has id 9", false},
        BadNodeCase{"TwoWindingFromNode",
                    [](PgmData& d) { d.transformer = {{.id = 4, .from_node = 9, .to_node = 5}}; },
                    "`transformer` record 4 names node 9 as `from_node`, but no node has id 9",
                    false},
        BadNodeCase{"TwoWindingToNode",
                    [](PgmData& d) { d.transformer = {{.id = 4, .from_node = 5, .to_node = 9}}; },
                    "`transformer` record 4 names node 9 as `to_node`, but no node has id 9",
                    false},
        BadNodeCase{"ThreeWindingNode1",
                    [](PgmData& d) { d.three_winding_transformer = {three_winding_on(9, 5, 7)}; },
                    "`three_winding_transformer` record 3 names node 9 as `node_1`, but no node "
                    "has id 9",
                    false},
        BadNodeCase{"ThreeWindingNode2",
                    [](PgmData& d) { d.three_winding_transformer = {three_winding_on(5, 9, 7)}; },
                    "`three_winding_transformer` record 3 names node 9 as `node_2`, but no node "
                    "has id 9",
                    false},
        BadNodeCase{"ThreeWindingNode3",
                    [](PgmData& d) { d.three_winding_transformer = {three_winding_on(5, 7, 9)}; },
                    "`three_winding_transformer` record 3 names node 9 as `node_3`, but no node "
                    "has id 9",
                    false},
        BadNodeCase{"Source", [](PgmData& d) { d.source = {{.id = 6, .node = 9, .status = 1}}; },
                    "`source` record 6 names node 9 as `node`, but no node has id 9", false},
        BadNodeCase{"Shunt", [](PgmData& d) { d.shunt = {{.id = 6, .node = 9, .status = 1}}; },
                    "`shunt` record 6 names node 9 as `node`, but no node has id 9", true},
        BadNodeCase{"RegulatedGenerator",
                    [](PgmData& d) {
                        // The generator alone raises nothing, since a generator on an absent node
                        // is skipped (see Injections.RecordsOnMissingNodesAreIgnored). The
                        // regulator is what looks the generator's node up, so the fault is the
                        // regulator's and names the generator and its node 9.
                        d.sym_gen = {{.id = 3, .node = 9, .status = 1}};
                        d.voltage_regulator = {{.id = 4, .regulated_object = 3, .status = 1}};
                    },
                    "`voltage_regulator` record 4 regulates `sym_gen` record 3 on node 9, but no "
                    "node has id 9",
                    false},
        BadNodeCase{"RepeatedNodeId", [](PgmData& d) { d.node.push_back({7, 2e3}); },
                    "node id 7 is given to more than one `node` record", false}),
    [](const testing::TestParamInfo<BadNodeCase>& info) { return info.param.name; });

// Each step meets its faults before the next step runs: regulators, lines, two-winding and
// three-winding transformers, sources. Removing the section at fault reveals the next one.
TEST(BadNodeReferences, AreMetInTheOrderOfTheSteps) {
    // Only nodes 5 and 7 exist. Each section gets a record on its own absent node, 91 to 95, so
    // the id in the message tells which step raised it.
    PgmInput input = with_nodes({{5, 1e3}, {7, 1e3}});
    PgmData& d = input.data;
    d.source = {{.id = 1, .node = 91, .status = 1}};
    d.three_winding_transformer = {three_winding_on(5, 92, 7)};
    d.transformer = {{.id = 2, .from_node = 93, .to_node = 5}};
    // The first line is sound and the second fails on its to_node 94. Lines are checked record by
    // record in file order, and the sound one raises nothing.
    d.line = {line(5, 7, 1, 1), line(5, 94, 1, 1)};
    d.sym_gen = {{.id = 3, .node = 95, .status = 1}};
    // Regulator 4 controls generator 3 on node 95. The regulator step runs before every other step
    // named here, so its fault comes out although every section has a fault.
    d.voltage_regulator = {{.id = 4, .regulated_object = 3, .status = 1}};
    EXPECT_EQ(conversion_fault(input),
              "`voltage_regulator` record 4 regulates `sym_gen` record 3 on node 95, but no node "
              "has id 95");
    // Generator 3 on node 95 stays in the input, yet no later message names it. Without an acting
    // regulator, a generator's absent node is not a fault.
    d.voltage_regulator.clear();
    EXPECT_EQ(conversion_fault(input),
              "`line` record 3 names node 94 as `to_node`, but no node has id 94");
    // pop_back removes only the bad line; the sound first line stays and converts.
    d.line.pop_back();
    EXPECT_EQ(conversion_fault(input),
              "`transformer` record 2 names node 93 as `from_node`, but no node has id 93");
    d.transformer.clear();
    EXPECT_EQ(conversion_fault(input), "`three_winding_transformer` record 3 names node 92 as "
                                       "`node_2`, but no node has id 92");
    d.three_winding_transformer.clear();
    EXPECT_EQ(conversion_fault(input),
              "`source` record 1 names node 91 as `node`, but no node has id 91");
    d.source.clear();
    // Once every faulty section is gone, what remains converts, generator 3 on the absent node 95
    // included.
    EXPECT_EQ(conversion_fault(input), "");
}

// ---------------------------------------------------------------------------------------------
// Statuses

// Each status field of each section, set to a value other than 0 or 1, is refused naming the
// section, the record's id, the field and the value, by the load's conversion and by either
// partial conversion alone; the same record with 0 or 1 in that field converts. Nodes 5 and 7
// exist, so every record is otherwise sound.
struct StatusCase {
    std::string name;
    // The out-of-range value written into the field. The cases use 2, 3, 5, 7, 9, 128 and 255, and
    // the expected messages show each as a decimal number rather than as a character.
    std::uint8_t bad;
    std::function<void(PgmData&, std::uint8_t)> add; // one record, the field under test = value
    // The exact fault text, naming section, record id, field and value.
    std::string message;
};

class StatusValues : public testing::TestWithParam<StatusCase> {};

// The same bad status must be reported by all three entry points. So even pgm_shunts_1ph refuses a
// bad line or transformer status, and the bus conversion refuses a bad shunt status.
TEST_P(StatusValues, OtherThanZeroOrOneIsRefusedNamingSectionRecordFieldAndValue) {
    const StatusCase& c = GetParam();
    PgmInput input = with_nodes({{5, 1e3}, {7, 1e3}});
    c.add(input.data, c.bad);
    EXPECT_EQ(conversion_fault(input), c.message);
    // The shunt conversion alone, at the same 1 MVA base.
    const auto shunts = pgm_shunts_1ph(input, 1e6);
    ASSERT_TRUE(std::holds_alternative<ConvertFault>(shunts));
    EXPECT_EQ(std::get<ConvertFault>(shunts).message, c.message);
    const auto out = pgm_to_buses_and_branches(input, 1e6, 50.0);
    ASSERT_TRUE(std::holds_alternative<ConvertFault>(out));
    EXPECT_EQ(std::get<ConvertFault>(out).message, c.message);
}

// Both legal values must convert with no fault. Status 0 turns a record off, and status 1 makes it
// act, so each record below is built to convert either way.
TEST_P(StatusValues, ZeroAndOneAreAccepted) {
    for (const std::uint8_t value : {0, 1}) {
        PgmInput input = with_nodes({{5, 1e3}, {7, 1e3}});
        GetParam().add(input.data, value);
        // int{value} makes gtest print the status as a number, not as a uint8_t character.
        EXPECT_EQ(conversion_fault(input), "") << "status " << int{value};
    }
}

// Two-winding record 41 between nodes 5 and 7, with equal 1 kV windings, sn 1 MVA and uk 0.1.
// Whatever legal statuses it gets, it converts, so only the statuses are under test.
PgmTransformer two_winding_status(std::uint8_t from_status, std::uint8_t to_status) {
    return {.id = 41,
            .from_node = 5,
            .to_node = 7,
            .from_status = from_status,
            .to_status = to_status,
            .u1 = 1e3,
            .u2 = 1e3,
            .sn = 1e6,
            .uk = 0.1};
}

// Starts from record 3 on nodes 5, 7, 5 and renames it 42. Winding 3 shares node 5 with winding 1,
// which ZeroAndOneAreAccepted shows is allowed.
PgmThreeWindingTransformer three_winding_status(std::uint8_t s1, std::uint8_t s2, std::uint8_t s3) {
    PgmThreeWindingTransformer t = three_winding_on(5, 7, 5);
    t.id = 42;
    t.status_1 = s1;
    t.status_2 = s2;
    t.status_3 = s3;
    return t;
}

// Covers each status field of each section, the line's two sides, the two-winding transformer's
// two and the three-winding transformer's three included. The bad value differs per case so that a
// message quoting the wrong field's value would not match.
INSTANTIATE_TEST_SUITE_P(
    EverySectionAndField, StatusValues,
    testing::Values(
        StatusCase{
            "LineFromStatus", 2,
            [](PgmData& d, std::uint8_t v) {
                d.line = {
                    {.id = 31, .from_node = 5, .to_node = 7, .from_status = v, .to_status = 1}};
            },
            "`line` record 31 has `from_status` 2, but a status must be 0 or 1"},
        StatusCase{
            "LineToStatus", 255,
            [](PgmData& d, std::uint8_t v) {
                d.line = {
                    {.id = 31, .from_node = 5, .to_node = 7, .from_status = 1, .to_status = v}};
            },
            "`line` record 31 has `to_status` 255, but a status must be 0 or 1"},
        StatusCase{"Source", 3,
                   [](PgmData& d, std::uint8_t v) {
                       // u_ref and sk are set so that with status 1 the source becomes a slack bus
                       // with a finite impedance and the record converts.
                       d.source = {{.id = 32, .node = 5, .status = v, .u_ref = 1.0, .sk = 1e9}};
                   },
                   "`source` record 32 has `status` 3, but a status must be 0 or 1"},
        StatusCase{
            "SymLoad", 2,
            [](PgmData& d, std::uint8_t v) { d.sym_load = {{.id = 33, .node = 5, .status = v}}; },
            "`sym_load` record 33 has `status` 2, but a status must be 0 or 1"},
        StatusCase{
            "AsymLoad", 7,
            [](PgmData& d, std::uint8_t v) { d.asym_load = {{.id = 34, .node = 5, .status = v}}; },
            "`asym_load` record 34 has `status` 7, but a status must be 0 or 1"},
        StatusCase{
            "SymGen", 2,
            [](PgmData& d, std::uint8_t v) { d.sym_gen = {{.id = 35, .node = 5, .status = v}}; },
            "`sym_gen` record 35 has `status` 2, but a status must be 0 or 1"},
        StatusCase{
            "AsymGen", 128,
            [](PgmData& d, std::uint8_t v) { d.asym_gen = {{.id = 36, .node = 5, .status = v}}; },
            "`asym_gen` record 36 has `status` 128, but a status must be 0 or 1"},
        StatusCase{"Shunt", 2,
                   [](PgmData& d, std::uint8_t v) {
                       // A non-zero b1 gives the shunt an admittance to convert when its status is
                       // 1.
                       d.shunt = {{.id = 37, .node = 5, .status = v, .b1 = 1e-3}};
                   },
                   "`shunt` record 37 has `status` 2, but a status must be 0 or 1"},
        StatusCase{"TransformerFromStatus", 9,
                   [](PgmData& d, std::uint8_t v) { d.transformer = {two_winding_status(v, 1)}; },
                   "`transformer` record 41 has `from_status` 9, but a status must be 0 or 1"},
        StatusCase{"TransformerToStatus", 2,
                   [](PgmData& d, std::uint8_t v) { d.transformer = {two_winding_status(1, v)}; },
                   "`transformer` record 41 has `to_status` 2, but a status must be 0 or 1"},
        StatusCase{"ThreeWindingStatus1", 2,
                   [](PgmData& d, std::uint8_t v) {
                       d.three_winding_transformer = {three_winding_status(v, 1, 1)};
                   },
                   "`three_winding_transformer` record 42 has `status_1` 2, but a status must "
                   "be 0 or 1"},
        StatusCase{"ThreeWindingStatus2", 5,
                   [](PgmData& d, std::uint8_t v) {
                       d.three_winding_transformer = {three_winding_status(1, v, 1)};
                   },
                   "`three_winding_transformer` record 42 has `status_2` 5, but a status must "
                   "be 0 or 1"},
        StatusCase{"ThreeWindingStatus3", 255,
                   [](PgmData& d, std::uint8_t v) {
                       d.three_winding_transformer = {three_winding_status(1, 1, v)};
                   },
                   "`three_winding_transformer` record 42 has `status_3` 255, but a status must "
                   "be 0 or 1"},
        StatusCase{"VoltageRegulator", 2,
                   [](PgmData& d, std::uint8_t v) {
                       // The regulator needs in-service generator 35 to act on. With status 1 the
                       // pair makes node 5 a PV bus; with 0 the regulator does nothing.
                       d.sym_gen = {{.id = 35, .node = 5, .status = 1}};
                       d.voltage_regulator = {
                           {.id = 43, .regulated_object = 35, .status = v, .u_ref = 1.0}};
                   },
                   "`voltage_regulator` record 43 has `status` 2, but a status must be 0 or 1"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// The statuses decide which nodes are looked up, so they are checked before anything else: a bad
// status is met before a repeated node id and before any missing node, the shunts' included. Of
// several bad statuses the first is met by section in declaration order (line, source, sym_load,
// asym_load, sym_gen, asym_gen, shunt, transformer, three_winding_transformer,
// voltage_regulator), then by record in file order, then by field in declaration order.
TEST(StatusValues, AreMetFirstBySectionThenRecordThenField) {
    // Node 5 is repeated and shunt 1 sits on the absent node 99. Both non-status faults must wait
    // until every bad status is mended.
    PgmInput input = with_nodes({{5, 1e3}, {7, 1e3}, {5, 1e3}});
    PgmData& d = input.data;
    // Shunt 1 has a legal status, so it only matters once all statuses are mended.
    d.shunt = {{.id = 1, .node = 99, .status = 1}};
    // regulated_object 0 names no generator; only the regulator's status 4 takes part here.
    d.voltage_regulator = {{.id = 2, .regulated_object = 0, .status = 4}};
    // Record 42 has status_2 6 and status_3 7. Field order, not record order, decides between
    // them, so status_2 is reported first.
    d.three_winding_transformer = {three_winding_status(1, 6, 7)};
    // Three records, renamed 41, 41, 44 below: the second has to_status 8 and the third has
    // from_status 13. Record order wins, so 41's to_status 8 comes before 44's larger from_status.
    d.transformer = {two_winding_status(1, 1), two_winding_status(1, 8), two_winding_status(13, 1)};
    d.transformer[2].id = 44;
    // Shunt 3 is second in its section, behind shunt 1, whose status is legal.
    d.shunt.push_back({.id = 3, .node = 5, .status = 9});
    // Generator 4 sits on node 99 with status 10. Once mended to 0 it is off, and an off
    // generator's node is never looked up.
    d.sym_gen = {{.id = 4, .node = 99, .status = 10}};
    d.line = {{.id = 5, .from_node = 98, .to_node = 99, .from_status = 0, .to_status = 0},
              {.id = 6, .from_node = 98, .to_node = 99, .from_status = 11, .to_status = 12}};

    // The messages in the order they must appear: line, sym_gen, shunt, transformer,
    // three_winding_transformer, voltage_regulator, matching the declaration order the test's
    // comment lists.
    const std::vector<std::string> order = {
        "`line` record 6 has `from_status` 11",
        "`sym_gen` record 4 has `status` 10",
        "`shunt` record 3 has `status` 9",
        "`transformer` record 41 has `to_status` 8",
        "`three_winding_transformer` record 42 has `status_2` 6",
        "`voltage_regulator` record 2 has `status` 4",
    };
    const std::vector<std::function<void()>> mend = {
        [&] { d.line[1].from_status = d.line[1].to_status = 0; },
        [&] { d.sym_gen[0].status = 0; },
        [&] { d.shunt[1].status = 0; },
        [&] { d.transformer[1].to_status = d.transformer[2].from_status = 0; },
        [&] {
            d.three_winding_transformer[0].status_2 = d.three_winding_transformer[0].status_3 = 0;
        },
        [&] { d.voltage_regulator[0].status = 0; },
    };
    // Each round checks the current first fault, then clears that section's bad statuses so the
    // next section's fault surfaces.
    for (std::size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(conversion_fault(input), order[k] + ", but a status must be 0 or 1");
        mend[k]();
    }
    // With every status mended, the other faults show again in their own order.
    EXPECT_EQ(conversion_fault(input),
              "`shunt` record 1 names node 99 as `node`, but no node has id 99");
    d.shunt.clear();
    // The lines, generator and regulator still in place raise nothing: their statuses are now 0,
    // and regulator 2 names no generator.
    EXPECT_EQ(conversion_fault(input), "node id 5 is given to more than one `node` record");
}

// ---------------------------------------------------------------------------------------------
// Loads and generators

struct InjectionCase {
    std::string name;
    std::function<void(PgmData&)> add;
    // Expected constant-power active injection of bus 0 in per unit on 1 MVA, positive for
    // generators and negative for loads.
    double p_spec;
    // Expected constant-power reactive injection of bus 0, with the same sign rule as p_spec.
    double q_spec;
    std::vector<ZipTerm> terms; // of node 1 (bus 0)
};

class Injections : public testing::TestWithParam<InjectionCase> {};

TEST_P(Injections, SignsTypesAndSums) {
    const InjectionCase& c = GetParam();
    // Node 2 is listed first, yet node 1 is bus 0, so records naming node 1 must land on bus 0 by
    // id, not by file position.
    PgmInput input = with_nodes({{2, 1e3}, {1, 1e3}});
    c.add(input.data);
    const auto out = convert(input);
    ASSERT_EQ(out.buses.size(), 2u);
    // DOUBLE_EQ rather than EQ, since the sums go through division by the base and may round.
    EXPECT_DOUBLE_EQ(out.buses[0].p_spec, c.p_spec);
    EXPECT_DOUBLE_EQ(out.buses[0].q_spec, c.q_spec);
    ASSERT_EQ(out.buses[0].zip_terms.size(), c.terms.size());
    for (std::size_t i = 0; i < c.terms.size(); ++i) {
        EXPECT_DOUBLE_EQ(out.buses[0].zip_terms[i].p, c.terms[i].p) << "term " << i;
        EXPECT_DOUBLE_EQ(out.buses[0].zip_terms[i].q, c.terms[i].q) << "term " << i;
        // ZipKind tells a constant-impedance term from a constant-current term. Constant-power
        // records never become terms.
        EXPECT_EQ(out.buses[0].zip_terms[i].kind, c.terms[i].kind) << "term " << i;
    }
    // Node 2 never receives anything in these cases.
    EXPECT_EQ(out.buses[1].p_spec, 0.0);
    EXPECT_EQ(out.buses[1].q_spec, 0.0);
    EXPECT_TRUE(out.buses[1].zip_terms.empty());
}

// Load record 100 on a node, with p and q in W and var. Types 1 and 2 become impedance and current
// terms; the cases show types 0 and 7 adding to the constant-power sums.
PgmSymLoad sym_load(std::uint64_t node, std::uint8_t type, double p, double q,
                    std::uint8_t status = 1) {
    return {.id = 100,
            .node = node,
            .status = status,
            .type = type,
            .p_specified = p,
            .q_specified = q};
}

// Generator with the given id, so regulator tests can point at it by id.
PgmSymGen sym_gen(std::uint64_t id, std::uint64_t node, std::uint8_t type, double p, double q,
                  std::uint8_t status = 1) {
    return {
        .id = id, .node = node, .status = status, .type = type, .p_specified = p, .q_specified = q};
}

// On 1 MVA, a 2e5 W, 1e5 var constant-power load gives p_spec -0.2 and q_spec -0.1. A generator
// adds with the opposite sign, and a type 1 or 2 record leaves the sums at 0 and adds a signed
// term instead.
INSTANTIATE_TEST_SUITE_P(
    LoadsAndGenerators, Injections,
    testing::Values(
        InjectionCase{"SymLoadConstantPowerIsNegative",
                      [](PgmData& d) { d.sym_load = {sym_load(1, 0, 2e5, 1e5)}; },
                      -0.2,
                      -0.1,
                      {}},
        InjectionCase{"SymGenCancelsEqualLoad",
                      [](PgmData& d) {
                          // An equal generator on the same node cancels the load: -0.2 + 0.2 = 0
                          // and -0.1 + 0.1 = 0.
                          d.sym_load = {sym_load(1, 0, 2e5, 1e5)};
                          d.sym_gen = {sym_gen(9, 1, 0, 2e5, 1e5)};
                      },
                      0.0,
                      0.0,
                      {}},
        InjectionCase{"Type1IsConstantImpedanceTerm",
                      [](PgmData& d) { d.sym_load = {sym_load(1, 1, 2e5, 1e5)}; },
                      0.0,
                      0.0,
                      {{-0.2, -0.1, ZipKind::ConstantImpedance}}},
        InjectionCase{"Type2IsConstantCurrentTerm",
                      [](PgmData& d) { d.sym_load = {sym_load(1, 2, 2e5, 1e5)}; },
                      0.0,
                      0.0,
                      {{-0.2, -0.1, ZipKind::ConstantCurrent}}},
        InjectionCase{"Type7CountsAsConstantPower",
                      [](PgmData& d) { d.sym_gen = {sym_gen(9, 1, 7, 3e5, -1e5)}; },
                      0.3,
                      -0.1,
                      {}},
        InjectionCase{"AsymLoadSumsItsThreePhases",
                      [](PgmData& d) {
                          // The three phases sum to 6000 W and 600 var, so a constant-power load
                          // gives -0.006 and -0.0006 per unit.
                          d.asym_load = {{.id = 3,
                                          .node = 1,
                                          .status = 1,
                                          .type = 0,
                                          .p_specified = {1000, 2000, 3000},
                                          .q_specified = {100, 200, 300}}};
                      },
                      -0.006,
                      -0.0006,
                      {}},
        InjectionCase{"AsymGenIsPositiveAndCanBeATerm",
                      [](PgmData& d) {
                          // 1e5 + 1e5 + 2e5 W = 0.4 per unit and 5e4 var = 0.05. Type 2 turns them
                          // into one positive current term, and the sums stay 0.
                          d.asym_gen = {{.id = 3,
                                         .node = 1,
                                         .status = 1,
                                         .type = 2,
                                         .p_specified = {1e5, 1e5, 2e5},
                                         .q_specified = {0, 0, 5e4}}};
                      },
                      0.0,
                      0.0,
                      {{0.4, 0.05, ZipKind::ConstantCurrent}}},
        InjectionCase{"OutOfServiceRecordsAreSkipped",
                      [](PgmData& d) {
                          // All three records are off. Whatever their type, each adds neither a
                          // sum nor a term.
                          d.sym_load = {sym_load(1, 0, 2e5, 1e5, 0), sym_load(1, 1, 1e5, 0, 0)};
                          d.asym_gen = {
                              {.id = 3, .node = 1, .status = 0, .p_specified = {1, 1, 1}}};
                      },
                      0.0,
                      0.0,
                      {}},
        InjectionCase{"RecordsOnMissingNodesAreIgnored",
                      [](PgmData& d) {
                          // Nodes 77, 78 and 79 do not exist. These records are skipped without a
                          // fault, unlike in-service sources and shunts on absent nodes.
                          d.sym_load = {sym_load(77, 0, 2e5, 1e5), sym_load(78, 1, 2e5, 1e5)};
                          d.asym_gen = {
                              {.id = 3, .node = 79, .status = 1, .p_specified = {1, 1, 1}}};
                      },
                      0.0,
                      0.0,
                      {}},
        InjectionCase{
            "TermsFollowPassOrderNotRecordKinds",
            [](PgmData& d) {
                // Terms follow the pass order sym_load, sym_gen, asym_load, asym_gen, not the
                // order in which the test fills the sections. So the two load terms (-0.3
                // impedance, -0.4 current) come first, then the generator's 0.2 current term, then
                // the asym generator's 0.1 impedance term.
                d.asym_gen = {
                    {.id = 3, .node = 1, .status = 1, .type = 1, .p_specified = {1e5, 0, 0}}};
                d.sym_gen = {sym_gen(9, 1, 2, 2e5, 0)};
                // The type 0 load adds -0.1 to both sums. The loads' q of 0 times -1 is -0.0,
                // which is why the expected terms write -0.0.
                d.sym_load = {sym_load(1, 1, 3e5, 0), sym_load(1, 0, 1e5, 1e5),
                              sym_load(1, 2, 4e5, 0)};
            },
            -0.1,
            -0.1,
            {{-0.3, -0.0, ZipKind::ConstantImpedance},
             {-0.4, -0.0, ZipKind::ConstantCurrent},
             {0.2, 0.0, ZipKind::ConstantCurrent},
             {0.1, 0.0, ZipKind::ConstantImpedance}}}),
    [](const testing::TestParamInfo<InjectionCase>& info) { return info.param.name; });

TEST(Injections, ConstantPowerSumsAccumulateInPassOrder) {
    // sym_load, then sym_gen, then asym_load, then asym_gen, each in file order: the rounding of
    // the running sum shows the order.
    PgmInput input = with_nodes({{1, 1e3}});
    input.data.asym_gen = {{.id = 4, .node = 1, .status = 1, .p_specified = {3e5, 0, 0}}};
    input.data.sym_gen = {sym_gen(9, 1, 0, 1e5, 0)};
    input.data.sym_load = {sym_load(1, 0, -7e5, 0)};
    input.data.asym_load = {{.id = 5, .node = 1, .status = 1, .p_specified = {2e5, 0, 0}}};
    // In pass order: the -7e5 W load gives +0.7, the generator +0.1, the asym load -0.2 and the
    // asym generator +0.3, each added to a running sum that starts at 0.0. EXPECT_EQ below
    // compares to the bit, so this order of additions is what must hold.
    const double want = (((0.0 + 0.7) + 0.1) + -0.2) + 0.3;
    EXPECT_EQ(convert(input).buses[0].p_spec, want);
}

// ---------------------------------------------------------------------------------------------
// Voltage regulators

struct RegulatorCase {
    std::string name;
    std::vector<PgmSymGen> gens;
    std::vector<PgmVoltageRegulator> regulators;
    // Existing field comment aside, all expectations refer to bus 1; bus 0 is checked to stay PQ.
    BusType type; // of node 2 (bus 1)
    // The expected set point in per unit: u_ref of the acting regulator, or 1.0 when none acts.
    double voltage_mag;
    // Expected limit in per unit: q_min / s_base, or -inf when the limit is NaN or no regulator
    // acts.
    double q_min;
    double q_max;
};

class Regulators : public testing::TestWithParam<RegulatorCase> {};

TEST_P(Regulators, SetPointLimitsAndType) {
    const RegulatorCase& c = GetParam();
    // Generators sit on node 2, bus 1. Node 1, bus 0, is the control and must stay PQ.
    PgmInput input = with_nodes({{1, 1e3}, {2, 1e3}});
    input.data.sym_gen = c.gens;
    input.data.voltage_regulator = c.regulators;
    const auto out = convert(input);
    const Bus& b = out.buses[1];
    EXPECT_EQ(b.bus_type, c.type);
    EXPECT_EQ(b.voltage_mag, c.voltage_mag);
    EXPECT_DOUBLE_EQ(b.q_min, c.q_min);
    EXPECT_DOUBLE_EQ(b.q_max, c.q_max);
    // A regulator sets magnitude and limits; the start angle stays 0.
    EXPECT_EQ(b.voltage_ang, 0.0);
    EXPECT_EQ(out.buses[0].bus_type, BusType::PQ);
}

// Regulator record 50 on a generator id, with u_ref in per unit and limits in var.
PgmVoltageRegulator regulator(std::uint64_t target, double u_ref, double q_min, double q_max,
                              std::uint8_t status = 1) {
    return {.id = 50,
            .regulated_object = target,
            .status = status,
            .u_ref = u_ref,
            .q_min = q_min,
            .q_max = q_max};
}

// On 1 MVA, a 5e5 var limit becomes 0.5 and a NaN limit becomes unbounded. Of several regulators
// for one bus, the first whose regulator and generator are both in service wins, and the off ones
// neither act nor block a later one. A repeated generator id resolves to the later record, both
// its node and its status.
INSTANTIATE_TEST_SUITE_P(
    VoltageRegulators, Regulators,
    testing::Values(RegulatorCase{"NaNLimitIsNoLimit",
                                  {sym_gen(9, 2, 0, 0, 0)},
                                  {regulator(9, 1.02, kNaN, 5e5)},
                                  BusType::PV,
                                  1.02,
                                  -kInf,
                                  0.5},
                    RegulatorCase{"BothLimitsPerUnit",
                                  {sym_gen(9, 2, 0, 0, 0)},
                                  {regulator(9, 0.98, -3e5, kNaN)},
                                  BusType::PV,
                                  0.98,
                                  -0.3,
                                  kInf},
                    RegulatorCase{"OutOfServiceGeneratorRegulatesNothing",
                                  {sym_gen(9, 2, 0, 0, 0, /*status=*/0)},
                                  {regulator(9, 1.05, -1e5, 1e5)},
                                  BusType::PQ,
                                  1.0,
                                  -kInf,
                                  kInf},
                    RegulatorCase{"OutOfServiceGeneratorDoesNotBlockALaterRegulator",
                                  {sym_gen(9, 2, 0, 0, 0, /*status=*/0), sym_gen(8, 2, 0, 0, 0)},
                                  {regulator(9, 1.07, -2e5, 2e5), regulator(8, 1.03, -1e5, 1e5)},
                                  BusType::PV,
                                  1.03,
                                  -0.1,
                                  0.1},
                    RegulatorCase{"InServiceGeneratorBeforeAnOffOneWins",
                                  {sym_gen(8, 2, 0, 0, 0), sym_gen(9, 2, 0, 0, 0, /*status=*/0)},
                                  {regulator(8, 1.03, -1e5, 1e5), regulator(9, 1.07, -2e5, 2e5)},
                                  BusType::PV,
                                  1.03,
                                  -0.1,
                                  0.1},
                    RegulatorCase{"FirstRegulatorWins",
                                  {sym_gen(9, 2, 0, 0, 0), sym_gen(8, 2, 0, 0, 0)},
                                  {regulator(8, 1.01, -1e5, 1e5), regulator(9, 1.07, -2e5, 2e5)},
                                  BusType::PV,
                                  1.01,
                                  -0.1,
                                  0.1},
                    RegulatorCase{"OutOfServiceRegulatorDoesNothingAndDoesNotBlockTheNext",
                                  {sym_gen(9, 2, 0, 0, 0)},
                                  {regulator(9, 1.07, -2e5, 2e5, 0), regulator(9, 1.03, -1e5, 1e5)},
                                  BusType::PV,
                                  1.03,
                                  -0.1,
                                  0.1},
                    RegulatorCase{"RegulatorNamingNoGeneratorIsIgnored",
                                  {sym_gen(9, 2, 0, 0, 0)},
                                  {regulator(10, 1.07, -2e5, 2e5)},
                                  BusType::PQ,
                                  1.0,
                                  -kInf,
                                  kInf},
                    RegulatorCase{"RepeatedGeneratorIdKeepsTheLaterRecord",
                                  {sym_gen(9, 1, 0, 0, 0), sym_gen(9, 2, 0, 0, 0)},
                                  {regulator(9, 1.04, kNaN, kNaN)},
                                  BusType::PV,
                                  1.04,
                                  -kInf,
                                  kInf},
                    RegulatorCase{"RepeatedGeneratorIdKeepsTheLaterRecordsStatusOn",
                                  {sym_gen(9, 2, 0, 0, 0, /*status=*/0), sym_gen(9, 2, 0, 0, 0)},
                                  {regulator(9, 1.04, kNaN, kNaN)},
                                  BusType::PV,
                                  1.04,
                                  -kInf,
                                  kInf},
                    RegulatorCase{"RepeatedGeneratorIdKeepsTheLaterRecordsStatusOff",
                                  {sym_gen(9, 2, 0, 0, 0), sym_gen(9, 2, 0, 0, 0, /*status=*/0)},
                                  {regulator(9, 1.04, kNaN, kNaN)},
                                  BusType::PQ,
                                  1.0,
                                  -kInf,
                                  kInf}),
    [](const testing::TestParamInfo<RegulatorCase>& info) { return info.param.name; });

// Only a regulator that acts looks its generator's node up: one that is out of service, or whose
// generator is, has no effect and so no fault, as an out-of-service generator on a missing node
// has none.
TEST(Regulators, RegulatorOnAGeneratorOfAMissingNodeIsAFaultOnlyWhenBothAreInService) {
    // Generator 9 sits on node 4, which does not exist; only node 1 does.
    PgmInput input = with_nodes({{1, 1e3}});
    input.data.sym_gen = {sym_gen(9, 4, 0, 0, 0)};
    input.data.voltage_regulator = {regulator(9, 1.0, kNaN, kNaN)};
    EXPECT_EQ(conversion_fault(input), "`voltage_regulator` record 50 regulates `sym_gen` record 9 "
                                       "on node 4, but no node has id 4");
    // With the regulator off, its generator's node is not looked up at all.
    input.data.voltage_regulator[0].status = 0;
    EXPECT_EQ(conversion_fault(input), "");
    input.data.voltage_regulator[0].status = 1;
    // The regulator is back on but its generator is off, and again nothing is looked up.
    input.data.sym_gen[0].status = 0;
    EXPECT_EQ(conversion_fault(input), "");
}

// A regulator whose generator is out of service converts exactly as the same network without
// that regulator, whichever bus it names and wherever it stands among the other regulators.
TEST(Regulators, RegulatorOfAnOutOfServiceGeneratorIsTheSameAsNoRegulator) {
    // Three 10 kV nodes, so nodes 1, 2, 3 are buses 0, 1, 2.
    PgmInput with = with_nodes({{1, 10e3}, {2, 10e3}, {3, 10e3}});
    with.data.sym_load = {sym_load(2, 0, 1e5, 2e4), sym_load(3, 1, 5e4, 1e4)};
    // Generator 7 on node 2 is off. Generators 8 and 9 are both on node 3, and only 8 is in
    // service.
    with.data.sym_gen = {sym_gen(7, 2, 0, 3e4, 0, /*status=*/0), sym_gen(8, 3, 0, 2e4, 0),
                         sym_gen(9, 3, 0, 2e4, 0, /*status=*/0)};
    // The regulator of the off generator 7 would make bus 1 PV if it acted. The one of off
    // generator 9 stands ahead of generator 8's regulator on bus 2 and would otherwise win with
    // 0.95.
    with.data.voltage_regulator = {regulator(7, 1.05, -1e5, 1e5), regulator(9, 0.95, kNaN, kNaN),
                                   regulator(8, 1.02, kNaN, 3e5)};
    PgmInput without = with;
    // The same network with only generator 8's regulator.
    without.data.voltage_regulator = {regulator(8, 1.02, kNaN, 3e5)};

    const BusesAndBranches a = convert(with);
    const BusesAndBranches b = convert(without);
    ASSERT_EQ(a.buses.size(), b.buses.size());
    for (std::size_t i = 0; i < a.buses.size(); ++i) {
        const std::string what = "bus " + std::to_string(i);
        EXPECT_EQ(a.buses[i].bus_type, b.buses[i].bus_type) << what;
        // Per-field bit comparisons name the first differing field before the whole-vector
        // comparison below.
        expect_bits(a.buses[i].voltage_mag, b.buses[i].voltage_mag, what + " voltage_mag");
        expect_bits(a.buses[i].q_min, b.buses[i].q_min, what + " q_min");
        expect_bits(a.buses[i].q_max, b.buses[i].q_max, what + " q_max");
    }
    // Whole buses must match too, injections and terms included.
    EXPECT_EQ(a.buses, b.buses);
    EXPECT_EQ(a.buses[1].bus_type, BusType::PQ);
    EXPECT_EQ(a.buses[2].bus_type, BusType::PV);
    // Bus 2 takes generator 8's 1.02, not the 0.95 of the regulator listed ahead of it.
    EXPECT_EQ(a.buses[2].voltage_mag, 1.02);
}

// ---------------------------------------------------------------------------------------------
// Lines

struct LineCase {
    std::string name;
    std::uint8_t from_status;
    std::uint8_t to_status;
    std::uint64_t from_node;
    std::uint64_t to_node;
    // Expected branches, empty when both sides are open or when the record is refused.
    std::vector<Line> want;
    // Expected fault text, empty when the record converts.
    std::string fault;
};

class Lines : public testing::TestWithParam<LineCase> {};

// Nodes 1 (10 kV, bus 0) and 2 (0.4 kV, bus 1); the line has r1 = 2 ohm, x1 = 5 ohm,
// c1 = 1 uF at 50 Hz on 1 MVA: Z_b is 100 ohm on the 10 kV side and 0.16 ohm on the other.
TEST_P(Lines, StatusPairs) {
    const LineCase& c = GetParam();
    // Node 2 at 400 V is listed first, yet node 1 at 10 kV is bus 0.
    PgmInput input = with_nodes({{2, 400.0}, {1, 10e3}});
    input.data.line = {{.id = 7,
                        .from_node = c.from_node,
                        .to_node = c.to_node,
                        .from_status = c.from_status,
                        .to_status = c.to_status,
                        .r1 = 2.0,
                        .x1 = 5.0,
                        .c1 = 1e-6}};
    // The fault is checked first, and convert only runs when there is none, since convert expects
    // input that converts.
    EXPECT_EQ(conversion_fault(input), c.fault);
    if (!c.fault.empty()) {
        return;
    }
    const BusesAndBranches out = convert(input);
    ASSERT_EQ(out.lines.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
        const Line& got = out.lines[i];
        EXPECT_EQ(got.from, c.want[i].from);
        EXPECT_EQ(got.to, c.want[i].to);
        EXPECT_DOUBLE_EQ(got.r, c.want[i].r);
        EXPECT_DOUBLE_EQ(got.x, c.want[i].x);
        EXPECT_DOUBLE_EQ(got.b, c.want[i].b);
        // Line records produce no shunt conductance in any of these cases.
        EXPECT_EQ(got.g, 0.0);
    }
}

// At 50 Hz, omega = 100 pi, so c1 * omega is about 3.14e-4 S. Times Z_b it gives the per-unit b:
// about 0.0314 on the 10 kV side.
const double kCharging = 1e-6 * 100.0 * kPi; // c1 * omega in S
// Both sides closed gives one branch on the from node's base: from node 1, r = 2/100, x = 5/100;
// from node 2, r = 2/0.16 = 12.5. One closed side gives a self-loop on that side's bus with r = x
// = 0 and the full charging. Both open gives nothing and needs no nodes, and a bad status is
// refused before any node lookup.
INSTANTIATE_TEST_SUITE_P(
    LineStatusPairs, Lines,
    testing::Values(
        LineCase{"BothClosedUsesFromSideBase",
                 1,
                 1,
                 1,
                 2,
                 {{0, 1, 2.0 / 100.0, 5.0 / 100.0, kCharging * 100.0, 0.0}},
                 ""},
        LineCase{"BothClosedFromTheLowVoltageSide",
                 1,
                 1,
                 2,
                 1,
                 {{1, 0, 2.0 / 0.16, 5.0 / 0.16, kCharging * 0.16, 0.0}},
                 ""},
        LineCase{"FromSideOnlyIsAShuntAtFrom",
                 1,
                 0,
                 1,
                 2,
                 {{0, 0, 0.0, 0.0, kCharging * 100.0, 0.0}},
                 ""},
        LineCase{
            "ToSideOnlyIsAShuntAtTo", 0, 1, 1, 2, {{1, 1, 0.0, 0.0, kCharging * 0.16, 0.0}}, ""},
        LineCase{"BothOpenGivesNoLine", 0, 0, 1, 2, {}, ""},
        LineCase{"StatusAboveOneIsAFault", 2, 1, 1, 2, {},
                 "`line` record 7 has `from_status` 2, but a status must be 0 or 1"},
        LineCase{"OpenSideNodeNeedNotExist",
                 1,
                 0,
                 1,
                 99,
                 {{0, 0, 0.0, 0.0, kCharging * 100.0, 0.0}},
                 ""},
        LineCase{
            "OpenFromNodeNeedNotExist", 0, 1, 99, 2, {{1, 1, 0.0, 0.0, kCharging * 0.16, 0.0}}, ""},
        LineCase{"NoLineNeedsNoNodes", 0, 0, 98, 99, {}, ""},
        LineCase{"BadStatusIsMetBeforeMissingNodes", 1, 3, 98, 99, {},
                 "`line` record 7 has `to_status` 3, but a status must be 0 or 1"},
        LineCase{"ClosedSideOnMissingNodeIsAFault", 0, 1, 1, 99, {},
                 "`line` record 7 names node 99 as `to_node`, but no node has id 99"},
        LineCase{"BothClosedWithMissingToNodeIsAFault", 1, 1, 1, 99, {},
                 "`line` record 7 names node 99 as `to_node`, but no node has id 99"}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(Lines, FrequencyEntersTheChargingSusceptance) {
    PgmInput input = with_nodes({{1, 10e3}, {2, 10e3}});
    input.data.line = {
        {.id = 7, .from_node = 1, .to_node = 2, .from_status = 1, .to_status = 1, .c1 = 1e-6}};
    // At 60 Hz, omega = 120 pi, and Z_b is 100 ohm, so b = 1e-6 * 120 pi * 100, about 0.0377.
    EXPECT_DOUBLE_EQ(convert(input, 1e6, 60.0).lines[0].b, 1e-6 * 120.0 * kPi * 100.0);
}

// ---------------------------------------------------------------------------------------------
// Sources

TEST(Sources, ShortCircuitPowerAndRxRatioGiveTheSourceImpedance) {
    // Node 3 (20 kV) is bus 0 and node 4 (10 kV) is bus 1.
    PgmInput input = with_nodes({{4, 10e3}, {3, 20e3}});
    // A file line, so the source branches are seen to follow it in the line list.
    input.data.line = {
        {.id = 7, .from_node = 3, .to_node = 4, .from_status = 1, .to_status = 1, .x1 = 1.0}};
    // Source 2 is off and gets no bus, so source 1 becomes slack bus 2 and source 3 becomes slack
    // bus 3.
    input.data.source = {
        {.id = 1, .node = 4, .status = 1, .u_ref = 1.02, .sk = 1e6, .rx_ratio = 0.0},
        {.id = 2, .node = 3, .status = 0, .u_ref = 0.5, .sk = 1e6},
        {.id = 3, .node = 3, .status = 1, .u_ref = 0.99, .sk = 2e6, .rx_ratio = 0.1}};
    const auto out = convert(input);

    // Two node buses plus one slack bus per in-service source.
    ASSERT_EQ(out.buses.size(), 4u);
    const double u_ref[2] = {1.02, 0.99};
    const double u_rated[2] = {10e3, 20e3};
    for (std::size_t j = 0; j < 2; ++j) {
        const Bus& s = out.buses[2 + j];
        EXPECT_EQ(s.index, 2 + j);
        EXPECT_EQ(s.bus_type, BusType::Slack);
        // The slack bus takes u_ref as its magnitude and copies its node's rating: source 1 on
        // node 4 gives 10 kV.
        EXPECT_EQ(s.voltage_mag, u_ref[j]);
        EXPECT_EQ(s.u_rated, u_rated[j]);
        EXPECT_TRUE(s.zip_terms.empty());
        EXPECT_EQ(s.p_spec, 0.0);
        EXPECT_EQ(s.q_min, -kInf);
        EXPECT_EQ(s.q_max, kInf);
    }

    ASSERT_EQ(out.lines.size(), 3u); // the file line first
    EXPECT_EQ(out.lines[0].from, 0u);
    // Source 1: z = s_base / sk = 1e6 / 1e6 = 1 per unit, with rx_ratio 0, so r = 0 and x = 1. The
    // branch runs from slack bus 2 to node 4's bus 1.
    const Line& a = out.lines[1];
    EXPECT_EQ(a.from, 2u);
    EXPECT_EQ(a.to, 1u);
    EXPECT_EQ(a.r, 0.0);
    EXPECT_EQ(a.x, 1.0);
    const Line& b = out.lines[2];
    // Source 3 connects slack bus 3 to node 3's bus 0.
    EXPECT_EQ(b.from, 3u);
    EXPECT_EQ(b.to, 0u);
    // |z| = 0.5 per unit with r/x = 0.1.
    EXPECT_DOUBLE_EQ(b.x, 0.5 / std::sqrt(1.01));
    EXPECT_DOUBLE_EQ(b.r, 0.05 / std::sqrt(1.01));
    EXPECT_EQ(b.b, 0.0);
    EXPECT_EQ(b.g, 0.0);
}

TEST(Sources, TwoSourcesOnOneNodeGiveTwoSlackBuses) {
    // One node with two in-service sources on it.
    PgmInput input = with_nodes({{1, 10e3}});
    input.data.source = {{.id = 1, .node = 1, .status = 1, .u_ref = 1.0, .sk = 1e9},
                         {.id = 2, .node = 1, .status = 1, .u_ref = 1.0, .sk = 1e9}};
    const auto out = convert(input);
    ASSERT_EQ(out.buses.size(), 3u);
    // Each source gets its own slack bus, 1 and 2, after the single node bus.
    EXPECT_EQ(out.buses[1].bus_type, BusType::Slack);
    EXPECT_EQ(out.buses[2].bus_type, BusType::Slack);
    ASSERT_EQ(out.lines.size(), 2u);
    // Both source branches end on node 1's bus 0.
    EXPECT_EQ(out.lines[0].to, 0u);
    EXPECT_EQ(out.lines[1].to, 0u);
}

// With its only source off, the network has no slack bus and no source branch, and the node stays
// PQ.
TEST(Sources, NoInServiceSourceMeansNoSlackBus) {
    PgmInput input = with_nodes({{1, 10e3}});
    input.data.source = {{.id = 1, .node = 1, .status = 0, .u_ref = 1.0, .sk = 1e9}};
    const auto out = convert(input);
    ASSERT_EQ(out.buses.size(), 1u);
    EXPECT_EQ(out.buses[0].bus_type, BusType::PQ);
    EXPECT_TRUE(out.lines.empty());
}

TEST(Sources, InServiceSourceOnMissingNodeIsAFaultOutOfServiceIsNot) {
    PgmInput input = with_nodes({{1, 10e3}});
    // An off source on absent node 2 is not looked up, so it converts.
    input.data.source = {{.id = 1, .node = 2, .status = 0, .u_ref = 1.0, .sk = 1e9}};
    EXPECT_EQ(conversion_fault(input), "");
    // Turned on, the same source's node is looked up and refused.
    input.data.source[0].status = 1;
    EXPECT_EQ(conversion_fault(input),
              "`source` record 1 names node 2 as `node`, but no node has id 2");
}

// ---------------------------------------------------------------------------------------------
// Shunts

TEST(Shunts, InServiceShuntsPerUnitOnTheirNodeInFileOrder) {
    // Node 3 (10 kV, 100 ohm base) is bus 0 and node 8 (400 V, 0.16 ohm base) is bus 1.
    PgmInput input = with_nodes({{8, 400.0}, {3, 10e3}});
    // Shunt 2 is off and skipped. Shunt 3 is off on absent node 99, so it is skipped without a
    // fault.
    input.data.shunt = {{.id = 1, .node = 3, .status = 1, .g1 = 1e-3, .b1 = -2e-3},
                        {.id = 2, .node = 3, .status = 0, .g1 = 5.0},
                        {.id = 3, .node = 99, .status = 0, .g1 = 5.0},
                        {.id = 4, .node = 8, .status = 1, .g1 = 0.0, .b1 = 0.16}};
    // The list holds in-service shunts only, in file order, each with its bus index.
    const std::vector<ShuntAdm> shunts = value_of(pgm_shunts_1ph(input, 1e6));
    ASSERT_EQ(shunts.size(), 2u);
    EXPECT_EQ(shunts[0].bus_index, 0u);
    EXPECT_DOUBLE_EQ(shunts[0].y.real(), 0.1); // 1e-3 S * 100 ohm
    // -2e-3 S * 100 ohm = -0.2.
    EXPECT_DOUBLE_EQ(shunts[0].y.imag(), -0.2);
    EXPECT_EQ(shunts[1].bus_index, 1u);
    EXPECT_EQ(shunts[1].y.real(), 0.0);
    // 0.16 S * 0.16 ohm = 0.0256 per unit, with zero conductance.
    EXPECT_DOUBLE_EQ(shunts[1].y.imag(), 0.16 * 0.16);
}

TEST(Shunts, InServiceShuntOnMissingNodeIsAFault) {
    PgmInput input = with_nodes({{1, 10e3}});
    // An in-service shunt on absent node 2.
    input.data.shunt = {{.id = 1, .node = 2, .status = 1, .g1 = 1e-3}};
    EXPECT_EQ(conversion_fault(input),
              "`shunt` record 1 names node 2 as `node`, but no node has id 2");
}

// ---------------------------------------------------------------------------------------------
// Two-winding transformers

PgmTransformer two_winding(std::uint64_t from, std::uint64_t to) {
    // A 10 kV to 400 V, 1 MVA transformer on the 1 MVA base, uk 0.1 and lossless, with 100 V tap
    // steps. Tests edit the tap fields from here.
    return {.id = 20,
            .from_node = from,
            .to_node = to,
            .from_status = 1,
            .to_status = 1,
            .u1 = 10e3,
            .u2 = 400.0,
            .sn = 1e6,
            .uk = 0.1,
            .pk = 0.0,
            .i0 = 0.0,
            .p0 = 0.0,
            .tap_size = 100.0};
}

struct TapCase {
    std::string name;
    // Applied to two_winding(1, 2) before conversion.
    std::function<void(PgmTransformer&)> edit;
    // Expected complex ratio: magnitude from the tap position, angle from the clock.
    C tap;
};

class TwoWindingTaps : public testing::TestWithParam<TapCase> {};

TEST_P(TwoWindingTaps, RatioAndPhase) {
    const TapCase& c = GetParam();
    // Node 1 (10 kV) is bus 0 and node 2 (400 V) is bus 1.
    PgmInput input = with_nodes({{1, 10e3}, {2, 400.0}});
    PgmTransformer t = two_winding(1, 2);
    c.edit(t);
    input.data.transformer = {t};
    const auto out = convert(input);
    ASSERT_EQ(out.transformers.size(), 1u);
    // An absolute tolerance of 1e-15 allows the rounding of the phase factor only.
    expect_near(out.transformers[0].tap, c.tap, 1e-15, "tap");
}

// cos 30 degrees, the real part of a one-hour clock shift.
const double kS3 = std::sqrt(3.0) / 2.0;
// The ratio is (u1 + du) / u1 on the from side, or u2 / (u2 + du) on any other side. Here du =
// steps * tap_size, and steps = clamped position - tap_nom, negated unless tap_max is above
// tap_min. The ratio is then turned by clock * 30 degrees.
INSTANTIATE_TEST_SUITE_P(Taps, TwoWindingTaps,
                         testing::Values(TapCase{"NominalPositionFromSide",
                                                 [](PgmTransformer& t) {
                                                     // The position equals the neutral position, so there
                                                     // are 0 steps and the ratio is exactly 1 on either
                                                     // side.
                                                     t.tap_pos = t.tap_nom = 3;
                                                     t.tap_min = -5;
                                                     t.tap_max = 5;
                                                 },
                                                 {1.0, 0.0}},
                                         TapCase{"NominalPositionToSide",
                                                 [](PgmTransformer& t) {
                                                     t.tap_pos = t.tap_nom = 3;
                                                     t.tap_min = -5;
                                                     t.tap_max = 5;
                                                     t.tap_side = 1;
                                                 },
                                                 {1.0, 0.0}},
                                         TapCase{"FromSideRaisesTheRatio",
                                                 [](PgmTransformer& t) {
                                                     // With the untouched neutral position, 2 steps of
                                                     // 100 V raise u1 to 10.2 kV: 10200 / 10000 = 1.02.
                                                     t.tap_pos = 2;
                                                     t.tap_max = 5;
                                                 },
                                                 {1.02, 0.0}},
                                         TapCase{"ToSideLowersTheRatio",
                                                 [](PgmTransformer& t) {
                                                     // 2 steps of 4 V on the to side add 8 V to u2: 400 /
                                                     // 408.
                                                     t.tap_pos = 2;
                                                     t.tap_max = 5;
                                                     t.tap_size = 4.0;
                                                     t.tap_side = 1;
                                                 },
                                                 {400.0 / 408.0, 0.0}},
                                         TapCase{"ClampedToTheLargerOfReversedLimits",
                                                 [](PgmTransformer& t) {
                                                     // The limits are reversed, so position 9 clamps to
                                                     // the larger limit 5. The reversed range negates the
                                                     // steps to -5, giving -500 V: 9500 / 10000 = 0.95.
                                                     t.tap_min = 5;
                                                     t.tap_max = -5;
                                                     t.tap_pos = 9;
                                                 },
                                                 {0.95, 0.0}},
                                         TapCase{"BackwardRangeTapsTheOtherWay",
                                                 [](PgmTransformer& t) {
                                                     // Position -2 lies in range. The reversed range
                                                     // negates it to +2, and 2 * 250 V = 500 V gives
                                                     // 1.05.
                                                     t.tap_min = 2;
                                                     t.tap_max = -2;
                                                     t.tap_pos = -2;
                                                     t.tap_size = 250.0;
                                                 },
                                                 {1.05, 0.0}},
                                         TapCase{"EqualLimitsCountAsBackward",
                                                 [](PgmTransformer& t) {
                                                     // Equal limits count as reversed: 2 steps become -2,
                                                     // and -200 V gives 0.98.
                                                     t.tap_min = t.tap_max = t.tap_pos = 2;
                                                 },
                                                 {0.98, 0.0}},
                                         TapCase{"ClampedToTheSmallerLimit",
                                                 [](PgmTransformer& t) {
                                                     // Position -8 clamps to -3. Minus neutral 1 gives -4
                                                     // steps, and -400 V gives 0.96.
                                                     t.tap_min = -3;
                                                     t.tap_max = 4;
                                                     t.tap_pos = -8;
                                                     t.tap_nom = 1;
                                                 },
                                                 {0.96, 0.0}},
                                         TapCase{"ClockShiftsTheFromSide",
                                                 [](PgmTransformer& t) { t.clock = 1; },
                                                 {kS3, 0.5}},
                                         TapCase{"ClockElevenIsMinusThirtyDegrees",
                                                 [](PgmTransformer& t) { t.clock = 11; },
                                                 {kS3, -0.5}},
                                         TapCase{"ExtremePositionsDoNotWrap",
                                                 [](PgmTransformer& t) {
                                                     // The expected ratio counts INT32_MAX - INT32_MIN =
                                                     // 4294967295 steps, not the -1 a 32-bit wrap would
                                                     // give. At 1e-6 V each, that is 4294.967295 V on 10
                                                     // kV.
                                                     t.tap_min =
                                                         std::numeric_limits<std::int32_t>::min();
                                                     t.tap_max =
                                                         std::numeric_limits<std::int32_t>::max();
                                                     t.tap_pos = t.tap_max;
                                                     t.tap_nom = t.tap_min;
                                                     t.tap_size = 1e-6;
                                                 },
                                                 {1.0 + 4294967295.0 * 1e-6 / 10e3, 0.0}}),
                         [](const testing::TestParamInfo<TapCase>& info) {
                             return info.param.name;
                         });

// A tap range written backwards (tap_max below tap_min) turns the tap the other way: such a
// record converts exactly like the forward record with the range, the position and the
// neutral position mirrored through zero.
struct MirrorCase {
    std::string name;
    // 0 taps the from side; 1 and any other value, such as the 7 below, tap the to side.
    std::uint8_t tap_side;
    std::int32_t tap_min, tap_max, tap_pos, tap_nom; // the backward record
};

class TwoWindingBackwardRange : public testing::TestWithParam<MirrorCase> {};

TEST_P(TwoWindingBackwardRange, EqualsTheMirroredForwardRecordBitForBit) {
    const MirrorCase& c = GetParam();
    // Each case must be a backward record: tap_max below tap_min.
    ASSERT_LT(c.tap_max, c.tap_min);
    PgmTransformer backward = two_winding(1, 2);
    // Non-default losses, magnetising values and clock 5 make the admittances and the phase take
    // part in the equality below, not just the ratio.
    backward.sn = 400e3;
    backward.uk = 0.04;
    backward.pk = 4600.0;
    backward.i0 = 0.003;
    backward.p0 = 900.0;
    backward.clock = 5;
    backward.tap_size = 250.0;
    backward.tap_side = c.tap_side;
    backward.tap_min = c.tap_min;
    backward.tap_max = c.tap_max;
    backward.tap_pos = c.tap_pos;
    backward.tap_nom = c.tap_nom;
    // The forward twin copies everything and negates the four tap integers.
    PgmTransformer forward = backward;
    forward.tap_min = -c.tap_min;
    forward.tap_max = -c.tap_max;
    forward.tap_pos = -c.tap_pos;
    forward.tap_nom = -c.tap_nom;

    PgmInput input = with_nodes({{1, 10e3}, {2, 400.0}});
    // Both records are converted in one input, with the same bases and nodes.
    input.data.transformer = {backward, forward};
    const auto out = convert(input);
    ASSERT_EQ(out.transformers.size(), 2u);
    expect_bits(out.transformers[0].tap, out.transformers[1].tap, "tap");
    // Equality of whole Transformer values covers ends, statuses and admittances as well as the
    // tap.
    EXPECT_EQ(out.transformers[0], out.transformers[1]);
    // The position is off neutral, so the ratio is not 1 and the mirroring is seen.
    EXPECT_NE(std::abs(out.transformers[0].tap), 1.0);
}

// FromSide: the backward record's -2 lies in [-2, 2] and is negated to +2 steps, 500 V; the
// forward twin's +2 gives the same 500 V. FromSideClamped: 9 clamps to 5 and is negated to -5,
// while the twin's -9 clamps to -5. The offset cases move the neutral position, and its negation
// mirrors too.
INSTANTIATE_TEST_SUITE_P(Taps, TwoWindingBackwardRange,
                         testing::Values(MirrorCase{"FromSide", 0, 2, -2, -2, 0},
                                         MirrorCase{"ToSide", 1, 2, -2, -2, 0},
                                         MirrorCase{"FromSideOffsetNeutral", 0, 8, -3, 5, 1},
                                         MirrorCase{"ToSideOffsetNeutral", 1, 8, -3, 5, 1},
                                         MirrorCase{"FromSideClamped", 0, 5, -5, 9, 0},
                                         MirrorCase{"ToSideClamped", 1, 5, -5, -12, 2},
                                         MirrorCase{"AnyOtherSideIsTheToSide", 7, 3, -4, 3, -1}),
                         [](const testing::TestParamInfo<MirrorCase>& info) {
                             return info.param.name;
                         });

TEST(TwoWinding, NominalTapIsExactlyOne) {
    PgmInput input = with_nodes({{1, 10e3}, {2, 400.0}});
    PgmTransformer t = two_winding(1, 2);
    // With the position at neutral there are 0 steps: (0 + u1) / u1 and u2 / (0 + u2) are exactly
    // 1, and clock 0 adds no phase, so EXPECT_EQ can demand exact values.
    t.tap_pos = t.tap_nom = 2;
    t.tap_max = 4;
    input.data.transformer = {t};
    // A second copy of the same record, tapped on the to side.
    t.tap_side = 1;
    input.data.transformer.push_back(t);
    const auto out = convert(input);
    EXPECT_EQ(out.transformers[0].tap, C(1.0, 0.0));
    EXPECT_EQ(out.transformers[1].tap, C(1.0, 0.0));
}

TEST(TwoWinding, PerUnitisedOnItsOwnU2NotOnTheNodeRating) {
    // sn = s_base and the admittances are on u2's own base, so the ratio of u2 to the node's
    // 400 V rating must not show: y_series = -j / uk, y_shunt = -j i0 (p0 = 0).
    PgmInput input = with_nodes({{1, 10e3}, {2, 400.0}});
    // The transformer runs from node 2 (bus 1) to node 1 (bus 0), against the voltage levels.
    PgmTransformer t = two_winding(2, 1);
    // u2 of 420 V differs from the 400 V node rating. The admittances must not carry (420/400)^2.
    t.u2 = 420.0;
    t.i0 = 0.02;
    t.from_status = 0;
    t.to_status = 1;
    input.data.transformer = {t};
    const auto out = convert(input);
    const Transformer& tr = out.transformers[0];
    // sn equals the base, so y_series = -j / 0.1 = -10j.
    expect_near(tr.y_series, {0.0, -10.0}, 1e-12, "y_series");
    expect_near(tr.y_shunt, {0.0, -0.02}, 1e-15, "y_shunt");
    EXPECT_EQ(tr.from, 1u);
    EXPECT_EQ(tr.to, 0u);
    // The statuses are copied through unchanged, the open from side included.
    EXPECT_EQ(tr.from_status, 0);
    EXPECT_EQ(tr.to_status, 1);
}

TEST(TwoWinding, LossesAndRatingOnTheU2Base) {
    // On the own rating: z = 0.06, r = pk/sn = 0.01 per unit; moved to 1 MVA: times 1e6/sn.
    PgmInput input = with_nodes({{1, 10e3}, {2, 400.0}});
    PgmTransformer t = two_winding(1, 2);
    t.sn = 250e3;
    t.uk = 0.06;
    t.pk = 2500.0;
    input.data.transformer = {t};
    // On 1 MVA the 250 kVA values scale by 4: z = 0.06 * 4 = 0.24, and r = 2500 / 250e3 * 4 =
    // 0.04. The expected admittance is 1 / (r + j sqrt(z^2 - r^2)).
    const double z = 0.06 * 4.0;
    const double r = 0.01 * 4.0;
    const C want = 1.0 / C(r, std::sqrt(z * z - r * r));
    expect_near(convert(input).transformers[0].y_series, want, 1e-12, "y_series");
}

TEST(TwoWinding, EveryNodeIsNeededWhateverTheStatuses) {
    PgmInput input = with_nodes({{1, 10e3}});
    PgmTransformer t = two_winding(1, 2);
    // Both statuses are 0, but unlike a line, to_node 2 is still looked up and refused.
    t.from_status = t.to_status = 0;
    input.data.transformer = {t};
    EXPECT_EQ(conversion_fault(input),
              "`transformer` record 20 names node 2 as `to_node`, but no node has id 2");
}

// ---------------------------------------------------------------------------------------------
// Three-winding transformers

// Nodes 1 (110 kV), 2 (20 kV), 3 (10 kV); ratings 1e6 on the system base unless a test says
// otherwise; uk 0.1/0.2/0.26 give star values 0.02/0.08/0.18 with equal ratings.
PgmThreeWindingTransformer three_winding() {
    // 110/20/10 kV windings, 1 MVA each on the 1 MVA base, all statuses on, and 1 kV tap steps.
    // Other fields keep their defaults.
    return {.id = 30,
            .node_1 = 1,
            .node_2 = 2,
            .node_3 = 3,
            .status_1 = 1,
            .status_2 = 1,
            .status_3 = 1,
            .u1 = 110e3,
            .u2 = 20e3,
            .u3 = 10e3,
            .sn_1 = 1e6,
            .sn_2 = 1e6,
            .sn_3 = 1e6,
            .uk_12 = 0.1,
            .uk_13 = 0.2,
            .uk_23 = 0.26,
            .tap_size = 1000.0};
}

// Listed in reverse: node 1 is bus 0, node 3 is bus 2.
PgmInput three_winding_net() {
    return with_nodes({{3, 10e3}, {2, 20e3}, {1, 110e3}});
}

TEST(ThreeWinding, EqualRatingsGivePlainStarEquivalentAndUnitRatios) {
    PgmInput input = three_winding_net();
    PgmThreeWindingTransformer t = three_winding();
    // No-load current belongs to winding 1's branch; windings 2 and 3 get zero shunt admittance.
    t.i0 = 0.01;
    // Winding 2 is off; its status passes through as that branch's from_status.
    t.status_2 = 0;
    input.data.three_winding_transformer = {t};
    const auto out = convert(input);

    ASSERT_EQ(out.buses.size(), 4u);
    // The star bus follows the three node buses, so its index is 3. It is rated at winding 1's
    // node voltage, 110 kV.
    const Bus& star = out.buses[3];
    EXPECT_EQ(star.index, 3u);
    EXPECT_EQ(star.u_rated, 110e3);
    EXPECT_EQ(star.bus_type, BusType::PQ);
    EXPECT_TRUE(star.zip_terms.empty());

    ASSERT_EQ(out.transformers.size(), 3u);
    // Star values 0.02, 0.08 and 0.18. With sn equal to the base, each winding's y_series is -j /
    // uk_star, for example -50j for winding 1.
    const double uk_star[3] = {(0.1 + 0.2 - 0.26) / 2, (0.1 + 0.26 - 0.2) / 2,
                               (0.2 + 0.26 - 0.1) / 2};
    // Winding w runs from its node's bus, nodes 1 to 3 being buses 0 to 2, to star bus 3.
    const std::uint64_t from[3] = {0, 1, 2};
    const std::uint8_t status[3] = {1, 0, 1};
    for (int w = 0; w < 3; ++w) {
        const Transformer& tr = out.transformers[w];
        const std::string what = "winding " + std::to_string(w + 1);
        expect_near(tr.y_series, {0.0, -1.0 / uk_star[w]}, 1e-12, what);
        expect_near(tr.tap, {1.0, 0.0}, 1e-15, what);
        EXPECT_EQ(tr.from, from[w]) << what;
        EXPECT_EQ(tr.to, 3u) << what;
        EXPECT_EQ(tr.from_status, status[w]) << what;
        // The star side of every winding branch has status 1.
        EXPECT_EQ(tr.to_status, 1) << what;
    }
    // -j * i0 = -0.01j on winding 1 only.
    expect_near(out.transformers[0].y_shunt, {0.0, -0.01}, 1e-15, "winding 1 shunt");
    EXPECT_EQ(out.transformers[1].y_shunt, C(0.0, 0.0));
    EXPECT_EQ(out.transformers[2].y_shunt, C(0.0, 0.0));
    // Winding 1 carries no phase at all: its imaginary part is exactly zero.
    EXPECT_EQ(out.transformers[0].tap.imag(), 0.0);
}

TEST(ThreeWinding, ClockZeroLeavesTheSineOfTwoPi) {
    // phi = 12 pi / 6 in doubles is not exactly 2 pi; its sine is about -2.45e-16.
    PgmInput input = three_winding_net();
    input.data.three_winding_transformer = {three_winding()};
    const auto out = convert(input);
    // Windings 2 and 3 turn by (12 - 0) * pi / 6, whose double sine is not zero.
    EXPECT_NE(out.transformers[1].tap.imag(), 0.0);
    // Matching this value to 1e-30 shows the clock-0 phase is taken from 12 - clock like any
    // other, not set to zero; winding 3 must agree.
    EXPECT_NEAR(out.transformers[1].tap.imag(), -2.4492935982947064e-16, 1e-30);
    EXPECT_NEAR(out.transformers[2].tap.imag(), -2.4492935982947064e-16, 1e-30);
}

TEST(ThreeWinding, TappedFirstVoltageOfZeroGivesAWindingOneTapWithoutANumber) {
    // u1' = 110 kV - 110 x 1 kV = 0: a_1 = (0 ur1) / (ur1 0) is NaN, and so is a_1 * 0.0, its
    // imaginary part; no part of that tap may read as a plain zero.
    PgmInput input = three_winding_net();
    PgmThreeWindingTransformer t = three_winding();
    // -110 steps of 1 kV take winding 1 (the untouched tap side) from 110 kV down to 0.
    t.tap_pos = -110;
    t.tap_min = -200;
    t.tap_max = 200;
    input.data.three_winding_transformer = {t};
    const auto out = convert(input);
    EXPECT_TRUE(std::isnan(out.transformers[0].tap.real()));
    EXPECT_TRUE(std::isnan(out.transformers[0].tap.imag()));
}

TEST(ThreeWinding, ClockShiftsOnTheWindingsOwnSide) {
    PgmInput input = three_winding_net();
    PgmThreeWindingTransformer t = three_winding();
    t.clock_12 = 1;  // (12 - 1) * 30 = 330 degrees
    t.clock_13 = 11; // 30 degrees
    input.data.three_winding_transformer = {t};
    const auto out = convert(input);
    // Winding 2 turns by 330 degrees: cos = sqrt(3)/2 and sin = -0.5.
    expect_near(out.transformers[1].tap, {kS3, -0.5}, 1e-15, "winding 2");
    // Winding 3 turns by 30 degrees: sin = +0.5.
    expect_near(out.transformers[2].tap, {kS3, 0.5}, 1e-15, "winding 3");
}

struct ThreeTapCase {
    std::string name;
    // 0 taps winding 1, 1 taps winding 2, and any other value taps winding 3.
    std::uint8_t tap_side;
    std::int32_t tap_pos, tap_min, tap_max;
    // Expected ratio of each winding's branch.
    C tap[3];
};

class ThreeWindingTaps : public testing::TestWithParam<ThreeTapCase> {};

TEST_P(ThreeWindingTaps, TappedWindingAndSign) {
    const ThreeTapCase& c = GetParam();
    PgmInput input = three_winding_net();
    PgmThreeWindingTransformer t = three_winding();
    t.tap_side = c.tap_side;
    t.tap_pos = c.tap_pos;
    t.tap_min = c.tap_min;
    t.tap_max = c.tap_max;
    // With neutral 0 the steps equal the position, negated when tap_max is not above tap_min. The
    // cases show no clamping into the limits here, unlike the two-winding record.
    t.tap_nom = 0;
    input.data.three_winding_transformer = {t};
    const auto out = convert(input);
    // Tapping winding 1 by +10 kV makes u1' = 120 kV, so windings 2 and 3 get (20 * 110) / (20 *
    // 120) = 110/120 and winding 1 keeps 1. Equal or reversed limits negate: -10 kV gives 110/100,
    // and -2 kV gives 110/108. Winding 2 up 3 kV gives 23/20, and side 9 taps winding 3 down 2 kV,
    // giving 8/10.
    for (int w = 0; w < 3; ++w) {
        // 1e-14 leaves room for the clock-0 sine of about 2.45e-16 on windings 2 and 3.
        expect_near(out.transformers[w].tap, c.tap[w], 1e-14, "winding " + std::to_string(w + 1));
    }
}

// Every winding is referred to winding 1's tapped voltage u1', so tapping winding 1 changes
// the ratios of windings 2 and 3 (u1/u1') and leaves its own at 1.
INSTANTIATE_TEST_SUITE_P(
    Taps, ThreeWindingTaps,
    testing::Values(
        ThreeTapCase{"Winding1Unclamped", 0, 10, -5, 5, {1.0, 110.0 / 120.0, 110.0 / 120.0}},
        ThreeTapCase{
            "Winding1NegatedWhenLimitsEqual", 0, 10, 0, 0, {1.0, 110.0 / 100.0, 110.0 / 100.0}},
        ThreeTapCase{
            "Winding1NegatedWhenLimitsReversed", 0, 2, 5, -5, {1.0, 110.0 / 108.0, 110.0 / 108.0}},
        ThreeTapCase{"Winding2", 1, 3, -5, 5, {1.0, 23.0 / 20.0, 1.0}},
        ThreeTapCase{"Winding3ForAnyOtherSide", 9, -2, -5, 5, {1.0, 1.0, 8.0 / 10.0}}),
    [](const testing::TestParamInfo<ThreeTapCase>& info) { return info.param.name; });

// Reference for unequal ratings: pairwise uk and pk referred to sn_1 through the smaller
// rating, star values on the sn_1 base; on the system base each winding's impedance is then
// z = uk_star * s_base / sn_1 and r = pk_star * s_base / sn_1^2, whatever its own rating.
TEST(ThreeWinding, UnequalRatingsReferToTheFirstRating) {
    // Ratings of 40, 25 and 10 MVA; the smaller of each pair limits that pair's test values.
    const double sn[3] = {40e6, 25e6, 10e6};
    PgmInput input = three_winding_net();
    PgmThreeWindingTransformer t = three_winding();
    t.sn_1 = sn[0];
    t.sn_2 = sn[1];
    t.sn_3 = sn[2];
    t.uk_12 = 0.12;
    t.uk_13 = 0.08;
    t.uk_23 = 0.06;
    t.pk_12 = 100e3;
    t.pk_13 = 30e3;
    t.pk_23 = 20e3;
    input.data.three_winding_transformer = {t};
    const double s_base = 1e6;
    const auto out = convert(input, s_base);

    // Each pair's values are referred to sn_1 by sn_1 / min(pair): 40/25 = 1.6 for 1-2, and 40/10
    // = 4 for 1-3 and 2-3.
    const double f12 = sn[0] / 25e6;
    const double f13 = sn[0] / 10e6;
    const double f23 = sn[0] / 10e6;
    // Referred: uk12 = 0.192, uk13 = 0.32 and uk23 = 0.24. The star values are 0.136, 0.056 and
    // 0.184.
    const double uk12 = 0.12 * f12, uk13 = 0.08 * f13, uk23 = 0.06 * f23;
    // Losses scale with the square of the same factors, 2.56 and 16.
    const double pk12 = 100e3 * f12 * f12, pk13 = 30e3 * f13 * f13, pk23 = 20e3 * f23 * f23;
    const double uk_star[3] = {(uk12 + uk13 - uk23) / 2, (uk12 + uk23 - uk13) / 2,
                               (uk13 + uk23 - uk12) / 2};
    const double pk_star[3] = {(pk12 + pk13 - pk23) / 2, (pk12 + pk23 - pk13) / 2,
                               (pk13 + pk23 - pk12) / 2};
    for (int w = 0; w < 3; ++w) {
        // On 1 MVA, winding 1's impedance is 0.136 / 40 = 0.0034 per unit.
        const double z = std::abs(uk_star[w]) * s_base / sn[0];
        const double r = pk_star[w] * s_base / (sn[0] * sn[0]);
        // x takes uk_star's sign and is 0 when r is not below z.
        const double x = (z > r ? std::sqrt(z * z - r * r) : 0.0) * (uk_star[w] < 0 ? -1 : 1);
        const C want = 1.0 / C(r, x);
        // Tolerance relative to the admittance, which grows as the per-unit impedance shrinks.
        expect_near(out.transformers[w].y_series, want, 1e-12 * std::abs(want),
                    "winding " + std::to_string(w + 1));
    }
}

TEST(ThreeWinding, ExtremePositionsAndClocksDoNotWrap) {
    // tap_pos - tap_nom = 2^32 - 1 steps and 12 - clock_12 = 2^31 + 12 lie outside 32 bits;
    // wrapped, the tap would move by -1 step and the phase would change sign.
    PgmInput input = three_winding_net();
    PgmThreeWindingTransformer t = three_winding();
    // Side 2 taps winding 3.
    t.tap_side = 2;
    t.tap_pos = std::numeric_limits<std::int32_t>::max();
    t.tap_nom = std::numeric_limits<std::int32_t>::min();
    t.tap_max = 1;
    t.tap_size = 1e-6;
    t.clock_12 = std::numeric_limits<std::int32_t>::min();
    // Winding 3's phase is then 12 * pi / 6, which leaves only a tiny sine.
    t.clock_13 = 0;
    input.data.three_winding_transformer = {t};
    const auto out = convert(input);
    // The unwrapped 2147483660 half-hours, turned into radians in double.
    const double phi2 = (2147483660.0 * kPi) / 6.0;
    expect_near(out.transformers[1].tap, {std::cos(phi2), std::sin(phi2)}, 1e-15, "winding 2");
    // Winding 3's ratio is (10e3 + du) / 10e3, with du = 4294967295 * 1e-6 V.
    expect_near(out.transformers[2].tap, {1.0 + 4294967295.0 * 1e-6 / 10e3, 0.0}, 1e-15,
                "winding 3");
}

TEST(ThreeWinding, MissingRatingIsIgnoredInTheRatingMinimum) {
    // sn_2 NaN: winding 2 is NaN, but m12 = sn_1 and m23 = sn_3 keep winding 1 finite.
    PgmInput input = three_winding_net();
    PgmThreeWindingTransformer t = three_winding();
    t.sn_2 = kNaN;
    t.sn_3 = 0.5e6;
    t.uk_23 = 0.1;
    input.data.three_winding_transformer = {t};
    const auto out = convert(input);
    // fmin drops the NaN, so m12 = 1e6 and m13 = m23 = 0.5e6. That refers uk13 to 0.4 and uk23 to
    // 0.2, so winding 1's star value is (0.1 + 0.4 - 0.2) / 2 = 0.15 and y = -j / 0.15.
    const double uk1 = (0.1 + 0.2 * 2.0 - 0.1 * 2.0) / 2; // uk13, uk23 referred by 1e6/0.5e6
    expect_near(out.transformers[0].y_series, {0.0, -1.0 / uk1}, 1e-9, "winding 1");
    // Winding 2's star value is scaled by sn_2 / sn_1, which is NaN.
    EXPECT_TRUE(std::isnan(out.transformers[1].y_series.imag()));
}

TEST(ThreeWinding, StarBusesAreNumberedAfterNodesAndBeforeSlackBuses) {
    PgmInput input = three_winding_net();
    PgmThreeWindingTransformer a = three_winding();
    PgmThreeWindingTransformer b = three_winding();
    // Record b puts winding 1 on node 3 (10 kV) and winding 3 on node 1, so its star bus 4 is
    // rated 10 kV.
    b.node_1 = 3;
    b.node_3 = 1;
    input.data.three_winding_transformer = {a, b};
    // The two-winding record comes first in the transformer list, ahead of all three-winding
    // branches.
    input.data.transformer = {two_winding(1, 2)};
    // The source's slack bus comes after both star buses, as bus 5.
    input.data.source = {{.id = 1, .node = 1, .status = 1, .u_ref = 1.0, .sk = 1e9}};
    const auto out = convert(input);
    ASSERT_EQ(out.buses.size(), 6u);
    EXPECT_EQ(out.buses[3].u_rated, 110e3);
    EXPECT_EQ(out.buses[4].u_rated, 10e3);
    EXPECT_EQ(out.buses[5].bus_type, BusType::Slack);
    ASSERT_EQ(out.transformers.size(), 7u);
    EXPECT_EQ(out.transformers[0].to, 1u); // the two-winding record first
    const std::uint64_t to[6] = {3, 3, 3, 4, 4, 4};
    // Record b's windings leave from node 3, 2, 1, that is buses 2, 1, 0.
    const std::uint64_t from[6] = {0, 1, 2, 2, 1, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out.transformers[1 + i].to, to[i]) << i;
        EXPECT_EQ(out.transformers[1 + i].from, from[i]) << i;
    }
    // The source branch is the last line, from slack bus 5.
    EXPECT_EQ(out.lines.back().from, 5u);
}

TEST(ThreeWinding, EveryNodeIsNeededWhateverTheStatuses) {
    PgmInput input = three_winding_net();
    PgmThreeWindingTransformer t = three_winding();
    t.node_3 = 42;
    // All three windings are off, yet node_3 42 is still looked up and refused.
    t.status_1 = t.status_2 = t.status_3 = 0;
    input.data.three_winding_transformer = {t};
    EXPECT_EQ(conversion_fault(input), "`three_winding_transformer` record 30 names node 42 as "
                                       "`node_3`, but no node has id 42");
}

// ---------------------------------------------------------------------------------------------
// Exact arithmetic: every converted value equals its per-unit formula as written, bit for bit,
// over random records. The references below follow the formulas, not the conversion's code: a
// reordered product or sum, a value converted to double at another point, or separate sin and
// cos calls change the last bit of many of these values.

class RandomRecords {
public:
    // A fixed seed per test makes every run draw the same records.
    explicit RandomRecords(std::uint64_t seed) : gen_(seed) {}

    // A fresh distribution per call draws from the one shared engine, so the order of calls fixes
    // the values.
    double uniform(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(gen_);
    }
    std::int32_t integer(std::int32_t lo, std::int32_t hi) {
        return std::uniform_int_distribution<std::int32_t>(lo, hi)(gen_);
    }
    template <class T> T pick(std::initializer_list<T> values) {
        // Draws an index uniformly. A value listed twice is picked twice as often: {0, 1, 1} gives
        // status 1 two times in three.
        return values.begin()[integer(0, static_cast<std::int32_t>(values.size()) - 1)];
    }
    // Powers in W or var, a few exactly zero so that signed zeros show up.
    double power() { return integer(0, 9) == 0 ? 0.0 : uniform(-2e6, 2e6); }

    // Nodes with ids in random order and rated voltages from 230 V to 400 kV.
    std::vector<PgmNode> nodes(std::size_t n) {
        std::vector<PgmNode> out;
        for (std::size_t i = 0; i < n; ++i) {
            // Ids 1000 * (i + 1) plus 0 to 999 fall in disjoint blocks, so they are distinct.
            // Shuffling then removes any link between file order and rank.
            out.push_back({1000 * (i + 1) + static_cast<std::uint64_t>(integer(0, 999)),
                           uniform(230.0, 400e3)});
        }
        // The shuffle uses the same engine, so it also advances the draw sequence.
        std::shuffle(out.begin(), out.end(), gen_);
        return out;
    }

private:
    // A 64-bit Mersenne twister, deterministic for a given seed.
    std::mt19937_64 gen_;
};

// Node id -> bus index: the rank of the id among all node ids.
std::map<std::uint64_t, std::uint64_t> ranks(const std::vector<PgmNode>& nodes) {
    // The map keeps ids sorted as unsigned values. Its keys are distinct, which matches the
    // conversion because nodes() never repeats an id.
    std::map<std::uint64_t, std::uint64_t> rank;
    for (const PgmNode& n : nodes) {
        rank[n.id] = 0;
    }
    std::uint64_t k = 0;
    for (auto& [id, r] : rank) {
        r = k++;
    }
    return rank;
}

// Node id to rated voltage, for the per-unit bases of the references.
std::map<std::uint64_t, double> rated(const std::vector<PgmNode>& nodes) {
    std::map<std::uint64_t, double> u;
    for (const PgmNode& n : nodes) {
        u[n.id] = n.u_rated;
    }
    return u;
}

TEST(ExactArithmetic, LoadsAndGeneratorsSumInPassAndFileOrder) {
    RandomRecords rnd(21);
    PgmInput input = with_nodes(rnd.nodes(5));
    PgmData& d = input.data;
    // Targets are every node id plus 77.
    std::vector<std::uint64_t> targets;
    for (const PgmNode& n : d.node) {
        targets.push_back(n.id);
    }
    targets.push_back(77); // no node has this id
    auto node = [&] {
        return targets[rnd.integer(0, static_cast<std::int32_t>(targets.size()) - 1)];
    };
    // Types 0, 3, 7 and 255 all fall into the constant-power sums; only 1 and 2 make terms.
    auto type = [&] { return rnd.pick<std::uint8_t>({0, 0, 1, 2, 3, 7, 255}); };
    // One record in four is off.
    auto status = [&] { return rnd.pick<std::uint8_t>({0, 1, 1, 1}); };
    for (int i = 0; i < 60; ++i) {
        // Ids are shared within a section, which injections ignore.
        d.sym_load.push_back({.id = 1,
                              .node = node(),
                              .status = status(),
                              .type = type(),
                              .p_specified = rnd.power(),
                              .q_specified = rnd.power()});
        d.sym_gen.push_back({.id = 2,
                             .node = node(),
                             .status = status(),
                             .type = type(),
                             .p_specified = rnd.power(),
                             .q_specified = rnd.power()});
        d.asym_load.push_back({.id = 3,
                               .node = node(),
                               .status = status(),
                               .type = type(),
                               .p_specified = {rnd.power(), rnd.power(), rnd.power()},
                               .q_specified = {rnd.power(), rnd.power(), rnd.power()}});
        d.asym_gen.push_back({.id = 4,
                              .node = node(),
                              .status = status(),
                              .type = type(),
                              .p_specified = {rnd.power(), rnd.power(), rnd.power()},
                              .q_specified = {rnd.power(), rnd.power(), rnd.power()}});
    }
    // A random power base, so no result leans on 1 MVA.
    const double s_base = rnd.uniform(1e5, 1e8);

    // Per node id: the running sums (absent until first use) and the term list.
    std::map<std::uint64_t, double> active;
    std::map<std::uint64_t, double> reactive;
    std::map<std::uint64_t, std::vector<ZipTerm>> terms;
    // The sign is applied before division by the base: (p * sign) / s_base. Type 1 appends an
    // impedance term, type 2 a current term, and anything else adds to the running sums.
    auto add = [&](std::uint64_t id, std::uint8_t t, double p, double q, double sign) {
        const double p1 = (p * sign) / s_base;
        const double q1 = (q * sign) / s_base;
        if (t == 1) {
            terms[id].push_back({p1, q1, ZipKind::ConstantImpedance});
        } else if (t == 2) {
            terms[id].push_back({p1, q1, ZipKind::ConstantCurrent});
        } else {
            // A sum absent until first use starts from 0.0, so a first value of -0.0 becomes +0.0
            // in the sum while a term keeps -0.0.
            active[id] = (active.count(id) ? active[id] : 0.0) + p1;
            reactive[id] = (reactive.count(id) ? reactive[id] : 0.0) + q1;
        }
    };
    // The passes run sym_load (-1), sym_gen (+1), asym_load, asym_gen, each in file order and
    // skipping off records. Entries for node 77 are made here but never read, since the check
    // walks real node ids.
    for (const auto& r : d.sym_load) {
        if (r.status != 0)
            add(r.node, r.type, r.p_specified, r.q_specified, -1.0);
    }
    for (const auto& r : d.sym_gen) {
        if (r.status != 0)
            add(r.node, r.type, r.p_specified, r.q_specified, +1.0);
    }
    for (const auto& r : d.asym_load) {
        if (r.status != 0)
            add(r.node, r.type, (r.p_specified[0] + r.p_specified[1]) + r.p_specified[2],
                (r.q_specified[0] + r.q_specified[1]) + r.q_specified[2], -1.0);
    }
    for (const auto& r : d.asym_gen) {
        if (r.status != 0)
            add(r.node, r.type, (r.p_specified[0] + r.p_specified[1]) + r.p_specified[2],
                (r.q_specified[0] + r.q_specified[1]) + r.q_specified[2], +1.0);
    }

    const auto out = convert(input, s_base);
    const auto rank = ranks(d.node);
    ASSERT_EQ(out.buses.size(), d.node.size());
    for (const auto& [id, i] : rank) {
        const Bus& b = out.buses[i];
        const std::string what = "node " + std::to_string(id);
        expect_bits(b.p_spec, active.count(id) ? active[id] : 0.0, what + " p_spec");
        expect_bits(b.q_spec, reactive.count(id) ? reactive[id] : 0.0, what + " q_spec");
        // operator[] gives an empty term list for a node that received no terms.
        const std::vector<ZipTerm>& want = terms[id];
        ASSERT_EQ(b.zip_terms.size(), want.size()) << what;
        for (std::size_t k = 0; k < want.size(); ++k) {
            expect_bits(b.zip_terms[k].p, want[k].p, what + " term p");
            expect_bits(b.zip_terms[k].q, want[k].q, what + " term q");
            EXPECT_EQ(b.zip_terms[k].kind, want[k].kind) << what;
        }
    }
}

TEST(ExactArithmetic, LinesOnTheirConnectedSidesBase) {
    RandomRecords rnd(22);
    PgmInput input = with_nodes(rnd.nodes(6));
    PgmData& d = input.data;
    for (int i = 0; i < 200; ++i) {
        // Both sides closed two times in five, each single side once, and both open once.
        const auto pair = rnd.pick<std::pair<std::uint8_t, std::uint8_t>>(
            {{1, 1}, {1, 1}, {1, 0}, {0, 1}, {0, 0}});
        // Both ends are drawn independently and may be the same node.
        d.line.push_back({.id = 1,
                          .from_node = d.node[rnd.integer(0, 5)].id,
                          .to_node = d.node[rnd.integer(0, 5)].id,
                          .from_status = pair.first,
                          .to_status = pair.second,
                          .r1 = rnd.uniform(0.0, 20.0),
                          .x1 = rnd.uniform(-5.0, 40.0),
                          .c1 = rnd.uniform(0.0, 1e-5)});
    }
    const double s_base = rnd.uniform(1e5, 1e8);
    const double freq = rnd.uniform(45.0, 65.0);
    const auto out = convert(input, s_base, freq);

    // omega = freq * 2 pi.
    const double omega = freq * 6.283185307179586;
    const auto rank = ranks(d.node);
    const auto u = rated(d.node);
    std::vector<Line> want;
    for (const PgmLine& l : d.line) {
        if (l.from_status == 1 && l.to_status == 1) {
            // Both sides closed: the from node's base Z_b = u^2 / s_base, with r / Z_b, x / Z_b
            // and b = (c1 * omega) * Z_b.
            const double z_b = (u.at(l.from_node) * u.at(l.from_node)) / s_base;
            want.push_back({rank.at(l.from_node), rank.at(l.to_node), l.r1 / z_b, l.x1 / z_b,
                            (l.c1 * omega) * z_b, 0.0});
        } else if ((l.from_status == 1 && l.to_status == 0) ||
                   (l.from_status == 0 && l.to_status == 1)) {
            // One closed side: a self-loop on that side's node with r = x = 0 and b = Z_b * (c1 *
            // omega), with the operands in this order, unlike the closed case.
            const std::uint64_t id = l.from_status == 1 ? l.from_node : l.to_node;
            const double z_b = (u.at(id) * u.at(id)) / s_base;
            want.push_back({rank.at(id), rank.at(id), 0.0, 0.0, z_b * (l.c1 * omega), 0.0});
        }
    }
    // Both-open lines produce nothing, so want and out line up in file order.
    ASSERT_EQ(out.lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string what = "line " + std::to_string(i);
        EXPECT_EQ(out.lines[i].from, want[i].from) << what;
        EXPECT_EQ(out.lines[i].to, want[i].to) << what;
        expect_bits(out.lines[i].r, want[i].r, what + " r");
        expect_bits(out.lines[i].x, want[i].x, what + " x");
        expect_bits(out.lines[i].b, want[i].b, what + " b");
        expect_bits(out.lines[i].g, 0.0, what + " g");
    }
}

TEST(ExactArithmetic, SourcesShuntsAndRegulators) {
    RandomRecords rnd(23);
    PgmInput input = with_nodes(rnd.nodes(40));
    PgmData& d = input.data;
    for (int i = 0; i < 100; ++i) {
        d.source.push_back({.id = 1,
                            .node = d.node[rnd.integer(0, 39)].id,
                            .status = rnd.pick<std::uint8_t>({0, 1, 1}),
                            .u_ref = rnd.uniform(0.9, 1.1),
                            .sk = rnd.uniform(1e6, 1e10),
                            .rx_ratio = rnd.pick<double>({0.0, 0.1, rnd.uniform(0.0, 2.0)})});
        // Shunts are off one time in three, and their conductance and susceptance may be negative.
        d.shunt.push_back({.id = 2,
                           .node = d.node[rnd.integer(0, 39)].id,
                           .status = rnd.pick<std::uint8_t>({0, 1, 1}),
                           .g1 = rnd.uniform(-1e-2, 1e-2),
                           .b1 = rnd.uniform(-1e-2, 1e-2)});
    }
    // One generator and one regulator per node: every regulator reaches a bus of its own, and
    // acts when its generator is in service.
    for (std::size_t i = 0; i < d.node.size(); ++i) {
        // Generator 500 + i sits on node i, so each node has at most one regulated generator.
        d.sym_gen.push_back(
            {.id = 500 + i, .node = d.node[i].id, .status = rnd.pick<std::uint8_t>({0, 1, 1})});
        d.voltage_regulator.push_back(
            {.id = 600 + i,
             .regulated_object = 500 + i,
             .status = 1,
             .u_ref = rnd.uniform(0.9, 1.1),
             .q_min = rnd.integer(0, 3) == 0 ? kNaN : rnd.uniform(-1e7, 0.0),
             .q_max = rnd.integer(0, 3) == 0 ? kNaN : rnd.uniform(0.0, 1e7)});
    }
    const double s_base = rnd.uniform(1e5, 1e8);
    const auto out = convert(input, s_base);
    const auto shunts = value_of(pgm_shunts_1ph(input, s_base));
    const auto rank = ranks(d.node);
    const auto u = rated(d.node);
    const std::size_t n = d.node.size();

    for (const PgmVoltageRegulator& reg : d.voltage_regulator) {
        // Recovers the node position from the generator id.
        const std::size_t k = reg.regulated_object - 500;
        const Bus& b = out.buses[rank.at(d.node[k].id)];
        // An off generator leaves its bus as a flat-start PQ bus with open limits.
        if (d.sym_gen[k].status == 0) {
            EXPECT_EQ(b.bus_type, BusType::PQ);
            expect_bits(b.voltage_mag, 1.0, "unregulated voltage");
            expect_bits(b.q_min, -kInf, "q_min");
            expect_bits(b.q_max, kInf, "q_max");
            continue;
        }
        EXPECT_EQ(b.bus_type, BusType::PV);
        expect_bits(b.voltage_mag, reg.u_ref, "regulated voltage");
        // A NaN limit means no limit; otherwise it is divided by the base.
        expect_bits(b.q_min, std::isnan(reg.q_min) ? -kInf : reg.q_min / s_base, "q_min");
        expect_bits(b.q_max, std::isnan(reg.q_max) ? kInf : reg.q_max / s_base, "q_max");
    }

    std::size_t j = 0;
    for (const PgmSource& s : d.source) {
        if (s.status == 0) {
            continue;
        }
        const std::string what = "source " + std::to_string(j);
        // z = s_base / sk, x = z / sqrt(rx^2 + 1) and r = rx * x, in that order of operations.
        const double z = s_base / s.sk;
        const double x = z / std::sqrt(s.rx_ratio * s.rx_ratio + 1.0);
        const double r = s.rx_ratio * x;
        ASSERT_LT(n + j, out.buses.size()) << what;
        // There are no file lines, so source j owns slack bus n + j and line j.
        const Bus& b = out.buses[n + j];
        EXPECT_EQ(b.index, n + j) << what;
        EXPECT_EQ(b.bus_type, BusType::Slack) << what;
        expect_bits(b.voltage_mag, s.u_ref, what + " u_ref");
        expect_bits(b.u_rated, u.at(s.node), what + " u_rated");
        ASSERT_LT(j, out.lines.size()) << what;
        const Line& l = out.lines[j];
        EXPECT_EQ(l.from, n + j) << what;
        EXPECT_EQ(l.to, rank.at(s.node)) << what;
        expect_bits(l.r, r, what + " r");
        expect_bits(l.x, x, what + " x");
        expect_bits(l.b, 0.0, what + " b");
        expect_bits(l.g, 0.0, what + " g");
        ++j;
    }
    EXPECT_EQ(out.buses.size(), n + j);
    EXPECT_EQ(out.lines.size(), j);

    std::size_t k = 0;
    for (const PgmShunt& s : d.shunt) {
        if (s.status == 0) {
            continue;
        }
        const std::string what = "shunt " + std::to_string(k);
        // m = s_base / u^2, and y = g1 / m: a division by m, not a multiplication by Z_b.
        const double m = s_base / (u.at(s.node) * u.at(s.node));
        ASSERT_LT(k, shunts.size()) << what;
        EXPECT_EQ(shunts[k].bus_index, rank.at(s.node)) << what;
        expect_bits(shunts[k].y, C(s.g1 / m, s.b1 / m), what);
        ++k;
    }
    EXPECT_EQ(shunts.size(), k);
}

TEST(ExactArithmetic, TwoWindingTransformers) {
    RandomRecords rnd(24);
    PgmInput input = with_nodes(rnd.nodes(4));
    PgmData& d = input.data;
    for (int i = 0; i < 300; ++i) {
        // The draws include reversed and equal tap limits, positions outside the limits, clocks -2
        // to 13 and negative uk. A tap_side other than 0 taps the to side.
        d.transformer.push_back({.id = 1,
                                 .from_node = d.node[rnd.integer(0, 3)].id,
                                 .to_node = d.node[rnd.integer(0, 3)].id,
                                 .from_status = rnd.pick<std::uint8_t>({0, 1, 1}),
                                 .to_status = rnd.pick<std::uint8_t>({0, 1, 1}),
                                 .u1 = rnd.uniform(1e3, 400e3),
                                 .u2 = rnd.uniform(230.0, 150e3),
                                 .sn = rnd.uniform(1e4, 1e9),
                                 .uk = rnd.uniform(-0.05, 0.25),
                                 .pk = rnd.uniform(0.0, 1e6),
                                 .i0 = rnd.uniform(0.0, 0.05),
                                 .p0 = rnd.uniform(0.0, 1e5),
                                 .clock = rnd.integer(-2, 13),
                                 .tap_side = rnd.pick<std::uint8_t>({0, 0, 1, 2, 255}),
                                 .tap_pos = rnd.integer(-15, 15),
                                 .tap_min = rnd.integer(-10, 10),
                                 .tap_max = rnd.integer(-10, 10),
                                 .tap_nom = rnd.integer(-5, 5),
                                 .tap_size = rnd.uniform(0.0, 3000.0)});
    }
    const double s_base = rnd.uniform(1e5, 1e8);
    const auto out = convert(input, s_base);
    const auto rank = ranks(d.node);
    ASSERT_EQ(out.transformers.size(), d.transformer.size());
    for (std::size_t i = 0; i < d.transformer.size(); ++i) {
        const PgmTransformer& t = d.transformer[i];
        const std::string what = "transformer " + std::to_string(i);
        // The position is clamped into the sorted limits whatever their written order.
        const std::int32_t lo = std::min(t.tap_min, t.tap_max);
        const std::int32_t hi = std::max(t.tap_min, t.tap_max);
        const std::int32_t c = t.tap_pos < lo ? lo : std::min(t.tap_pos, hi);
        // A range written backwards (tap_max not above tap_min) turns the tap the other way.
        const double steps = static_cast<double>(c - t.tap_nom);
        // The steps are negated unless tap_max is above tap_min.
        const double du = (t.tap_max > t.tap_min ? steps : -steps) * t.tap_size;
        // The two-winding phase is +clock * 30 degrees, unlike the three-winding (12 - clock).
        const double theta = (static_cast<double>(t.clock) * 3.141592653589793) / 6.0;
        double sin_t = 0.0;
        double cos_t = 0.0;
        ::sincos(theta, &sin_t, &cos_t);
        const double k = t.tap_side == 0 ? (du + t.u1) / t.u1 : t.u2 / (du + t.u2);
        // The admittances are taken on u2 as both voltage and base, so the node rating never
        // enters.
        const auto adm = fluxweave::network::transformer_admittances_ex(t.u2, t.u2, t.sn, t.uk,
                                                                        t.pk, t.i0, t.p0, s_base);
        const Transformer& got = out.transformers[i];
        // tap = (k * cos, k * sin), each product formed once.
        expect_bits(got.tap, C(k * cos_t, k * sin_t), what + " tap");
        expect_bits(got.y_series, adm.y_series, what + " y_series");
        expect_bits(got.y_shunt, adm.y_shunt, what + " y_shunt");
        EXPECT_EQ(got.from, rank.at(t.from_node)) << what;
        EXPECT_EQ(got.to, rank.at(t.to_node)) << what;
        EXPECT_EQ(got.from_status, t.from_status) << what;
        EXPECT_EQ(got.to_status, t.to_status) << what;
    }
}

TEST(ExactArithmetic, ThreeWindingTransformers) {
    RandomRecords rnd(25);
    PgmInput input = with_nodes(rnd.nodes(5));
    PgmData& d = input.data;
    // A rating is NaN one time in twenty.
    auto rating = [&] { return rnd.integer(0, 19) == 0 ? kNaN : rnd.uniform(1e5, 1e8); };
    for (int i = 0; i < 300; ++i) {
        // Side 3 counts as winding 3. Clocks run -1 to 13, and positions are not limited to the
        // tap range.
        d.three_winding_transformer.push_back({.id = 1,
                                               .node_1 = d.node[rnd.integer(0, 4)].id,
                                               .node_2 = d.node[rnd.integer(0, 4)].id,
                                               .node_3 = d.node[rnd.integer(0, 4)].id,
                                               .status_1 = rnd.pick<std::uint8_t>({0, 1, 1}),
                                               .status_2 = rnd.pick<std::uint8_t>({0, 1, 1}),
                                               .status_3 = rnd.pick<std::uint8_t>({0, 1, 1}),
                                               .u1 = rnd.uniform(20e3, 400e3),
                                               .u2 = rnd.uniform(1e3, 150e3),
                                               .u3 = rnd.uniform(230.0, 30e3),
                                               .sn_1 = rating(),
                                               .sn_2 = rating(),
                                               .sn_3 = rating(),
                                               .uk_12 = rnd.uniform(0.02, 0.2),
                                               .uk_13 = rnd.uniform(0.02, 0.2),
                                               .uk_23 = rnd.uniform(0.02, 0.2),
                                               .pk_12 = rnd.uniform(0.0, 5e5),
                                               .pk_13 = rnd.uniform(0.0, 5e5),
                                               .pk_23 = rnd.uniform(0.0, 5e5),
                                               .i0 = rnd.uniform(0.0, 0.05),
                                               .p0 = rnd.uniform(0.0, 1e5),
                                               .clock_12 = rnd.integer(-1, 13),
                                               .clock_13 = rnd.integer(-1, 13),
                                               .tap_side = rnd.pick<std::uint8_t>({0, 1, 2, 3}),
                                               .tap_pos = rnd.integer(-15, 15),
                                               .tap_min = rnd.integer(-10, 10),
                                               .tap_max = rnd.integer(-10, 10),
                                               .tap_nom = rnd.integer(-5, 5),
                                               .tap_size = rnd.uniform(0.0, 3000.0)});
    }
    const double s_base = rnd.uniform(1e5, 1e8);
    const auto out = convert(input, s_base);
    const auto rank = ranks(d.node);
    const auto u = rated(d.node);
    const std::size_t n = d.node.size();
    // One star bus and three branches per record, whatever its statuses.
    ASSERT_EQ(out.buses.size(), n + d.three_winding_transformer.size());
    ASSERT_EQ(out.transformers.size(), 3 * d.three_winding_transformer.size());
    for (std::size_t i = 0; i < d.three_winding_transformer.size(); ++i) {
        const PgmThreeWindingTransformer& t = d.three_winding_transformer[i];
        const std::string what = "three-winding " + std::to_string(i);
        const double ur[3] = {u.at(t.node_1), u.at(t.node_2), u.at(t.node_3)};

        // The steps are unclamped, negated when tap_max is not above tap_min, then scaled by
        // tap_size.
        double du = static_cast<double>(t.tap_pos - t.tap_nom);
        if (!(t.tap_max > t.tap_min)) {
            du = -du;
        }
        du = du * t.tap_size;
        double uw[3] = {t.u1, t.u2, t.u3};
        // Side 0 taps winding 1, side 1 taps winding 2, and anything else taps winding 3.
        uw[t.tap_side == 0 ? 0 : t.tap_side == 1 ? 1 : 2] += du;

        // fmin returns the other rating when one is NaN.
        const double m12 = std::fmin(t.sn_1, t.sn_2);
        const double m13 = std::fmin(t.sn_1, t.sn_3);
        const double m23 = std::fmin(t.sn_2, t.sn_3);
        // uk referred to sn_1: uk * sn_1 / m, multiplication first.
        const double uk12 = (t.uk_12 * t.sn_1) / m12;
        const double uk13 = (t.uk_13 * t.sn_1) / m13;
        const double uk23 = (t.uk_23 * t.sn_1) / m23;
        // pk is referred by (sn_1 / m)^2.
        const double pk12 = ((t.sn_1 / m12) * (t.sn_1 / m12)) * t.pk_12;
        const double pk13 = ((t.sn_1 / m13) * (t.sn_1 / m13)) * t.pk_13;
        const double pk23 = ((t.sn_1 / m23) * (t.sn_1 / m23)) * t.pk_23;
        // These ratios scale windings 2 and 3 from the sn_1 base back to their own ratings: uk by
        // rho, and pk by rho^2.
        const double rho2 = t.sn_2 / t.sn_1;
        const double rho3 = t.sn_3 / t.sn_1;
        const double uk[3] = {((uk12 + uk13) - uk23) * 0.5, (((uk12 + uk23) - uk13) * 0.5) * rho2,
                              (((uk13 + uk23) - uk12) * 0.5) * rho3};
        const double pk[3] = {((pk12 + pk13) - pk23) * 0.5,
                              (rho2 * rho2) * (((pk12 + pk23) - pk13) * 0.5),
                              (rho3 * rho3) * (((pk13 + pk23) - pk12) * 0.5)};
        const double sn[3] = {t.sn_1, t.sn_2, t.sn_3};
        // No-load values go to winding 1 only.
        const double i0[3] = {t.i0, 0.0, 0.0};
        const double p0[3] = {t.p0, 0.0, 0.0};
        const std::uint64_t node[3] = {t.node_1, t.node_2, t.node_3};
        const std::uint8_t status[3] = {t.status_1, t.status_2, t.status_3};

        // Star bus n + i is rated at node_1's voltage.
        const Bus& star = out.buses[n + i];
        EXPECT_EQ(star.index, n + i) << what;
        expect_bits(star.u_rated, ur[0], what + " star u_rated");
        for (int w = 0; w < 3; ++w) {
            const std::string wwhat = what + " winding " + std::to_string(w + 1);
            // Each winding's admittance uses winding 1's tapped voltage and the node 1 rating as
            // base, with the winding's own rating.
            const auto adm = fluxweave::network::transformer_admittances_ex(
                uw[0], ur[0], sn[w], uk[w], pk[w], i0[w], p0[w], s_base);
            // a = (uw[w] * ur[0]) / (ur[w] * uw[0]). For winding 1 this is 1 except when uw[0] is
            // 0, and then it is NaN.
            const double a = (uw[w] * ur[0]) / (ur[w] * uw[0]);
            // Winding 1 carries no phase: its imaginary part a * 0.0 is zero, or NaN when a is.
            C tap(a, a * 0.0);
            if (w > 0) {
                const std::int32_t clock = w == 1 ? t.clock_12 : t.clock_13;
                // phi = (12 - clock) * pi / 6, formed in double.
                const double phi = (static_cast<double>(12 - clock) * 3.141592653589793) / 6.0;
                double s = 0.0;
                double c = 0.0;
                ::sincos(phi, &s, &c);
                tap = C(a * c, a * s);
            }
            // Record i's windings are transformers 3i to 3i + 2, in winding order.
            const Transformer& got = out.transformers[3 * i + w];
            expect_bits(got.y_series, adm.y_series, wwhat + " y_series");
            expect_bits(got.y_shunt, adm.y_shunt, wwhat + " y_shunt");
            expect_bits(got.tap, tap, wwhat + " tap");
            EXPECT_EQ(got.from, rank.at(node[w])) << wwhat;
            EXPECT_EQ(got.to, n + i) << wwhat;
            EXPECT_EQ(got.from_status, status[w]) << wwhat;
            // The star side of each winding branch has status 1.
            EXPECT_EQ(got.to_status, 1) << wwhat;
        }
    }
}

} // namespace
