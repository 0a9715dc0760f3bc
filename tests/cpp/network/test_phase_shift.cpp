#include "fluxweave/network/phase_shift.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/initial_guess_system.hpp"

#include "../support/grid.hpp"

namespace {

using namespace testgrid;
using fluxweave::network::InitialGuessSystem;
using fluxweave::network::linear_initial_guess;
using fluxweave::network::linear_initial_guess_cached;
using fluxweave::network::set_phase_shift_start_angles;
using fluxweave::network::tap_phase_shift;

constexpr double kPi = 3.141592653589793;

Transformer trafo(std::uint64_t from, std::uint64_t to, double shift, std::uint8_t from_status = 1,
                  std::uint8_t to_status = 1) {
    Transformer t;
    t.y_series = {1.0, -10.0};
    t.tap = std::polar(1.0, shift);
    t.from = from;
    t.to = to;
    t.from_status = from_status;
    t.to_status = to_status;
    return t;
}

// The tap of a clock number as the conversion builds it: sin and cos of clock * pi / 6.
std::complex<double> clock_tap(int clock) {
    const double theta = (static_cast<double>(clock) * kPi) / 6.0;
    return {std::cos(theta), std::sin(theta)};
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(TapPhaseShift, IsTheClockAngleAndNoneForAWholeTurn) {
    for (int clock = 1; clock < 12; ++clock) {
        const double want = std::remainder(clock * kPi / 6.0, 2.0 * kPi);
        EXPECT_NEAR(tap_phase_shift(clock_tap(clock)), want, 1e-15) << "clock " << clock;
    }
    // A clock of 0 or 12 (and a winding's (12 - 0) * pi / 6) gives sin(2 pi) != 0 in doubles.
    EXPECT_NE(clock_tap(12).imag(), 0.0);
    EXPECT_TRUE(same_bits(tap_phase_shift(clock_tap(12)), 0.0));
    EXPECT_TRUE(same_bits(tap_phase_shift(clock_tap(0)), 0.0));
    EXPECT_TRUE(same_bits(tap_phase_shift({1.05, 0.0}), 0.0));
}

struct WalkCase {
    const char* name;
    std::vector<BusType> types;
    std::vector<Line> lines;
    std::vector<Transformer> transformers;
    std::vector<double> want; // angle of every bus after the walk
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

class PhaseShiftWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(PhaseShiftWalk, GivesPvAndPqBusesThePathShift) {
    const WalkCase& c = GetParam();
    std::vector<Bus> buses;
    for (const BusType t : c.types) {
        Bus b = bus(t);
        b.index = buses.size();
        buses.push_back(b);
    }
    set_phase_shift_start_angles(buses, c.lines, c.transformers);
    for (std::size_t i = 0; i < buses.size(); ++i) {
        EXPECT_NEAR(buses[i].voltage_ang, c.want[i], 1e-15) << "bus " << i;
    }
}

constexpr BusType S = BusType::Slack;
constexpr BusType V = BusType::PV;
constexpr BusType Q = BusType::PQ;
const double k150 = 5.0 * kPi / 6.0;

INSTANTIATE_TEST_SUITE_P(
    Networks, PhaseShiftWalk,
    testing::Values(
        // Slack - line - bus 1 = clock 5 => bus 2 (PV): the to side lags by 150 degrees.
        WalkCase{"FromSideToToSide",
                 {S, Q, V},
                 {line(0, 1, 0.0, 0.1)},
                 {trafo(1, 2, k150)},
                 {0.0, 0.0, -k150}},
        // The same transformer turned round: the PV bus is on its from side.
        WalkCase{"ToSideToFromSide",
                 {S, Q, V},
                 {line(0, 1, 0.0, 0.1)},
                 {trafo(2, 1, k150)},
                 {0.0, 0.0, k150}},
        // PQ buses behind the shift move with the PV buses (their start where the linear guess
        // fails); the Slack bus keeps its own angle.
        WalkCase{"PqBusesMoveToo",
                 {S, Q, Q, V},
                 {line(0, 1, 0.0, 0.1), line(2, 3, 0.0, 0.1)},
                 {trafo(1, 2, k150)},
                 {0.0, 0.0, -k150, -k150}},
        // Two 150-degree shifts in series: 300 degrees, i.e. -60 degrees.
        WalkCase{"SumIsReducedToHalfATurn",
                 {S, Q, V},
                 {},
                 {trafo(0, 1, k150), trafo(1, 2, k150)},
                 {0.0, -k150, std::remainder(-2.0 * k150, 2.0 * kPi)}},
        // A star: winding 1 unshifted (node 1 -> star 3), winding 2 at clock 11 the way the
        // conversion writes it ((12 - 11) * 30 degrees on the winding's own side).
        WalkCase{"ThreeWindingStar",
                 {S, Q, V, Q},
                 {line(0, 1, 0.0, 0.1)},
                 {trafo(1, 3, 0.0), trafo(2, 3, kPi / 6.0)},
                 {0.0, 0.0, kPi / 6.0, 0.0}},
        // An open side joins nothing: the PV bus behind it keeps its angle.
        WalkCase{"OpenTransformerIsNoPath",
                 {S, Q, V},
                 {line(0, 1, 0.0, 0.1)},
                 {trafo(1, 2, k150, 1, 0)},
                 {0.0, 0.0, 0.0}},
        // No Slack bus in the island: nothing reaches the PV bus.
        WalkCase{"SourcelessIslandIsLeftAlone",
                 {S, Q, Q, V},
                 {line(0, 1, 0.0, 0.1)},
                 {trafo(2, 3, k150)},
                 {0.0, 0.0, 0.0, 0.0}},
        // Two paths of different shift (a shift inside a mesh): breadth-first, the shorter
        // (unshifted, one line) path decides.
        WalkCase{"FirstPathFoundDecides",
                 {S, Q, V},
                 {line(0, 2, 0.0, 0.1), line(0, 1, 0.0, 0.1)},
                 {trafo(1, 2, k150)},
                 {0.0, 0.0, 0.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The start angle is where a flat start with phase shifts lands: at no load the network's
// voltages are exactly the path shifts. Reference: the dense solve of Y V = 0 with the Slack
// bus fixed, on a radial network of lines, a clock-5 transformer and a three-winding star.
TEST(PhaseShiftWalk, EqualsTheNoLoadVoltageAngles) {
    const std::vector<Line> lines = {line(0, 1, 0.01, 0.1), line(2, 3, 0.02, 0.05)};
    const std::vector<Transformer> transformers = {
        trafo(1, 2, tap_phase_shift(clock_tap(5))), // 110 kV -> 20 kV, clock 5
        trafo(3, 6, 0.0),                           // winding 1 -> star
        trafo(4, 6, ((12.0 - 11.0) * kPi) / 6.0),   // winding 2, clock 11
        trafo(5, 6, ((12.0 - 1.0) * kPi) / 6.0),    // winding 3, clock 1
    };
    const std::vector<BusType> types = {S, Q, V, Q, V, V, Q};
    std::vector<Bus> buses;
    for (const BusType t : types) {
        Bus b = bus(t);
        b.index = buses.size();
        buses.push_back(b);
    }
    set_phase_shift_start_angles(buses, lines, transformers);

    const YBusSparse y = ybus_of(types.size(), lines, transformers);
    // Unknowns: buses 1..6; the Slack bus at 1 + 0j moves to the right-hand side.
    const std::size_t m = types.size() - 1;
    std::vector<std::vector<Complex>> a(m, std::vector<Complex>(m));
    std::vector<Complex> rhs(m);
    for (std::size_t r = 1; r <= m; ++r) {
        for (const YEntry& e : y.row_lists[r]) {
            if (e.col == 0) {
                rhs[r - 1] -= e.value;
            } else {
                a[r - 1][e.col - 1] += e.value;
            }
        }
    }
    const std::vector<Complex> v = dense_solve(a, rhs);
    for (std::size_t i = 1; i < types.size(); ++i) {
        EXPECT_NEAR(buses[i].voltage_ang, std::arg(v[i - 1]), 1e-12) << "bus " << i;
        if (i >= 2) { // behind the clock-5 transformer
            EXPECT_GT(std::abs(buses[i].voltage_ang), 0.1) << "bus " << i;
        }
    }
}

// Where the linear initial guess fails, every bus keeps the start the walk gave it, PQ buses
// included: flat magnitudes at the angles of their paths. Bus 3 hangs on the load bus 2 by two
// lines whose admittances cancel: their zero entries put it in the fed island with a row of
// zeros and, without load, make the guess singular; lines carry no shift, so bus 3 starts at bus
// 2's angle. Bus 4 hangs on bus 2 by a transformer open on both sides: no path, so it stays at
// angle 0, and an island of its own that the guess leaves alone. Both guess paths leave the
// start alone.
TEST(PhaseShiftWalk, IsThePqStartWhereTheGuessFails) {
    Transformer open = trafo(2, 4, 0.0, 0, 0);
    std::vector<Line> lines = cancelling_lines(2, 3);
    lines.push_back(line(0, 1, 0.01, 0.1));
    const std::vector<Transformer> transformers = {trafo(1, 2, k150), open};
    std::vector<Bus> buses = buses_of({S, Q, Q, Q, Q});
    buses[2].p_spec = -0.3;
    buses[2].q_spec = -0.1;
    buses[4].p_spec = -0.2;
    set_phase_shift_start_angles(buses, lines, transformers);
    const std::vector<Bus> start = buses;
    EXPECT_EQ(start[1].voltage_ang, 0.0);
    EXPECT_NEAR(start[2].voltage_ang, -k150, 1e-15);
    EXPECT_EQ(start[3].voltage_ang, start[2].voltage_ang);
    EXPECT_EQ(start[4].voltage_ang, 0.0);

    const YBusSparse y = ybus_of(5, lines, transformers);
    std::vector<Bus> one_shot = start;
    linear_initial_guess(one_shot, y);
    EXPECT_EQ(one_shot, start);
    std::optional<InitialGuessSystem> slot;
    std::vector<Bus> kept = start;
    linear_initial_guess_cached(kept, y, slot);
    EXPECT_EQ(kept, start);

    // With a load on bus 3 the guess succeeds and replaces every PQ start it solves for, and
    // still leaves bus 4 alone.
    std::vector<Bus> loaded = start;
    loaded[3].p_spec = -0.1;
    linear_initial_guess(loaded, y);
    EXPECT_NE(loaded[2].voltage_mag, 1.0);
    EXPECT_NEAR(loaded[2].voltage_ang, -k150, 0.2);
    EXPECT_EQ(loaded[4], start[4]);
}

// Without any shift nothing is written: angles keep their exact bits, even odd ones.
TEST(PhaseShiftWalk, WithoutShiftsNothingIsWritten) {
    std::vector<Bus> buses = buses_of({S, Q, V, V});
    buses[2].voltage_ang = 0.25;
    buses[3].voltage_ang = -0.0;
    set_phase_shift_start_angles(buses, std::vector<Line>{line(0, 1, 0.0, 0.1)},
                                 std::vector<Transformer>{trafo(1, 2, 0.0), trafo(1, 3, 0.0)});
    EXPECT_TRUE(same_bits(buses[2].voltage_ang, 0.25));
    EXPECT_TRUE(same_bits(buses[3].voltage_ang, -0.0));
    // A clock-0 winding's tap at 2 pi counts as no shift either.
    Transformer winding = trafo(1, 3, 0.0);
    winding.tap = clock_tap(12);
    set_phase_shift_start_angles(buses, std::vector<Line>{line(0, 1, 0.0, 0.1)},
                                 std::vector<Transformer>{trafo(1, 2, 0.0), winding});
    EXPECT_TRUE(same_bits(buses[2].voltage_ang, 0.25));
    EXPECT_TRUE(same_bits(buses[3].voltage_ang, -0.0));
}

TEST(PhaseShiftWalk, BranchEndOutsideTheBusListIsAnInternalFault) {
    std::vector<Bus> buses = buses_of({S, V});
    EXPECT_THROW(set_phase_shift_start_angles(buses, std::vector<Line>{line(0, 5, 0.0, 0.1)},
                                              std::vector<Transformer>{trafo(0, 1, k150)}),
                 InternalFault);
    EXPECT_THROW(set_phase_shift_start_angles(buses, std::vector<Line>{},
                                              std::vector<Transformer>{trafo(0, 2, k150)}),
                 InternalFault);
}

} // namespace
