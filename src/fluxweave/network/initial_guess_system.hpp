// The linear initial guess with its structural work kept between solves.
//
// linear_initial_guess (analysis.hpp) builds the reduced complex system of its unknowns (the PQ
// buses of the components that hold a Slack bus) from scratch on every call, from the islands
// the Y-bus carries: the numbering, the triplets, the compressed matrix and the COLAMD symbolic
// analysis, then the numeric LU and the solve. Of all that, only the diagonal of A
// (Y_ii - conj(S_i), S_i the effective injection), the right-hand side (the Slack and PV
// neighbours' voltages) and the numeric phases depend on anything but the bus types and the
// Y-bus. An InitialGuessSystem keeps the rest:
//   - islands:   the component of every bus (a copy of the Y-bus's labels), so that fits, which
//                is given no Y-bus, knows the buses of components without a Slack bus;
//   - pq:        the unknowns, the PQ buses of components with a Slack bus in bus order
//                (place k -> bus index);
//   - the matrix: A's compressed columns exactly as the one-shot path compresses its triplets
//                 (rows ascending per column, one slot per distinct position), the off-diagonal
//                 slots holding their Y-bus values, and per row k the slot of its diagonal;
//   - rhs terms: per row k, the (bus j, Y_ij) of every Slack or PV neighbour in the row's
//                stored order, so b_k is formed with the same subtractions in the same order;
//   - the library's symbolic LU analysis (COLAMD column order with hubs ordered last, as the
//     one-shot path orders, sparse/colamd_ordering.hpp; elimination tree) of that pattern.
// apply() then forms the diagonal and b, factors and solves with the same library calls on the
// same numbers as the one-shot path, so the voltages are the same bit for bit.
//
// Valid for the bus types and the Y-bus it was made from (the Y-bus's values included, which
// are fixed at load): the persistent solver keeps it in a slot that reset empties, and every
// solve of a model or a batch worker has those same bus types and that same Y-bus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/ybus.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::network {

class InitialGuessSystem {
public:
    // The structure of the guess for these bus types and this Y-bus: reads bus_type of every bus,
    // the Y-bus structure (its components) and the Y-bus rows of the unknowns (guess_unknowns:
    // the PQ buses of components with a Slack bus). Absent exactly where the one-shot complex
    // solve refuses the reduced matrix before factoring it (an order or entry count beyond the
    // library's 32-bit index, a COLAMD workspace that would overflow one) and when memory fails;
    // the caller then leaves the buses unchanged, as the one-shot guess does. With no unknown
    // the system is present and empty. Throws InternalFault when buses.size() differs from the
    // Y-bus order or a Y-bus column is not below it.
    static std::optional<InitialGuessSystem> create(std::span<const types::Bus> buses,
                                                    const YBusSparse& ybus);

    InitialGuessSystem(InitialGuessSystem&&) noexcept;
    InitialGuessSystem& operator=(InitialGuessSystem&&) noexcept;
    ~InitialGuessSystem();

    // The guess on buses: updates voltage_mag and voltage_ang of every unknown and answers true,
    // or leaves every bus as it was and answers false (no unknown, a failed factorisation or a
    // non-finite solution). The same voltages as linear_initial_guess bit for bit; buses of
    // components without a Slack bus never change. Throws InternalFault when the list does not
    // fit the system (fits).
    bool apply(std::span<types::Bus> buses);

    // The phases of apply, in its order, for benchmarks: assemble the diagonal and the
    // right-hand side at the buses' present injections and voltages; factor (false: the
    // factorisation failed); solve and write the PQ voltages (false: a non-finite entry, buses
    // unchanged). assemble checks the bus types; the others require it to have run.
    void assemble(std::span<const types::Bus> buses);
    bool factor();
    bool solve_into(std::span<types::Bus> buses);

    // Whether buses is a list this system was made for: the same length and the same unknowns,
    // the PQ buses of the components that hold a Slack bus, judged by this list's bus types
    // (the Slack and PV buses enter only the right-hand side, whichever of the two they are, and
    // the buses of the other components not at all). Allocates nothing.
    bool fits(std::span<const types::Bus> buses);

    // The number of unknowns: the order of the reduced system.
    std::uint64_t order() const { return pq_.size(); }

    // Numeric factorisations made since create (failed ones included): lets a caller see that a
    // kept system is reused rather than rebuilt.
    std::uint64_t factorizations() const { return factorizations_; }

    // The entries of L in the last successful factorisation (0 before one): lets a caller see
    // how much the column order fills.
    std::uint64_t lower_entries() const;

private:
    struct Library; // the library's matrix, analysis, factors and vectors

    // Per PQ row: the Y-bus diagonal, when the row stores one, else the row gets -conj(S_i).
    struct Diagonal {
        Complex y;
        std::uint64_t slot = 0; // the (k, k) slot of the matrix
        bool in_ybus = false;
    };
    // A Slack or PV neighbour j of a PQ row: b_k -= Y_kj V_j.
    struct RhsTerm {
        std::uint64_t bus = 0;
        Complex y;
    };

    InitialGuessSystem();

    // assemble and apply on a list already found to fit: linear_initial_guess_cached asks fits()
    // itself, to choose between the kept system and one of the list's own, and so checks once.
    void assemble_fitted(std::span<const types::Bus> buses);
    bool apply_fitted(std::span<types::Bus> buses);
    friend void linear_initial_guess_cached(std::span<types::Bus> buses, const YBusSparse& ybus,
                                            std::optional<InitialGuessSystem>& slot);

    std::uint64_t bus_count_ = 0;
    IslandLabels islands_;
    std::vector<char> fed_; // fits' working storage: per component, whether it holds a Slack bus
    std::vector<std::uint64_t> pq_;
    std::vector<Diagonal> diagonal_;
    std::vector<std::uint64_t> rhs_start_; // row k's terms: [rhs_start_[k], rhs_start_[k + 1])
    std::vector<RhsTerm> rhs_terms_;
    std::unique_ptr<Library> library_;
    std::uint64_t factorizations_ = 0;
};

// linear_initial_guess with its structure kept in slot: made from buses and ybus when the slot
// is empty, and left empty when create gives nothing (the buses then stay unchanged and the next
// call tries again). A system found in the slot must have been made for the same Y-bus; a list
// that does not fit it (other unknowns) gets a system of its own for this call, and the slot
// keeps its system. A list solved before, its sourceless components now Slack at the
// placeholder, has the unknowns it had and fits. The voltages are those of linear_initial_guess
// bit for bit.
void linear_initial_guess_cached(std::span<types::Bus> buses, const YBusSparse& ybus,
                                 std::optional<InitialGuessSystem>& slot);

} // namespace fluxweave::network
