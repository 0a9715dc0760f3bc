// The polar Jacobian of the bus injections with respect to the Newton unknowns, split into a
// structure fixed once (analyze) and values recomputed in every iteration (fill).
//
// Numbering (shared with the mismatch and solution vectors of the Newton iteration):
//   non-slack list: the index of every bus that is not Slack, in bus order (length a);
//   PQ list:        the index of every PQ bus, in bus order (length m);
//   row k < a      : active-power equation of the k-th non-slack bus;
//   row a + k      : reactive-power equation of the k-th PQ bus;
//   column c < a   : voltage angle of the c-th non-slack bus;
//   column a + k   : voltage magnitude of the k-th PQ bus (not scaled by the magnitude).
// n = a + m. The derivatives are those of the network injections P + jQ = V conj(Y V) alone;
// voltage-dependent load terms do not enter.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "fluxweave/network/ybus.hpp"
#include "fluxweave/sparse/triplet.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::jacobian {

using Complex = std::complex<double>;

// Which derivative an entry holds (V = magnitude, theta = angle, i = row bus, j = column bus).
enum class EntryKind : std::uint8_t {
    PThetaDiag = 0, // dP_i / dtheta_i
    PVmDiag = 1,    // dP_i / dV_i
    PThetaOff = 2,  // dP_i / dtheta_j, j != i
    PVmOff = 3,     // dP_i / dV_j, j != i
    QThetaDiag = 4, // dQ_i / dtheta_i
    QVmDiag = 5,    // dQ_i / dV_i
    QThetaOff = 6,  // dQ_i / dtheta_j, j != i
    QVmOff = 7,     // dQ_i / dV_j, j != i
};

// Everything one entry needs to be valued without any lookup.
struct Entry {
    Complex y;                 // Y_ij = G + jB, copied from the Y-bus row at analysis
    std::uint32_t row_bus = 0; // bus i
    std::uint32_t col_bus = 0; // bus j (equal to i for the diagonal kinds)
    EntryKind kind = EntryKind::PThetaDiag;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// Working storage of JacobianPattern::fill, kept by a caller that fills repeatedly: the sine and
// cosine of every off-diagonal pair of a PQ bus's active-power row, which the same bus's
// reactive-power row needs again (both rows walk the bus's Y-bus row in stored order). Its
// contents mean nothing between fills; only its capacity is reused.
struct FillScratch {
    struct Angle {
        std::uint32_t row_bus = 0;
        std::uint32_t col_bus = 0;
        double s = 0.0;
        double c = 0.0;
    };
    std::vector<Angle> angles;
    // fill_by_pairs: (voltage_mag, voltage_ang) of every bus, gathered once per fill.
    std::vector<std::array<double, 2>> polar;
};

// The entries of a pattern regrouped by what they share, for JacobianPattern::fill_by_pairs: one
// record per bus with diagonal entries (its up to four diagonal kinds) and one per unordered pair
// of non-slack buses joined by a stored Y-bus element (the up to eight off-diagonal entries of
// the two directions, which need one sine and cosine between them). Positions are entry
// positions, `none` where the entry does not exist. Made by analyze from the lists it makes.
struct FillPlan {
    static constexpr std::uint32_t none = 0xFFFFFFFFu;

    struct Diagonal {
        double g = 0.0; // Y_ii
        double b = 0.0;
        std::uint32_t bus = 0;
        std::uint32_t pos[4] = {none, none, none, none}; // PThetaDiag, PVmDiag, QThetaDiag, QVmDiag
    };
    // Direction d (0 or 1) is row bus[d], column bus[1 - d], with its own Y element (the two may
    // differ, e.g. behind a phase shift). bus[0] is the row bus of the first entry met.
    struct Pair {
        double g[2] = {0.0, 0.0};
        double b[2] = {0.0, 0.0};
        std::uint32_t bus[2] = {0, 0};
        // Per direction: PThetaOff, PVmOff, QThetaOff, QVmOff.
        std::uint32_t pos[2][4] = {{none, none, none, none}, {none, none, none, none}};
    };

    std::vector<Diagonal> diagonals;
    std::vector<Pair> pairs;
    // The entry count the plan covers; a plan covers every entry exactly once or is left empty
    // with entry_count 0 (fill_by_pairs then walks the entries like fill).
    std::uint64_t entry_count = 0;
};

// row_idx, col_idx and entries are parallel; position p of each describes one entry, and that
// order is the order of fill's values and of the triplets a backend is built from. A
// (row, column) pair occurs at most once.
struct JacobianPattern {
    std::vector<std::uint32_t> row_idx;
    std::vector<std::uint32_t> col_idx;
    std::vector<Entry> entries;
    std::uint64_t n = 0; // order: non-slack count + PQ count

    // The entries regrouped by analyze for fill_by_pairs. It describes the lists analyze made:
    // a pattern whose lists are changed by hand afterwards must be filled with fill.
    FillPlan plan;

    // Length of the bus list given to analyze. Every bus an entry names lies below it, so fill
    // checks its three inputs once against it and then indexes without further tests.
    std::uint64_t bus_count = 0;

    // Reads bus_type and index of every bus and the Y-bus rows of the non-slack buses. The bus
    // count and the order must stay below 2^32. Throws InternalFault on a bus index or a Y-bus
    // column not below the bus count.
    static JacobianPattern analyze(std::span<const types::Bus> buses,
                                   const network::YBusSparse& ybus);

    // Empties values and leaves in it one value per entry, in entry order, at the buses'
    // present voltages; p and q are the network injections (power_injections) at those same
    // voltages. Allocates nothing once values has capacity for the entry count. Throws
    // InternalFault when buses, p or q hold fewer than bus_count values.
    void fill(std::span<const types::Bus> buses, std::span<const double> p,
              std::span<const double> q, std::vector<double>& values) const;

    // fill with the caller's scratch: the same values bit for bit, each off-diagonal pair's
    // sine and cosine taken once per fill (a reactive-power row reuses its active-power row's).
    // Also reads bus_type. Allocates nothing once values and scratch have reached their sizes.
    void fill(std::span<const types::Bus> buses, std::span<const double> p,
              std::span<const double> q, std::vector<double>& values, FillScratch& scratch) const;

    // fill by the plan: the same values bit for bit, but each Y-bus pair of non-slack buses is
    // visited once for the entries of both its directions, with one sine and cosine (the
    // reverse direction's angle difference is the exact negation, whose sine is the negated
    // sine and whose cosine is the same; where that cannot be relied on, a zero, non-finite or
    // large difference, the reverse is evaluated on its own). Walks the entries like fill when
    // the plan does not cover them. Reads bus_type only through that fallback. Allocates nothing
    // once values and scratch have reached their sizes.
    void fill_by_pairs(std::span<const types::Bus> buses, std::span<const double> p,
                       std::span<const double> q, std::vector<double>& values,
                       FillScratch& scratch) const;

    // (row_idx[k], col_idx[k], values[k]) for k below the shorter of the entry and value counts.
    std::vector<sparse::RealTriplet> to_triplets(std::span<const double> values) const;
};

} // namespace fluxweave::jacobian
