// Start angles of PV buses behind phase-shifting transformers.
//
// A flat start puts every bus at angle 0, and the linear initial guess moves PQ buses only. A
// transformer whose tap carries a phase shift theta on its from side puts its to side near
// angle(from) - theta (at no load V_to = V_from / tap), so a PV bus behind it, started at 0, can
// be far enough from its operating point for Newton to converge to another root of the
// equations. Giving each PV bus the angle that the phase shifts on its path from its island's
// Slack bus add up to, as a flat start that honours phase shifts would, starts it beside the
// root the network actually sits at.
#pragma once

#include <span>

#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::network {

// The phase shift of a tap: its argument in (-pi, pi], with a shift within 1e-12 rad of a
// whole turn taken as none (a clock of 0 or 12 gives a tap at the sine and cosine of 2 pi).
double tap_phase_shift(std::complex<double> tap);

// Sets the voltage_ang of every PV bus that a Slack bus reaches to the Slack bus's angle plus
// the phase shifts on the path between them, reduced to [-pi, pi]: crossing a transformer from
// its from side to its to side adds -shift, the other way +shift; lines add nothing. The walk is
// breadth-first from all Slack buses at once (ascending index), over the lines between two
// different buses and the transformers with both sides connected (statuses 1 and 1), in list
// order; where paths disagree (a shift inside a mesh) the first path found decides. Buses that
// no Slack bus reaches, and every bus that is not PV, are left alone.
//
// When no transformer carries a shift, nothing is written, so such networks start exactly as
// before. Requires buses[i].index == i; a branch end not below buses.size() is an InternalFault.
void set_pv_phase_shift_angles(std::span<types::Bus> buses, std::span<const types::Line> lines,
                               std::span<const types::Transformer> transformers);

} // namespace fluxweave::network
