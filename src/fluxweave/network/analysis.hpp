// Bus injections, islands and their classification, and the linear initial guess. None of
// these changes the Y-bus; only linear_initial_guess changes buses.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fluxweave/network/ybus.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::network {

// P + jQ = V conj(Y V): the power each bus feeds into the network at its present voltage.
struct Injections {
    std::vector<double> p;
    std::vector<double> q;
};

Injections power_injections(std::span<const types::Bus> buses, const YBusSparse& ybus);

// power_injections without allocation once out.p, out.q and scratch have reached their sizes,
// for the Newton loop: out.p and out.q are resized to the bus count and overwritten with the
// same values power_injections gives; scratch (the voltages, then the currents: 2n entries)
// is working storage whose contents mean nothing to the caller.
void power_injections_into(std::span<const types::Bus> buses, const YBusSparse& ybus,
                           Injections& out, std::vector<Complex>& scratch);

// Components of the Y-bus structure: each ascending, ordered by smallest bus, covering 0..n-1.
using Component = std::vector<std::uint64_t>;
std::vector<Component> connected_components(const YBusSparse& ybus);

enum class SlackCount : std::uint8_t { NoSlack = 0, SeveralSlacks = 1, OneSlack = 2 };

struct Classified {
    std::vector<std::uint64_t> bus_indices;
    std::vector<std::uint64_t> slack_indices;
    SlackCount slack_count = SlackCount::NoSlack;
};

std::vector<Classified> classify(std::span<const Component> components,
                                 std::span<const types::Bus> buses);

// Updates magnitude and angle of every PQ bus, or leaves the whole list untouched when the
// complex solve gives nothing.
void linear_initial_guess(std::vector<types::Bus>& buses, const YBusSparse& ybus);

} // namespace fluxweave::network
