#include "fluxweave/pgm/convert_fault.hpp"

namespace fluxweave::pgm {

// The texts are appended piece by piece: a literal joined to a temporary string by operator+
// trips a false -Wrestrict in the optimiser of the supported compiler.

namespace {

// "`{section}` record {id}", the opening of every text about one record.
std::string record_text(std::string_view section, std::uint64_t record_id) {
    std::string text = "`";
    text.append(section);
    text.append("` record ");
    text.append(std::to_string(record_id));
    return text;
}

} // namespace

ConvertFault missing_node_fault(std::string_view section, std::uint64_t record_id,
                                std::string_view field, std::uint64_t node_id) {
    const std::string node = std::to_string(node_id);
    std::string text = record_text(section, record_id);
    text.append(" names node ");
    text.append(node);
    text.append(" as `");
    text.append(field);
    text.append("`, but no node has id ");
    text.append(node);
    return ConvertFault{std::move(text)};
}

ConvertFault missing_regulated_node_fault(std::uint64_t regulator_id, std::uint64_t generator_id,
                                          std::uint64_t node_id) {
    const std::string node = std::to_string(node_id);
    std::string text = record_text("voltage_regulator", regulator_id);
    text.append(" regulates ");
    text.append(record_text("sym_gen", generator_id));
    text.append(" on node ");
    text.append(node);
    text.append(", but no node has id ");
    text.append(node);
    return ConvertFault{std::move(text)};
}

ConvertFault bad_status_fault(std::string_view section, std::uint64_t record_id,
                              std::string_view field, std::uint8_t value) {
    std::string text = record_text(section, record_id);
    text.append(" has `");
    text.append(field);
    text.append("` ");
    text.append(std::to_string(static_cast<unsigned>(value)));
    text.append(", but a status must be 0 or 1");
    return ConvertFault{std::move(text)};
}

ConvertFault repeated_node_fault(std::uint64_t node_id) {
    std::string text = "node id ";
    text.append(std::to_string(node_id));
    text.append(" is given to more than one `node` record");
    return ConvertFault{std::move(text)};
}

} // namespace fluxweave::pgm
