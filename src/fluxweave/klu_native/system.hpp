// The native sparse backend of the Newton iteration (backend "klu_native"): the Jacobian's
// triplets become a compressed-column structure with a map from every triplet to its entry,
// analysed once (block triangular form, minimum degree inside the blocks) and factored once
// with partial pivoting when the system is made; every later call packs the new values,
// refactors them with the kept pivot order and solves, refusing a solution that is not finite.
//
// Storage: value_map lists, per unique entry in entry order (column, then row), the positions
// of every triplet at that (row, column), ascending, as the flat ranges
// value_map[value_map_ptr[e] .. value_map_ptr[e + 1]). Example, n = 2, triplets
// (1,0) (0,0) (1,0) (0,1):
//
//   entries:   (0,0)  (1,0)   (0,1)       col_ptr = 0 2 3   row_idx = 0 1 0
//   value_map: {1}    {0, 2}  {3}         packed  = -0.0+v1, (-0.0+v0)+v2, -0.0+v3
//
// The packed values, the solve's permuted work vector and the solution buffer are kept in the
// system, so a call allocates nothing once the first call has sized them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fluxweave/klu_native/analyze.hpp"
#include "fluxweave/klu_native/numeric.hpp"
#include "fluxweave/klu_native/refactor.hpp"
#include "fluxweave/sparse/triplet.hpp"

namespace fluxweave::klu_native {

struct CscStructure {
    std::vector<std::uint64_t> col_ptr;       // n + 1
    std::vector<std::uint64_t> row_idx;       // rows ascending within each column, each once
    std::vector<std::uint64_t> value_map_ptr; // unique entries + 1
    std::vector<std::uint64_t> value_map;     // triplet positions, ascending per entry

    friend bool operator==(const CscStructure&, const CscStructure&) = default;
};

class KluNativeSystem {
public:
    static constexpr double pivot_tolerance = 0.001;

    // The unique-entry structure of the triplets: positions stably sorted by (column, row),
    // runs of equal (row, column) forming one entry. Internal fault for a row or column not
    // below n, or an order beyond max_order.
    static CscStructure build_csc_structure(std::uint64_t n,
                                            std::span<const sparse::RealTriplet> triplets);

    // The packed value of every entry: a sum from -0.0 adding, in value_map order, the value
    // at each of its positions (a single value thus comes out unchanged, the sign of a zero
    // included). values must reach every position of value_map (internal fault otherwise).
    static void pack_values(const CscStructure& structure, std::span<const double> values,
                            std::vector<double>& packed);

    // The backend's `new`: builds the structure, analyses it and factors the triplets' own
    // values with pivot tolerance 0.001, fixing the pivot order for the system's life. Absent
    // when some column has no usable pivot (a singular Jacobian). Internal fault for an index
    // not below n or an order beyond max_order.
    static std::optional<KluNativeSystem> create(std::uint64_t n,
                                                 std::span<const sparse::RealTriplet> triplets);

    // x with J x = rhs, J holding the packed values (triplet order of create; values beyond
    // the triplet count are ignored). Absent when a pivot of the kept order is exactly zero or
    // an entry of x is NaN or infinite; the system stays usable and the next call recomputes
    // every value. Internal fault: fewer values than triplets, rhs not of length n.
    std::optional<std::vector<double>> factor_and_solve_values(std::span<const double> values,
                                                               std::span<const double> rhs);

    // The same into x (resized to n); false for absent.
    bool factor_and_solve_values_into(std::span<const double> values, std::span<const double> rhs,
                                      std::vector<double>& x);

    const CscStructure& structure() const { return structure_; }
    const Numeric& numeric() const { return numeric_; }

private:
    KluNativeSystem() = default;

    CscStructure structure_;
    Symbolic symbolic_;
    Numeric numeric_;
    RefactorScratch scratch_;
    std::uint64_t n_ = 0;
    std::uint64_t triplet_count_ = 0;
    // Every entry holds exactly one triplet: the scratch then reads the triplet values
    // directly (-0.0 + v is v bit for bit), and no packing pass runs.
    bool direct_ = false;
    std::vector<double> packed_;
    std::vector<double> y_;
};

} // namespace fluxweave::klu_native
