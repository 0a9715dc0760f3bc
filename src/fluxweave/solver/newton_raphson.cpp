/*
 * Checks at compile time that both sparse backends meet LinearSolver, then emits the four
 * newton_raphson_cached instantiations the header declares extern. Other translation units link
 * against these instead of compiling the template themselves.
 */
#include "fluxweave/solver/newton_raphson.hpp"

namespace fluxweave::solver {

static_assert(LinearSolver<sparse::RealSparseSystem>);
static_assert(LinearSolver<klu_native::KluNativeSystem>);

// The form without a workspace makes a NewtonWorkspace of its own and forwards to the workspace
// form, so both signatures are emitted for each backend.
template SolveStats newton_raphson_cached<sparse::RealSparseSystem>(
    std::span<types::Bus>, const network::YBusSparse&, std::uint64_t, double,
    std::optional<jacobian::JacobianPattern>&, std::optional<sparse::RealSparseSystem>&);

template SolveStats newton_raphson_cached<klu_native::KluNativeSystem>(
    std::span<types::Bus>, const network::YBusSparse&, std::uint64_t, double,
    std::optional<jacobian::JacobianPattern>&, std::optional<klu_native::KluNativeSystem>&);

template SolveStats newton_raphson_cached<sparse::RealSparseSystem>(
    std::span<types::Bus>, const network::YBusSparse&, std::uint64_t, double,
    std::optional<jacobian::JacobianPattern>&, std::optional<sparse::RealSparseSystem>&,
    NewtonWorkspace&, const StopCheck&);

template SolveStats newton_raphson_cached<klu_native::KluNativeSystem>(
    std::span<types::Bus>, const network::YBusSparse&, std::uint64_t, double,
    std::optional<jacobian::JacobianPattern>&, std::optional<klu_native::KluNativeSystem>&,
    NewtonWorkspace&, const StopCheck&);

} // namespace fluxweave::solver
