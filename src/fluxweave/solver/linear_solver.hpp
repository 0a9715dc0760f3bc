// The contract between the Newton iteration and the backends that treat the Jacobian as a plain
// real sparse matrix. The iteration is written once over this concept and instantiated per
// backend; the persistent solver's backend code picks the instantiation, so nothing is
// dispatched through a table of functions at run time.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fluxweave/sparse/triplet.hpp"

namespace fluxweave::solver {

// S::create(n, triplets) — the backend's `new`: n is the Jacobian order, triplets one
// (row, column, value) per pattern entry in pattern-entry order, carrying the values of the
// evaluation during which the system is built. Repeated positions are accepted and added.
// Absent when the backend rejects the structure or cannot factor it.
//
// system.factor_and_solve_values(values, rhs): values in the triplet order and count of create,
// rhs with at least n entries. The solution of J x = rhs[0..n), or absent when the
// factorisation fails or an entry of x is not finite. May change the system.
//
// system.factor_and_solve_values_into(values, rhs, x): the same, writing the solution into x
// (resized to n) and answering false for absent, so that a caller keeping x allocates nothing
// of its own per iteration.
//
// Absent (or false) from any of these means a singular Jacobian to the caller.
template <typename S>
concept LinearSolver =
    std::movable<S> &&
    requires(S& system, std::uint64_t n, std::span<const sparse::RealTriplet> triplets,
             std::span<const double> values, std::span<const double> rhs, std::vector<double>& x) {
        { S::create(n, triplets) } -> std::same_as<std::optional<S>>;
        {
            system.factor_and_solve_values(values, rhs)
        } -> std::same_as<std::optional<std::vector<double>>>;
        { system.factor_and_solve_values_into(values, rhs, x) } -> std::same_as<bool>;
    };

} // namespace fluxweave::solver
