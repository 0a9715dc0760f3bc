// The transformer steps of the conversion: one branch per two-winding record, a star bus and
// three branches per three-winding record.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "fluxweave/pgm/convert_fault.hpp"
#include "fluxweave/pgm/node_maps.hpp"
#include "fluxweave/pgm/records.hpp"
#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::pgm {

// Appends one Transformer per record, in record order, whatever its statuses (the Y-bus joins
// its nodes only when both are 1, types::Transformer). Both nodes of every record must exist: the
// first record (in file order) naming a missing node, from_node before to_node, ends the step
// with its fault, leaving the records before it appended.
[[nodiscard]] std::optional<ConvertFault>
convert_two_winding(std::span<const PgmTransformer> records, const NodeMaps& nodes,
                    double s_base_va, std::vector<types::Transformer>& transformers);

// Appends one star bus per record to buses (index node_count + ordinal; buses must hold exactly
// the node buses and the star buses of earlier records) and three Transformers per record,
// windings 1, 2, 3, each from the winding's node to the star bus with statuses (status_w, 1): an
// open winding leaves its node out and only its magnetising admittance at the star. All three
// nodes of every record must exist: the first record naming a missing node (node_1, node_2,
// node_3 in this order) ends the step with its fault before its star bus is appended.
[[nodiscard]] std::optional<ConvertFault>
convert_three_winding(std::span<const PgmThreeWindingTransformer> records, const NodeMaps& nodes,
                      double s_base_va, std::vector<types::Bus>& buses,
                      std::vector<types::Transformer>& transformers);

} // namespace fluxweave::pgm
