// Conversion of the PGM records to the per-unit bus/branch model.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "fluxweave/network/shunt.hpp"
#include "fluxweave/pgm/records.hpp"
#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::pgm {

// Node id -> bus index (rank of the id among all node ids, from 0). Only looked up, never
// iterated. A repeated id maps to its last rank; pgm_to_buses_and_branches refuses such input.
std::unordered_map<std::uint64_t, std::uint64_t> node_id_to_idx(std::span<const PgmNode> nodes);

// The in-service shunts as per-unit admittances, in file order.
std::vector<network::ShuntAdm> pgm_shunts_1ph(const PgmInput& input, double s_base_va);

struct BusesAndBranches {
    std::vector<types::Bus> buses;
    std::vector<types::Line> lines;
    std::vector<types::Transformer> transformers;
};

// Buses (nodes by ascending id, star buses, virtual slack buses), lines (file lines, then source
// lines), transformers (two-winding, then three per three-winding record). A node that the
// conversion looks up and does not exist ends the load with InternalFault("no entry found for
// key"); repeated node ids end it with an InternalFault as well.
BusesAndBranches pgm_to_buses_and_branches(const PgmInput& input, double s_base_va, double freq_hz);

} // namespace fluxweave::pgm
