/*
 * Copies a solved scenario's bus voltages and the run's summary into the record a batch keeps, so
 * a caller reads no solver state.
 */
#include "fluxweave/batch/batch_result.hpp"

namespace fluxweave::batch {

BatchResultRecord batch_result_of(std::span<const types::Bus> buses,
                                  const solver::SolveStats& stats) {
    BatchResultRecord out;
    const std::size_t n = buses.size();
    out.voltage_mag.resize(n);
    out.voltage_ang.resize(n);
    for (std::size_t b = 0; b < n; ++b) {
        out.voltage_mag[b] = buses[b].voltage_mag;
        out.voltage_ang[b] = buses[b].voltage_ang;
    }
    const std::vector<double>& history = stats.mismatch_history;
    // The count is the number of history entries; with no entries, max_mismatch is 0.0 instead of
    // a read through back().
    out.iterations = history.size();
    out.max_mismatch = history.empty() ? 0.0 : history.back();
    out.converged = stats.outcome == solver::SolveOutcome::Converged;
    return out;
}

} // namespace fluxweave::batch
