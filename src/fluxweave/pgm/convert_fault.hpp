// Why the PGM records cannot form a network: input that breaks the conversion's limits, which
// the conversion reports as a value (the loading road raises it like any other bad file). A
// record that names a node no node has, or two nodes that share an id, is bad input, never a
// broken invariant of the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fluxweave::pgm {

// The message names the section, the record's id and the node id; the conversion has no line
// and column to give.
struct ConvertFault {
    std::string message;
};

// "`line` record 12 names node 99 as `to_node`, but no node has id 99"
inline ConvertFault missing_node_fault(std::string_view section, std::uint64_t record_id,
                                       std::string_view field, std::uint64_t node_id) {
    const std::string node = std::to_string(node_id);
    return ConvertFault{"`" + std::string(section) + "` record " + std::to_string(record_id) +
                        " names node " + node + " as `" + std::string(field) +
                        "`, but no node has id " + node};
}

// "`voltage_regulator` record 4 regulates `sym_gen` record 3 on node 9, but no node has id 9":
// the regulator names the generator, whose `node` is the one missing.
inline ConvertFault missing_regulated_node_fault(std::uint64_t regulator_id,
                                                 std::uint64_t generator_id,
                                                 std::uint64_t node_id) {
    const std::string node = std::to_string(node_id);
    return ConvertFault{"`voltage_regulator` record " + std::to_string(regulator_id) +
                        " regulates `sym_gen` record " + std::to_string(generator_id) +
                        " on node " + node + ", but no node has id " + node};
}

// "node id 5 is given to more than one `node` record"
inline ConvertFault repeated_node_fault(std::uint64_t node_id) {
    return ConvertFault{"node id " + std::to_string(node_id) +
                        " is given to more than one `node` record"};
}

} // namespace fluxweave::pgm
