// The solve of the native solver: A x = b with the block factors and the off-diagonal part,
// block by block from the last to the first (block back substitution). No scaling of b or x.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fluxweave/klu_native/analyze.hpp"
#include "fluxweave/klu_native/numeric.hpp"

namespace fluxweave::klu_native {

// x, indexed by input column, with A x = b for the matrix whose factors numeric holds; b is
// indexed by input row. Internal fault when b has not n = numeric.pivot_order.size() entries.
std::vector<double> solve(const Symbolic& symbolic, const Numeric& numeric,
                          std::span<const double> b);

// The same into x (resized to n), with y as the permuted work vector (resized to n); neither
// allocates once they have held n entries.
void solve_into(const Symbolic& symbolic, const Numeric& numeric, std::span<const double> b,
                std::vector<double>& x, std::vector<double>& y);

} // namespace fluxweave::klu_native
