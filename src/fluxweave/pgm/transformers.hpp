// The transformer steps of the conversion: one branch per two-winding record, a star bus and
// three branches per three-winding record.
#pragma once

#include <span>
#include <vector>

#include "fluxweave/pgm/node_maps.hpp"
#include "fluxweave/pgm/records.hpp"
#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::pgm {

// Appends one Transformer per record, in record order, whatever its statuses.
void convert_two_winding(std::span<const PgmTransformer> records, const NodeMaps& nodes,
                         double s_base_va, std::vector<types::Transformer>& transformers);

// Appends one star bus per record to buses (index node_count + ordinal; buses must hold exactly
// the node buses and the star buses of earlier records) and three Transformers per record,
// windings 1, 2, 3, each from the winding's node to the star bus.
void convert_three_winding(std::span<const PgmThreeWindingTransformer> records,
                           const NodeMaps& nodes, double s_base_va, std::vector<types::Bus>& buses,
                           std::vector<types::Transformer>& transformers);

} // namespace fluxweave::pgm
