// Why the PGM records cannot form a network: input that breaks the conversion's limits, which
// the conversion reports as a value (the loading road raises it like any other bad file). A
// status other than 0 or 1, a record that names a node no node has, or two nodes that share an
// id, is bad input, never a broken invariant of the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fluxweave::pgm {

// The message names the section and the record's id, then what is wrong with it (the node id, the
// status field and its value); the conversion has no line and column to give.
struct ConvertFault {
    std::string message;
};

// "`line` record 12 names node 99 as `to_node`, but no node has id 99"
ConvertFault missing_node_fault(std::string_view section, std::uint64_t record_id,
                                std::string_view field, std::uint64_t node_id);

// "`voltage_regulator` record 4 regulates `sym_gen` record 3 on node 9, but no node has id 9":
// the regulator names the generator, whose `node` is the one missing.
ConvertFault missing_regulated_node_fault(std::uint64_t regulator_id, std::uint64_t generator_id,
                                          std::uint64_t node_id);

// "`line` record 7 has `from_status` 2, but a status must be 0 or 1"
ConvertFault bad_status_fault(std::string_view section, std::uint64_t record_id,
                              std::string_view field, std::uint8_t value);

// "node id 5 is given to more than one `node` record"
ConvertFault repeated_node_fault(std::uint64_t node_id);

} // namespace fluxweave::pgm
