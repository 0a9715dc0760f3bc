// One small network holding every record type (tests/data/all_records/input.json), read from
// the file and also built in code, converted and checked against values worked out here by hand
// or by the textbook per-unit formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "fluxweave/pgm/convert.hpp"
#include "fluxweave/pgm/reader.hpp"
#include "records_builders.hpp"

namespace {

using namespace fluxweave::pgm;
using namespace fluxweave::pgm::records_test;

constexpr double kSBase = 1e6;

// The records of tests/data/all_records/input.json, built directly.
PgmInput all_records() {
    PgmInput in;
    PgmData& d = in.data;
    d.node = {{30, 10e3}, {10, 110e3}, {20, 10e3}, {40, 400.0}, {50, 20e3}, {60, 10e3}};
    d.line = {{100, 20, 30, 1, 1, 1.0, 2.0, 1e-7, 3.0, 6.0, 5e-8},
              {101, 30, 60, 1, 0, 0.5, 0.5, 2e-7, 0.0, 0.0, 0.0},
              {102, 60, 99, 0, 0, 0.5, 0.5, 2e-7, 0.0, 0.0, 0.0}};
    d.source = {{200, 10, 1, 1.02, 1e9, 0.1, 1.0}, {201, 60, 0, 1.0, 1e8, 0.1, 3.0}};
    d.sym_load = {{300, 20, 1, 0, 2e5, 1e5}, {301, 30, 1, 1, 1e5, 5e4}, {302, 999, 1, 0, 7e5, 7e5}};
    d.asym_load = {{400, 40, 1, 2, {1e4, 2e4, 3e4}, {0, 0, 3e3}}};
    d.sym_gen = {{7, 30, 0, 0, 5e4, 0}, {8, 20, 1, 0, 1e5, 2e4}};
    d.asym_gen = {{500, 30, 1, 0, {1e4, 1e4, 1e4}, {1e3, 1e3, 1e3}}};
    d.shunt = {{600, 40, 1, 1e-3, 2e-3, 0.0, 0.0}, {601, 20, 0, 1.0, 1.0, 0.0, 0.0}};
    d.transformer = {{.id = 700,
                      .from_node = 10,
                      .to_node = 20,
                      .from_status = 1,
                      .to_status = 1,
                      .u1 = 110e3,
                      .u2 = 10.5e3,
                      .sn = 10e6,
                      .uk = 0.1,
                      .pk = 50e3,
                      .i0 = 0.01,
                      .p0 = 10e3,
                      .winding_from = 2,
                      .winding_to = 1,
                      .clock = 1,
                      .tap_side = 0,
                      .tap_pos = 2,
                      .tap_min = -5,
                      .tap_max = 5,
                      .tap_nom = 0,
                      .tap_size = 1100.0}};
    d.three_winding_transformer = {{.id = 800,
                                    .node_1 = 10,
                                    .node_2 = 50,
                                    .node_3 = 40,
                                    .status_1 = 1,
                                    .status_2 = 1,
                                    .status_3 = 0,
                                    .u1 = 110e3,
                                    .u2 = 20e3,
                                    .u3 = 400.0,
                                    .sn_1 = 10e6,
                                    .sn_2 = 10e6,
                                    .sn_3 = 5e6,
                                    .uk_12 = 0.1,
                                    .uk_13 = 0.12,
                                    .uk_23 = 0.08,
                                    .pk_12 = 40e3,
                                    .pk_13 = 30e3,
                                    .pk_23 = 20e3,
                                    .i0 = 0.005,
                                    .p0 = 5e3,
                                    .clock_12 = 0,
                                    .clock_13 = 5,
                                    .tap_side = 1,
                                    .tap_pos = 1,
                                    .tap_min = 3,
                                    .tap_max = -3,
                                    .tap_nom = 0,
                                    .tap_size = 200.0}};
    d.voltage_regulator = {{901, 7, 1, 0.97, kNaN, kNaN}, {900, 8, 1, 1.01, -1e5, kNaN}};
    return in;
}

void expect_c(C got, C want, const std::string& what) {
    expect_near(got, want, 1e-12 * std::abs(want) + 1e-20, what);
}

// Series admittance per unit on the system base from per-unit impedance data on the system base.
C series(double z, double r) {
    return 1.0 / C(r, std::sqrt(z * z - r * r));
}

// The hand-worked model of the network. Bus order: node ids 10, 20, 30, 40, 50, 60, then the
// star bus, then the slack bus of source 200.
void expect_all_records(const BusesAndBranches& out, const std::vector<ShuntAdm>& shunts) {
    // Buses.
    ASSERT_EQ(out.buses.size(), 8u);
    const double rated[8] = {110e3, 10e3, 10e3, 400.0, 20e3, 10e3, 110e3, 110e3};
    // node 20: load -0.2-j0.1 plus generator 8 0.1+j0.02, held at 1.01 by regulator 900;
    // node 30: asym_gen 3 x 1e4 + 3 x 1e3 (load 301 is a term). Generator 7 on node 30 is out of
    // service: neither its power nor its regulator 901 counts.
    const double p[8] = {0, -0.1, 0.03, 0, 0, 0, 0, 0};
    const double q[8] = {0, -0.08, 0.003, 0, 0, 0, 0, 0};
    const BusType type[8] = {BusType::PQ, BusType::PV, BusType::PQ, BusType::PQ,
                             BusType::PQ, BusType::PQ, BusType::PQ, BusType::Slack};
    const double v[8] = {1, 1.01, 1, 1, 1, 1, 1, 1.02};
    for (std::size_t i = 0; i < 8; ++i) {
        const Bus& b = out.buses[i];
        const std::string what = "bus " + std::to_string(i);
        EXPECT_EQ(b.index, i) << what;
        EXPECT_EQ(b.u_rated, rated[i]) << what;
        EXPECT_NEAR(b.p_spec, p[i], 1e-15) << what;
        EXPECT_NEAR(b.q_spec, q[i], 1e-15) << what;
        EXPECT_EQ(b.bus_type, type[i]) << what;
        EXPECT_EQ(b.voltage_mag, v[i]) << what;
        EXPECT_EQ(b.voltage_ang, 0.0) << what;
        EXPECT_EQ(b.q_min, i == 1 ? -0.1 : -kInf) << what;
        EXPECT_EQ(b.q_max, kInf) << what;
        EXPECT_EQ(b.zip_terms.size(), (i == 2 || i == 3) ? 1u : 0u) << what;
    }
    ASSERT_EQ(out.buses[2].zip_terms.size(), 1u);
    EXPECT_DOUBLE_EQ(out.buses[2].zip_terms[0].p, -0.1);
    EXPECT_DOUBLE_EQ(out.buses[2].zip_terms[0].q, -0.05);
    EXPECT_EQ(out.buses[2].zip_terms[0].kind, ZipKind::ConstantImpedance);
    ASSERT_EQ(out.buses[3].zip_terms.size(), 1u);
    EXPECT_DOUBLE_EQ(out.buses[3].zip_terms[0].p, -0.06);
    EXPECT_DOUBLE_EQ(out.buses[3].zip_terms[0].q, -0.003);
    EXPECT_EQ(out.buses[3].zip_terms[0].kind, ZipKind::ConstantCurrent);

    // Lines: Z_b = 100 ohm on the 10 kV side, omega = 100 pi; line 102 is open at both ends.
    // The source line: |z| = 1e6 / 1e9 with r/x = 0.1.
    ASSERT_EQ(out.lines.size(), 3u);
    const Line want_lines[3] = {{1, 2, 0.01, 0.02, 1e-7 * 100 * kPi * 100, 0.0},
                                {2, 2, 0.0, 0.0, 2e-7 * 100 * kPi * 100, 0.0},
                                {7, 0, 1e-4 / std::sqrt(1.01), 1e-3 / std::sqrt(1.01), 0, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string what = "line " + std::to_string(i);
        EXPECT_EQ(out.lines[i].from, want_lines[i].from) << what;
        EXPECT_EQ(out.lines[i].to, want_lines[i].to) << what;
        EXPECT_NEAR(out.lines[i].r, want_lines[i].r, 1e-15) << what;
        EXPECT_NEAR(out.lines[i].x, want_lines[i].x, 1e-15) << what;
        EXPECT_NEAR(out.lines[i].b, want_lines[i].b, 1e-15) << what;
        EXPECT_EQ(out.lines[i].g, 0.0) << what;
    }

    ASSERT_EQ(out.transformers.size(), 4u);
    // Two-winding, on its own u2 base and 10 MVA rating (factor 0.1 to the system base):
    // z = 0.1 * 0.1, r = (50e3 / 10e6) * 0.1; magnetising y_m = 0.01 * 10, g_m = 10e3 / 1e6.
    // Tap 2 steps of 1100 V on the 110 kV side at clock 1: 1.02 at 30 degrees.
    const Transformer& t2 = out.transformers[0];
    expect_c(t2.y_series, series(0.01, 0.0005), "2w y_series");
    expect_c(t2.y_shunt, C(0.01, -std::sqrt(0.1 * 0.1 - 0.01 * 0.01)), "2w y_shunt");
    expect_c(t2.tap, std::polar(1.02, kPi / 6), "2w tap");
    EXPECT_EQ(t2.from, 0u);
    EXPECT_EQ(t2.to, 1u);
    EXPECT_EQ(t2.from_status, 1);
    EXPECT_EQ(t2.to_status, 1);

    // Three-winding: pairwise data referred to sn_1 = 10 MVA (the 1-3 and 2-3 pairs through
    // 5 MVA: uk x 2, pk x 4): uk 0.1, 0.24, 0.16 -> star 0.09, 0.01, 0.15; pk 40e3, 120e3, 80e3
    // -> star 40e3, 0, 80e3. On the system base: z = uk / 10, r = pk / 1e8 (ohm data on u1 = ur1).
    // Tap: position 1 with reversed limits moves winding 2 by -200 V: 19.8 kV / 20 kV at
    // (12 - 0) x 30 degrees; winding 3 at (12 - 5) x 30 = 210 degrees.
    const double uk_star[3] = {0.09, 0.01, 0.15};
    const double pk_star[3] = {40e3, 0.0, 80e3};
    const C taps[3] = {1.0, std::polar(0.99, 2 * kPi), std::polar(1.0, 7 * kPi / 6)};
    const std::uint64_t from[3] = {0, 4, 3};
    const std::uint8_t status[3] = {1, 1, 0};
    for (int w = 0; w < 3; ++w) {
        const Transformer& t = out.transformers[1 + w];
        const std::string what = "winding " + std::to_string(w + 1);
        expect_c(t.y_series, series(uk_star[w] / 10, pk_star[w] / 1e8), what);
        expect_c(t.tap, taps[w], what);
        EXPECT_EQ(t.from, from[w]) << what;
        EXPECT_EQ(t.to, 6u) << what;
        EXPECT_EQ(t.from_status, status[w]) << what;
        EXPECT_EQ(t.to_status, 1) << what;
    }
    // Magnetising branch on winding 1 only: y_m = 0.005 x 10, g_m = 5e3 / 1e6.
    expect_c(out.transformers[1].y_shunt, C(0.005, -std::sqrt(0.05 * 0.05 - 0.005 * 0.005)),
             "winding 1 y_shunt");
    EXPECT_EQ(out.transformers[2].y_shunt, C(0.0, 0.0));
    EXPECT_EQ(out.transformers[3].y_shunt, C(0.0, 0.0));

    // Shunt 600 at 0.4 kV: Z_b = 0.16 ohm.
    ASSERT_EQ(shunts.size(), 1u);
    EXPECT_EQ(shunts[0].bus_index, 3u);
    expect_c(shunts[0].y, C(1e-3 * 0.16, 2e-3 * 0.16), "shunt");
}

TEST(AllRecords, RecordsBuiltInCode) {
    const PgmInput in = all_records();
    expect_all_records(value_of(pgm_to_buses_and_branches(in, kSBase, 50.0)),
                       value_of(pgm_shunts_1ph(in, kSBase)));
}

std::variant<PgmInput, ParseFault> read_network_file() {
    std::ifstream file(FLUXWEAVE_TEST_DATA_DIR "/all_records/input.json", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return parse_pgm_json(text.str());
}

TEST(AllRecords, NetworkFile) {
    auto parsed = read_network_file();
    ASSERT_TRUE(std::holds_alternative<PgmInput>(parsed)) << std::get<ParseFault>(parsed).message;
    const PgmInput& in = std::get<PgmInput>(parsed);
    expect_all_records(value_of(pgm_to_buses_and_branches(in, kSBase, 50.0)),
                       value_of(pgm_shunts_1ph(in, kSBase)));
}

// The file and the records built in code are one network: their models agree in every value,
// not only within the tolerances above.
TEST(AllRecords, FileAndCodeGiveTheSameModel) {
    auto parsed = read_network_file();
    ASSERT_TRUE(std::holds_alternative<PgmInput>(parsed)) << std::get<ParseFault>(parsed).message;
    const PgmInput& file = std::get<PgmInput>(parsed);
    const PgmInput code = all_records();
    const BusesAndBranches a = value_of(pgm_to_buses_and_branches(file, kSBase, 50.0));
    const BusesAndBranches b = value_of(pgm_to_buses_and_branches(code, kSBase, 50.0));
    EXPECT_EQ(a.buses, b.buses);
    EXPECT_EQ(a.lines, b.lines);
    EXPECT_EQ(a.transformers, b.transformers);
    EXPECT_EQ(value_of(pgm_shunts_1ph(file, kSBase)), value_of(pgm_shunts_1ph(code, kSBase)));
}

// A load's conversion, which checks the statuses once for both parts, gives exactly what the two
// partial conversions give on their own.
TEST(AllRecords, LoadConversionEqualsItsTwoParts) {
    const PgmInput in = all_records();
    const ConvertedPgm whole = value_of(convert_pgm(in, kSBase, 50.0));
    const BusesAndBranches network = value_of(pgm_to_buses_and_branches(in, kSBase, 50.0));
    EXPECT_EQ(whole.network.buses, network.buses);
    EXPECT_EQ(whole.network.lines, network.lines);
    EXPECT_EQ(whole.network.transformers, network.transformers);
    EXPECT_EQ(whole.shunts, value_of(pgm_shunts_1ph(in, kSBase)));
    EXPECT_FALSE(whole.shunts.empty());
    EXPECT_FALSE(network.transformers.empty());
}

} // namespace
