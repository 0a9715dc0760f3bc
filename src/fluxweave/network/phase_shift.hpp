// Start angles behind phase-shifting transformers.
//
// A flat start puts every bus at angle 0. A transformer whose tap carries a phase shift theta on
// its from side puts its to side near angle(from) - theta (at no load V_to = V_from / tap), so a
// bus behind it, started at 0, can be far enough from its operating point for Newton to converge
// to another root of the equations (a collapsed one among them, which the run reports as
// converged). Giving each bus the angle that the phase shifts on its path from its island's Slack
// bus add up to, as a flat start that honours phase shifts would, starts it beside the root the
// network actually sits at. PV buses keep that angle through the linear initial guess, whose
// right-hand side reads it. PQ buses keep it only where the guess fails: every bus the walk
// reaches lies in an island with a Slack bus, whose PQ buses the guess solves for (replacing
// magnitude and angle), and the guess reads no PQ bus's angle, so where it succeeds their start
// angles change nothing.
#pragma once

#include <span>

#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::network {

// The phase shift of a tap: its argument in (-pi, pi], with a shift within 1e-12 rad of a
// whole turn taken as none (a clock of 0 or 12 gives a tap at the sine and cosine of 2 pi).
double tap_phase_shift(std::complex<double> tap);

// Sets the voltage_ang of every PV and PQ bus that a Slack bus reaches to the Slack bus's angle
// plus the phase shifts on the path between them, reduced to [-pi, pi]: crossing a transformer
// from its from side to its to side adds -shift, the other way +shift; lines add nothing. The
// walk is breadth-first from all Slack buses at once (ascending index), over the lines between
// two different buses and the transformers that join their buses (Transformer::joins_buses), in
// list order; where paths disagree (a shift inside a mesh) the first path found decides. Buses
// that no Slack bus reaches (every bus of an island without a Slack bus among them) and the
// Slack buses themselves are left alone, as are all magnitudes.
//
// When no transformer carries a shift, nothing is written, so such networks start exactly as
// before. Requires buses[i].index == i; a branch end not below buses.size() is an InternalFault.
void set_phase_shift_start_angles(std::span<types::Bus> buses, std::span<const types::Line> lines,
                                  std::span<const types::Transformer> transformers);

} // namespace fluxweave::network
