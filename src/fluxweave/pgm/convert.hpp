// Conversion of the PGM records to the per-unit bus/branch model.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fluxweave/network/shunt.hpp"
#include "fluxweave/pgm/convert_fault.hpp"
#include "fluxweave/pgm/records.hpp"
#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::pgm {

// Node id -> bus index (rank of the id among all node ids, from 0). Only looked up, never
// iterated. A repeated id maps to its last rank; pgm_to_buses_and_branches refuses such input.
std::unordered_map<std::uint64_t, std::uint64_t> node_id_to_idx(std::span<const PgmNode> nodes);

// Every entry point below first checks that each status field of every section is 0 or 1 and
// refuses the first that is not (sections in declaration order, records in file order, fields in
// declaration order), so each meets the same status fault and none converts a bad status.

// The in-service shunts as per-unit admittances, in file order. Or the first fault: a bad
// status, then the first in-service shunt on a node id that no node has. Repeated node ids are
// not looked at here.
std::variant<std::vector<network::ShuntAdm>, ConvertFault> pgm_shunts_1ph(const PgmInput& input,
                                                                          double s_base_va);

struct BusesAndBranches {
    std::vector<types::Bus> buses;
    std::vector<types::Line> lines;
    std::vector<types::Transformer> transformers;
};

// Buses (nodes by ascending id, star buses, virtual slack buses), lines (file lines, then source
// lines), transformers (two-winding, then three per three-winding record).
//
// Or the first fault of input that cannot form a network, in the order of the steps: a bad
// status, repeated node ids, then a missing node named by the in-service generator of an
// in-service voltage regulator, by a line (only the ends its status pair connects), by a two- or
// three-winding transformer (whatever its statuses) or by an in-service source. Loads and
// generators on missing nodes, and regulators naming no sym_gen record or an out-of-service one,
// are no fault: they have no effect.
std::variant<BusesAndBranches, ConvertFault>
pgm_to_buses_and_branches(const PgmInput& input, double s_base_va, double freq_hz);

// Everything a load takes from the records.
struct ConvertedPgm {
    std::vector<network::ShuntAdm> shunts;
    BusesAndBranches network;
};

// The conversion of one load: pgm_shunts_1ph and then pgm_to_buses_and_branches, with the
// statuses checked and the node maps built once for both. The same result, and the same first
// fault (a bad status, a shunt's missing node, then the faults of pgm_to_buses_and_branches in
// their order), as calling the two in that order.
std::variant<ConvertedPgm, ConvertFault> convert_pgm(const PgmInput& input, double s_base_va,
                                                     double freq_hz);

} // namespace fluxweave::pgm
