// Polar Newton-Raphson with the unknowns and equations in 2x2 blocks, one per non-slack bus,
// solved by the block LU whose analysis is kept in a slot the caller owns across runs.
//
// Block unknown k is the (angle, magnitude) correction of bus i = non_slack[k]; block equation
// k its (P, Q) balance. A PV bus's magnitude is fixed, so its Q equation is replaced by the
// identity on its magnitude correction with a zero right-hand side: the second row of its
// diagonal block is [0, 1], of its off-diagonal blocks [0, 0], and its mismatch pair holds 0.0
// there. The first row of every block keeps all its active-power derivatives, also those with
// respect to PV neighbours' magnitudes, whose corrections are then zero. In exact arithmetic
// this makes the same steps as the scalar iteration; only rounding differs.
//
// Block (k, c), for i = non_slack[k] and j = non_slack[c], one per stored Y-bus element between
// non-slack buses (zero-valued ones included, so the block structure follows the Y-bus
// structure): [[dP_i/dtheta_j, dP_i/dV_j], [dQ_i/dtheta_j, dQ_i/dV_j]], the values of the
// scalar Jacobian's entry kinds (jacobian/derivatives.hpp). Y-bus elements to Slack buses give
// no block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fluxweave/block_sparse/block_lu.hpp"
#include "fluxweave/block_sparse/block_matrix.hpp"
#include "fluxweave/block_sparse/block_symbolic.hpp"
#include "fluxweave/network/analysis.hpp"
#include "fluxweave/network/ybus.hpp"
#include "fluxweave/solver/newton_frame.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::solver {

// The working storage of block runs: the bus lists, the injections, the mismatch pairs, the
// block matrix and its finished lists (refilled in place), the factors and the factorisation's
// work array with its stamps, the solution. Only the finished lists' structure carries over
// from one run to the next; a run checks it block by block as it refills it and finishes anew
// where it does not fit, so any workspace may be given to any run. A caller that keeps it across
// runs (the persistent solver does) makes a run allocate nothing once it has grown to the network's
// size, and finish once per block structure rather than once per run.
struct BlockNewtonWorkspace {
    std::vector<std::uint64_t> non_slack;
    std::vector<std::uint64_t> position; // by bus: the block index, or none for a Slack bus
    network::Injections injections;
    std::vector<network::Complex> injection_scratch;
    std::vector<block_sparse::Pair> mismatch;
    block_sparse::BlockMatrix matrix;
    block_sparse::BlockAdjacency adjacency;
    block_sparse::FinishScratch finish_scratch;
    // The structure kept from the last finish: block e's slot in the column lists;
    // structure_made says it and the adjacency's lists belong together.
    std::vector<std::uint64_t> col_slot;
    bool structure_made = false;
    block_sparse::BlockLu lu;
    block_sparse::RefactorWork refactor_work;
    std::vector<block_sparse::Pair> x;
    std::vector<block_sparse::Pair> solve_scratch;
};

// The block unknowns from the bus types as they stand: w.non_slack (the non-slack buses in bus
// order) and w.position (each bus's block index, or none for a Slack bus). Checks that the bus
// list matches the Y-bus and that every column of a non-slack bus's Y-bus row lies below the
// bus count, which lets fill_block_jacobian index without further tests.
void set_block_unknowns(std::span<const types::Bus> buses, const network::YBusSparse& ybus,
                        BlockNewtonWorkspace& w);

// Refills w.matrix with the block Jacobian at the buses' present voltages, injections being the
// network injections there: for each non-slack bus in order, one block per stored element of
// its Y-bus row whose column is not a Slack bus, in the row's (ascending) column order. So the
// entries come strictly ascending by (row, column) and finishing them needs no sort. Requires
// set_block_unknowns on the same buses and Y-bus.
void fill_block_jacobian(std::span<const types::Bus> buses, const network::YBusSparse& ybus,
                         const network::Injections& injections, BlockNewtonWorkspace& w);

// The same blocks written straight into the slots of w.adjacency (both lists), which a finish
// of this workspace made earlier. True when the walk met exactly that structure; false, with the
// lists holding nothing meaningful, when the workspace has no structure yet or one of other bus
// types or another Y-bus structure (so a caller then fills and finishes anew). Requires
// set_block_unknowns on the same buses and Y-bus.
bool refill_block_adjacency(std::span<const types::Bus> buses, const network::YBusSparse& ybus,
                            const network::Injections& injections, BlockNewtonWorkspace& w);

// Runs Newton-Raphson on buses in place: only voltage_ang and voltage_mag of non-slack buses
// change (a PV bus's magnitude correction is zero). Requires buses.size() == ybus.n and
// buses[i].index == i; an analysis found in the slot must have been made for the same bus
// types and Y-bus structure (the slot is keyed on nothing).
//
// The frame (history, norm, max_iter and counting) is that of the scalar iteration
// (run_newton_frame). Each step fills the blocks from the Y-bus rows at the present voltages
// (into the lists of the workspace's last finish when they fit, else as a block matrix that it
// then finishes), fills the slot with BlockSymbolic::analyze when it is empty (the first linear
// solve after it was emptied; an analysis always results, so the slot stays filled, also
// through a run that then ends Singular), refactors and solves. A pivot block failing the
// determinant test ends the run Singular with the voltages of that evaluation. The solution is
// applied as it comes: non-finite corrections are not tested for and reach the voltages.
// `stop` is asked between iterations (run_newton_frame); true ends the run Stopped.
SolveStats newton_raphson_block_cached(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                                       std::uint64_t max_iter, double tol,
                                       std::optional<block_sparse::BlockSymbolic>& symbolic_slot,
                                       BlockNewtonWorkspace& workspace, const StopCheck& stop = {});

// The same with storage of its own for this run.
SolveStats newton_raphson_block_cached(std::span<types::Bus> buses, const network::YBusSparse& ybus,
                                       std::uint64_t max_iter, double tol,
                                       std::optional<block_sparse::BlockSymbolic>& symbolic_slot);

} // namespace fluxweave::solver
