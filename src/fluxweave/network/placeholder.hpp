// The zero-voltage placeholder of islands without a Slack bus.
#pragma once

#include <span>

#include "fluxweave/network/analysis.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::network {

// Every bus of every component classified NoSlack becomes a Slack bus at voltage 0 with zero
// constant-power injection (p_spec, q_spec); its zip_terms, q_min, q_max, u_rated and index stay.
// Such buses are no unknowns of a Newton run, and since no Y-bus entry joins two components
// they leave every other bus's injection unchanged. Throws InternalFault on a component bus
// not below the bus count.
void hold_sourceless_at_zero(std::span<types::Bus> buses, std::span<const Classified> components);

} // namespace fluxweave::network
