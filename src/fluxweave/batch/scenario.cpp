#include "fluxweave/batch/scenario.hpp"

#include "fluxweave/fault.hpp"

namespace fluxweave::batch {

void apply_overrides(std::span<types::Bus> buses, std::span<const BusOverride> overrides) {
    for (const BusOverride& o : overrides) {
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

std::vector<BusOverride> uniform_load_scaling(std::span<const types::Bus> template_buses,
                                              double factor) {
    // Sized exactly before it is filled: a batch of time steps builds one such list per step up
    // front, and growing each by doubling would copy it and leave half its room unused.
    const auto loaded = [](const types::Bus& bus) {
        return !(bus.p_spec == 0.0 && bus.q_spec == 0.0);
    };
    std::size_t count = 0;
    for (const types::Bus& bus : template_buses) {
        count += loaded(bus) ? 1 : 0;
    }
    std::vector<BusOverride> overrides;
    overrides.reserve(count);
    for (const types::Bus& bus : template_buses) {
        if (!loaded(bus)) {
            continue;
        }
        overrides.push_back(BusOverride{
            .p_spec = bus.p_spec * factor,
            .q_spec = bus.q_spec * factor,
            .voltage_mag = std::nullopt,
            .bus_index = bus.index,
        });
    }
    return overrides;
}

} // namespace fluxweave::batch
