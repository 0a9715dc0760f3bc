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

// The components (ybus.hpp) of the structure of ybus.row_lists, searched afresh: two buses are
// joined where a row stores the other's column, whatever the entry's value. YBus::finish keeps
// the result in the Y-bus; everything else reads it there.
std::vector<Component> connected_components(const YBusSparse& ybus);

enum class SlackCount : std::uint8_t { NoSlack = 0, SeveralSlacks = 1, OneSlack = 2 };

struct Classified {
    std::vector<std::uint64_t> bus_indices;
    std::vector<std::uint64_t> slack_indices;
    SlackCount slack_count = SlackCount::NoSlack;
};

std::vector<Classified> classify(std::span<const Component> components,
                                 std::span<const types::Bus> buses);

// The labels of components that cover buses 0..n-1. Throws InternalFault on a bus not below n.
IslandLabels island_labels(std::span<const Component> components, std::uint64_t n);

// ybus.labels, checked to fit its order: throws InternalFault when they do not label n buses.
const IslandLabels& derived_labels(const YBusSparse& ybus);

// fed[c] = 1 when component c holds a Slack bus of `buses`, else 0. fed is resized to
// labels.count and allocates nothing once it has that size. Throws InternalFault when buses and
// labels differ in length or a label is not below labels.count.
void mark_fed_islands(const IslandLabels& labels, std::span<const types::Bus> buses,
                      std::vector<char>& fed);

// The unknowns of the linear initial guess: the PQ buses of the components that hold a Slack
// bus, in bus order. A component without a Slack bus (PV and PQ buses only, or a bus with nothing
// attached) is left out with every bus in it: the solve holds it at zero voltage anyway, and a
// bus in it with no branch, no shunt and no load would make the whole system singular. Where
// every component holds a Slack bus these are all the PQ buses, numbered as always.
struct GuessUnknowns {
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    std::vector<std::uint64_t> place; // per bus: its place k among the unknowns, or none
    std::vector<std::uint64_t> pq;    // per place k: its bus
};

// `fed` is working storage for mark_fed_islands.
GuessUnknowns guess_unknowns(const IslandLabels& labels, std::span<const types::Bus> buses,
                             std::vector<char>& fed);

// Updates magnitude and angle of every PQ bus of the components that hold a Slack bus, or leaves
// the whole list untouched when the complex solve gives nothing. Buses of components without a
// Slack bus keep their values whatever happens.
void linear_initial_guess(std::vector<types::Bus>& buses, const YBusSparse& ybus);

} // namespace fluxweave::network
