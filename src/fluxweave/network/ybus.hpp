// The bus admittance matrix: stamped from lines, transformers and shunts at load, finished once
// into per-row sorted lists and a compressed-column matrix, never changed afterwards.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fluxweave/network/shunt.hpp"
#include "fluxweave/sparse/sparse_matrix.hpp"
#include "fluxweave/types/branch.hpp"

namespace fluxweave::network {

using sparse::Complex;

// One stored entry of a Y-bus row: (column, summed admittance).
struct YEntry {
    std::uint64_t col = 0;
    Complex value;
};

// Components of the Y-bus structure: each ascending, ordered by smallest bus, covering 0..n-1.
using Component = std::vector<std::uint64_t>;

// The components as a label per bus: of_bus[i] is the position of bus i's component in the
// component list, count the number of components.
struct IslandLabels {
    std::vector<std::uint64_t> of_bus;
    std::uint64_t count = 0;
};

// The finished Y-bus. row_lists[r] holds one entry per distinct stamped column of row r,
// columns strictly ascending; an entry whose sum is exactly zero stays (it still connects). A
// position is stored only where something was stamped: no transformer that is open on a side
// stamps between its buses.
//
// components and labels are the islands of the row lists (connected_components, analysis.hpp),
// derived once by finish: the initial guess, the persistent solver and every batch worker read
// them here instead of searching the rows again. A Y-bus made otherwise must set them to what
// connected_components and island_labels give for its rows.
struct YBusSparse {
    std::vector<std::vector<YEntry>> row_lists;
    sparse::SparseMatrix matrix;
    std::uint64_t n = 0;
    std::vector<Component> components;
    IslandLabels labels;
};

// Stamps in stamping order (lines, transformers, shunts); positions may repeat.
struct YBus {
    std::vector<sparse::ComplexTriplet> triplets;
    std::uint64_t n = 0;

    // Sums each position in stamping order, sorts the rows, builds the matrix and derives the
    // islands. Consumes the triplets. Throws InternalFault on an index not below n.
    static YBusSparse finish(YBus&& ybus);
};

YBus build_ybus(std::uint64_t n, std::span<const types::Line> lines,
                std::span<const types::Transformer> transformers);

void stamp_shunts(YBus& ybus, std::span<const ShuntAdm> shunts);

} // namespace fluxweave::network
