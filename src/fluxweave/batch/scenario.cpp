/*
 * Applies a scenario's per-bus overrides to a copy of the buses, and turns one load factor into
 * such overrides; uniform_load_scaling wraps the _into form, which refills a list the caller
 * keeps.
 */
#include "fluxweave/batch/scenario.hpp"

#include "fluxweave/fault.hpp"

namespace fluxweave::batch {

void apply_overrides(std::span<types::Bus> buses, std::span<const BusOverride> overrides) {
    for (const BusOverride& o : overrides) {
        // Checked override by override, so overrides listed before a bad index have already
        // changed their buses.
        check_index(o.bus_index, buses.size(),
                    "index out of range: scenario override names a bus outside the template");
        types::Bus& bus = buses[o.bus_index];
        if (o.p_spec) {
            bus.p_spec = *o.p_spec;
        }
        if (o.q_spec) {
            bus.q_spec = *o.q_spec;
        }
        if (o.voltage_mag) {
            bus.voltage_mag = *o.voltage_mag;
        }
    }
}

void uniform_load_scaling_into(std::span<const types::Bus> template_buses, double factor,
                               std::vector<BusOverride>& overrides) {
    // clear() keeps the vector's capacity, so a worker's reused list stops reallocating once it
    // has grown.
    overrides.clear();
    for (const types::Bus& bus : template_buses) {
        // A bus with p_spec 0.5, q_spec 0.0 and factor 1.2 still gets an override: p_spec 0.6,
        // q_spec 0.0.
        if (bus.p_spec == 0.0 && bus.q_spec == 0.0) {
            continue;
        }
        overrides.push_back(BusOverride{
            .p_spec = bus.p_spec * factor,
            .q_spec = bus.q_spec * factor,
            .voltage_mag = std::nullopt,
            .bus_index = bus.index,
        });
    }
}

std::vector<BusOverride> uniform_load_scaling(std::span<const types::Bus> template_buses,
                                              double factor) {
    std::vector<BusOverride> overrides;
    uniform_load_scaling_into(template_buses, factor, overrides);
    return overrides;
}

} // namespace fluxweave::batch
