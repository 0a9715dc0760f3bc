// The scenarios of a batch: per-bus changes applied to a fresh copy of the model's loaded buses,
// and the uniform load scaling that turns one time-series factor into such changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fluxweave/types/bus.hpp"

namespace fluxweave::batch {

// One change to one bus of the template. Only the values present replace the bus's own; an
// override never changes a bus's type, voltage-dependent terms or limits, so every scenario of a
// model has the same unknowns and the same Jacobian structure.
struct BusOverride {
    std::optional<double> p_spec;      // per unit
    std::optional<double> q_spec;      // per unit
    std::optional<double> voltage_mag; // per unit: a Slack or PV set-point, a PQ bus's start
    std::uint64_t bus_index = 0;       // position in the template

    friend bool operator==(const BusOverride&, const BusOverride&) = default;
};

struct Scenario {
    std::vector<BusOverride> overrides; // applied in list order
    // Branches to take out of service, by branch position. Outages are not implemented: a
    // scenario that lists any is refused before the batch starts.
    std::vector<std::uint64_t> branch_outages;
};

// Applies `overrides` in order, field by field: a later override of the same bus replaces only
// the fields it carries. Every bus_index must lie below buses.size() (the batch validates this
// before any work; a violation here is an internal fault).
void apply_overrides(std::span<types::Bus> buses, std::span<const BusOverride> overrides);

// One override per template bus whose constant-power injection is not zero (p_spec or q_spec
// compares unequal to 0.0, so -0.0 counts as zero and NaN as non-zero), in bus order, setting
// p_spec * factor and q_spec * factor. Voltage-dependent terms are not scaled.
std::vector<BusOverride> uniform_load_scaling(std::span<const types::Bus> template_buses,
                                              double factor);

// The same into `overrides`, replacing what it held and reusing its storage: a batch worker
// makes each time step's overrides when it takes the step, in one list it keeps.
void uniform_load_scaling_into(std::span<const types::Bus> template_buses, double factor,
                               std::vector<BusOverride>& overrides);

} // namespace fluxweave::batch
