/*
 * Turns every bus of each component without a Slack bus into a zero-voltage Slack bus, taking
 * those islands out of the unknowns. Components that have a Slack bus are not touched.
 */
#include "fluxweave/network/placeholder.hpp"

#include "fluxweave/fault.hpp"

namespace fluxweave::network {

void hold_sourceless_at_zero(std::span<types::Bus> buses, std::span<const Classified> components) {
    for (const Classified& c : components) {
        if (c.slack_count != SlackCount::NoSlack) {
            continue;
        }
        for (const std::uint64_t i : c.bus_indices) {
            check_index(i, buses.size(), "index out of range: component bus not in the bus list");
            types::Bus& bus = buses[i];
            // A bus listed twice simply gets the same values written again.
            bus.bus_type = types::BusType::Slack;
            bus.voltage_mag = 0.0;
            bus.voltage_ang = 0.0;
            bus.p_spec = 0.0;
            bus.q_spec = 0.0;
        }
    }
}

} // namespace fluxweave::network
