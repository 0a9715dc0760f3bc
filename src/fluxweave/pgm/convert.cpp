// Conversion of the PGM records to the per-unit bus/branch model.
//
// Per unit: base power s_base_va, base voltage of a bus its node's u_rated,
// Z_b = u_rated^2 / s_base_va, omega = freq_hz * (the double nearest 2 pi).
//
// Result order: buses = node buses by ascending id, then one star bus per three-winding record,
// then one virtual slack bus per in-service source; lines = file lines, then source lines;
// transformers = two-winding records, then three windings per three-winding record.
//
// Loads and generators accumulate per node in a fixed order (sym_load, sym_gen, asym_load,
// asym_gen, each in file order), and every map is keyed by id and only looked up, so the result
// never depends on hashing. Every status is 0 or 1, checked before anything else: a record whose
// status is any other value ends the conversion with a ConvertFault naming the section, the
// record, the field and the value. A load or generator on an id that no node has is dropped; a
// node that any other step needs and the input lacks ends the conversion with a ConvertFault
// naming the section, the record and the node id.
#include "fluxweave/pgm/convert.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "fluxweave/pgm/id_table.hpp"
#include "fluxweave/pgm/node_maps.hpp"
#include "fluxweave/pgm/transformers.hpp"

namespace fluxweave::pgm {

namespace {

using types::Bus;
using types::BusType;
using types::Line;
using types::ZipKind;

constexpr double kTwoPi = 6.283185307179586;

// Every status field reads 1 for in service (a side connected) and 0 for out of service (open);
// any other value is bad input. The statuses are checked before anything else is converted,
// since they decide which records count and which nodes are looked up. The first bad status is
// met by section in the file's declaration order (line, source, sym_load, asym_load, sym_gen,
// asym_gen, shunt, transformer, three_winding_transformer, voltage_regulator), within a section
// by record in file order, within a record by field in declaration order.
template <class Record> struct StatusField {
    std::string_view name;
    std::uint8_t Record::*value;
};

// Sets `found` to the first bad status of `records` unless an earlier section set it.
template <class Record, std::size_t N>
void find_bad_status(std::optional<ConvertFault>& found, std::string_view section,
                     const std::vector<Record>& records, const StatusField<Record> (&fields)[N]) {
    if (found) {
        return;
    }
    for (const Record& r : records) {
        for (const StatusField<Record>& f : fields) {
            const std::uint8_t value = r.*(f.value);
            if (value > 1) {
                found = bad_status_fault(section, r.id, f.name, value);
                return;
            }
        }
    }
}

std::optional<ConvertFault> status_fault(const PgmData& d) {
    std::optional<ConvertFault> found;
    find_bad_status<PgmLine>(
        found, "line", d.line,
        {{"from_status", &PgmLine::from_status}, {"to_status", &PgmLine::to_status}});
    find_bad_status<PgmSource>(found, "source", d.source, {{"status", &PgmSource::status}});
    find_bad_status<PgmSymLoad>(found, "sym_load", d.sym_load, {{"status", &PgmSymLoad::status}});
    find_bad_status<PgmAsymLoad>(found, "asym_load", d.asym_load,
                                 {{"status", &PgmAsymLoad::status}});
    find_bad_status<PgmSymGen>(found, "sym_gen", d.sym_gen, {{"status", &PgmSymGen::status}});
    find_bad_status<PgmAsymGen>(found, "asym_gen", d.asym_gen, {{"status", &PgmAsymGen::status}});
    find_bad_status<PgmShunt>(found, "shunt", d.shunt, {{"status", &PgmShunt::status}});
    find_bad_status<PgmTransformer>(
        found, "transformer", d.transformer,
        {{"from_status", &PgmTransformer::from_status}, {"to_status", &PgmTransformer::to_status}});
    find_bad_status<PgmThreeWindingTransformer>(
        found, "three_winding_transformer", d.three_winding_transformer,
        {{"status_1", &PgmThreeWindingTransformer::status_1},
         {"status_2", &PgmThreeWindingTransformer::status_2},
         {"status_3", &PgmThreeWindingTransformer::status_3}});
    find_bad_status<PgmVoltageRegulator>(found, "voltage_regulator", d.voltage_regulator,
                                         {{"status", &PgmVoltageRegulator::status}});
    return found;
}

// Adds one load or generator to its node's bus: a constant-impedance or constant-current term,
// or (every other type) into the constant-power sums. The buses start at zero sums and no
// terms, so each bus sees its records in pass order and, within a pass, in file order.
void add_injection(const NodeMaps& nodes, std::vector<Bus>& buses, std::uint64_t node,
                   std::uint8_t type, double p_in, double q_in, double sign, double s_base_va) {
    const NodeRef* ref = nodes.find(node);
    if (ref == nullptr) {
        return; // a load or generator on an id that no node has has no effect
    }
    Bus& bus = buses[ref->bus];
    const double p_pu = (p_in * sign) / s_base_va;
    const double q_pu = (q_in * sign) / s_base_va;
    switch (type) {
    case 1:
        bus.zip_terms.push_back({p_pu, q_pu, ZipKind::ConstantImpedance});
        break;
    case 2:
        bus.zip_terms.push_back({p_pu, q_pu, ZipKind::ConstantCurrent});
        break;
    default: // 0 and every other type count as constant power
        bus.p_spec = bus.p_spec + p_pu;
        bus.q_spec = bus.q_spec + q_pu;
        break;
    }
}

template <class Record>
void add_symmetric(const std::vector<Record>& records, double sign, const NodeMaps& nodes,
                   double s_base_va, std::vector<Bus>& buses) {
    for (const Record& r : records) {
        if (r.status != 0) {
            add_injection(nodes, buses, r.node, r.type, r.p_specified, r.q_specified, sign,
                          s_base_va);
        }
    }
}

// An asymmetric record contributes its total three-phase power.
template <class Record>
void add_asymmetric(const std::vector<Record>& records, double sign, const NodeMaps& nodes,
                    double s_base_va, std::vector<Bus>& buses) {
    for (const Record& r : records) {
        if (r.status != 0) {
            const double p = (r.p_specified[0] + r.p_specified[1]) + r.p_specified[2];
            const double q = (r.q_specified[0] + r.q_specified[1]) + r.q_specified[2];
            add_injection(nodes, buses, r.node, r.type, p, q, sign, s_base_va);
        }
    }
}

// A regulator acts only when it and its generator are both in service: a disconnected machine
// holds no voltage. The first acting regulator (in file order) that reaches a PQ bus makes it PV
// with its set-point and limits; later ones reaching the same bus change nothing. A regulator
// that does not act (out of service, naming no sym_gen record, or naming an out-of-service one)
// has no effect and looks no node up, so its generator's node cannot fault.
std::optional<ConvertFault> apply_regulators(const PgmData& data, const NodeMaps& nodes,
                                             double s_base_va, std::vector<Bus>& buses) {
    if (data.voltage_regulator.empty()) {
        return std::nullopt;
    }
    // sym_gen id -> record, every record in or out of service; a repeated id keeps the later
    // record, its status included.
    IdTable<const PgmSymGen*> gens(data.sym_gen.size());
    for (const PgmSymGen& g : data.sym_gen) {
        gens.insert_or_assign(g.id, &g);
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (const PgmVoltageRegulator& reg : data.voltage_regulator) {
        if (reg.status == 0) {
            continue;
        }
        const PgmSymGen* const* gen = gens.find(reg.regulated_object);
        if (gen == nullptr || (*gen)->status == 0) {
            continue; // names no sym_gen record, or one out of service
        }
        const std::uint64_t gen_node = (*gen)->node;
        const NodeRef* node = nodes.find(gen_node);
        if (node == nullptr) {
            return missing_regulated_node_fault(reg.id, reg.regulated_object, gen_node);
        }
        Bus& bus = buses[node->bus];
        if (bus.bus_type != BusType::PQ) {
            continue;
        }
        bus.bus_type = BusType::PV;
        bus.voltage_mag = reg.u_ref;
        bus.q_min = std::isnan(reg.q_min) ? -kInf : reg.q_min / s_base_va;
        bus.q_max = std::isnan(reg.q_max) ? kInf : reg.q_max / s_base_va;
    }
    return std::nullopt;
}

std::optional<ConvertFault> convert_lines(const std::vector<PgmLine>& records,
                                          const NodeMaps& nodes, double s_base_va, double omega,
                                          std::vector<Line>& lines) {
    for (const PgmLine& l : records) {
        if (l.from_status == 1 && l.to_status == 1) {
            const NodeRef* from = nodes.find(l.from_node);
            if (from == nullptr) {
                return missing_node_fault("line", l.id, "from_node", l.from_node);
            }
            const NodeRef* to = nodes.find(l.to_node);
            if (to == nullptr) {
                return missing_node_fault("line", l.id, "to_node", l.to_node);
            }
            const double z_base = (from->u_rated * from->u_rated) / s_base_va;
            lines.push_back(Line{from->bus, to->bus, l.r1 / z_base, l.x1 / z_base,
                                 (l.c1 * omega) * z_base, 0.0});
        } else if ((l.from_status == 1 && l.to_status == 0) ||
                   (l.from_status == 0 && l.to_status == 1)) {
            // One side open: the whole charging stays as a shunt at the connected side, and
            // the open side's node is never looked up.
            const bool from_side = l.from_status == 1;
            const std::uint64_t id = from_side ? l.from_node : l.to_node;
            const NodeRef* side = nodes.find(id);
            if (side == nullptr) {
                return missing_node_fault("line", l.id, from_side ? "from_node" : "to_node", id);
            }
            const double z_base = (side->u_rated * side->u_rated) / s_base_va;
            lines.push_back(Line{side->bus, side->bus, 0.0, 0.0, z_base * (l.c1 * omega), 0.0});
        }
        // Both sides open (0, 0): no line, and neither node is looked up.
    }
    return std::nullopt;
}

// One virtual slack bus and one source line per in-service source.
std::optional<ConvertFault> convert_sources(const std::vector<PgmSource>& records,
                                            const NodeMaps& nodes, double s_base_va,
                                            std::vector<Bus>& buses, std::vector<Line>& lines) {
    for (const PgmSource& s : records) {
        if (s.status == 0) {
            continue;
        }
        const NodeRef* node = nodes.find(s.node);
        if (node == nullptr) {
            return missing_node_fault("source", s.id, "node", s.node);
        }
        const double z = s_base_va / s.sk;
        const double x = z / std::sqrt(s.rx_ratio * s.rx_ratio + 1.0);
        const double r = s.rx_ratio * x;
        Bus slack;
        slack.index = buses.size();
        slack.voltage_mag = s.u_ref;
        slack.u_rated = node->u_rated;
        slack.bus_type = BusType::Slack;
        buses.push_back(std::move(slack));
        lines.push_back(Line{buses.back().index, node->bus, r, x, 0.0, 0.0});
    }
    return std::nullopt;
}

// The two conversions proper take every status for 0 or 1 (a status of 2 would drop a line
// but count a load), so they run only behind status_fault: each public entry point calls it
// once, before either of them reads a record.

std::variant<std::vector<network::ShuntAdm>, ConvertFault>
convert_shunts(const PgmData& data, const NodeMaps& nodes, double s_base_va) {
    std::vector<network::ShuntAdm> shunts;
    for (const PgmShunt& s : data.shunt) {
        if (s.status == 0) {
            continue;
        }
        const NodeRef* node = nodes.find(s.node);
        if (node == nullptr) {
            return missing_node_fault("shunt", s.id, "node", s.node);
        }
        const double m = s_base_va / (node->u_rated * node->u_rated);
        shunts.push_back(network::ShuntAdm{{s.g1 / m, s.b1 / m}, node->bus});
    }
    return shunts;
}

std::variant<BusesAndBranches, ConvertFault>
convert_network(const PgmData& data, const NodeMaps& nodes, double s_base_va, double freq_hz) {
    const std::size_t n = nodes.node_count();

    // One bus per node id, in ascending id order; a repeated id cannot have a bus of its own.
    // (Loads and generators never fault, so refusing repeated ids before adding them changes
    // no outcome.)
    if (const std::optional<std::uint64_t> repeated = nodes.repeated_id()) {
        return repeated_node_fault(*repeated);
    }
    BusesAndBranches out;
    out.buses.reserve(n + data.three_winding_transformer.size() + data.source.size());
    out.buses.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        out.buses[k].index = k;
        out.buses[k].u_rated = nodes.u_rated_of_rank(k);
    }

    add_symmetric(data.sym_load, -1.0, nodes, s_base_va, out.buses);
    add_symmetric(data.sym_gen, +1.0, nodes, s_base_va, out.buses);
    add_asymmetric(data.asym_load, -1.0, nodes, s_base_va, out.buses);
    add_asymmetric(data.asym_gen, +1.0, nodes, s_base_va, out.buses);

    if (auto fault = apply_regulators(data, nodes, s_base_va, out.buses)) {
        return std::move(*fault);
    }

    out.lines.reserve(data.line.size() + data.source.size());
    if (auto fault = convert_lines(data.line, nodes, s_base_va, freq_hz * kTwoPi, out.lines)) {
        return std::move(*fault);
    }

    out.transformers.reserve(data.transformer.size() + 3 * data.three_winding_transformer.size());
    if (auto fault = convert_two_winding(data.transformer, nodes, s_base_va, out.transformers)) {
        return std::move(*fault);
    }
    if (auto fault = convert_three_winding(data.three_winding_transformer, nodes, s_base_va,
                                           out.buses, out.transformers)) {
        return std::move(*fault);
    }

    if (auto fault = convert_sources(data.source, nodes, s_base_va, out.buses, out.lines)) {
        return std::move(*fault);
    }
    return out;
}

} // namespace

std::unordered_map<std::uint64_t, std::uint64_t> node_id_to_idx(std::span<const PgmNode> nodes) {
    std::unordered_map<std::uint64_t, std::uint64_t> index;
    index.reserve(nodes.size());
    const auto order = nodes_by_id(nodes);
    for (std::size_t k = 0; k < order.size(); ++k) {
        index.insert_or_assign(order[k].first, static_cast<std::uint64_t>(k));
    }
    return index;
}

std::variant<std::vector<network::ShuntAdm>, ConvertFault> pgm_shunts_1ph(const PgmInput& input,
                                                                          double s_base_va) {
    if (auto fault = status_fault(input.data)) {
        return std::move(*fault);
    }
    if (input.data.shunt.empty()) {
        return std::vector<network::ShuntAdm>{}; // spares the node maps
    }
    return convert_shunts(input.data, NodeMaps(input.data.node), s_base_va);
}

std::variant<BusesAndBranches, ConvertFault>
pgm_to_buses_and_branches(const PgmInput& input, double s_base_va, double freq_hz) {
    if (auto fault = status_fault(input.data)) {
        return std::move(*fault);
    }
    return convert_network(input.data, NodeMaps(input.data.node), s_base_va, freq_hz);
}

std::variant<ConvertedPgm, ConvertFault> convert_pgm(const PgmInput& input, double s_base_va,
                                                     double freq_hz) {
    if (auto fault = status_fault(input.data)) {
        return std::move(*fault);
    }
    // One map of the nodes serves both parts.
    const NodeMaps nodes(input.data.node);
    ConvertedPgm out;
    auto shunts = convert_shunts(input.data, nodes, s_base_va);
    if (auto* fault = std::get_if<ConvertFault>(&shunts)) {
        return std::move(*fault);
    }
    out.shunts = std::move(std::get<std::vector<network::ShuntAdm>>(shunts));
    auto network = convert_network(input.data, nodes, s_base_va, freq_hz);
    if (auto* fault = std::get_if<ConvertFault>(&network)) {
        return std::move(*fault);
    }
    out.network = std::move(std::get<BusesAndBranches>(network));
    return out;
}

} // namespace fluxweave::pgm
