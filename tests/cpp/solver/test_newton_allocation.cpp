// The Newton loop allocates nothing of its own once the caches are filled: a run of 50
// iterations makes exactly as many allocations as a run of 5. The backend here solves nothing
// (a zero step) and allocates nothing, so every allocation counted belongs to the run itself.
// The replaced global allocation functions (all unaligned forms, so that every pair matches)
// count only while `counting` is set on the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "fluxweave/solver/newton_raphson.hpp"
#include "fluxweave/solver/newton_raphson_block.hpp"
#include "networks.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

// Every replaced form allocates with malloc and releases with free directly, never through
// another replaced form: the compiler then sees malloc paired with free wherever it inlines
// them, instead of a pointer from operator new released by free.
void* counted_malloc(std::size_t size) noexcept {
    if (counting) {
        ++allocations;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* counted_malloc_or_throw(std::size_t size) {
    if (void* p = counted_malloc(size)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) {
    return counted_malloc_or_throw(size);
}
void* operator new[](std::size_t size) {
    return counted_malloc_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_malloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_malloc(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

using fluxweave::jacobian::JacobianPattern;
using fluxweave::solver::newton_raphson_cached;
using fluxweave::solver::SolveOutcome;
using namespace testnet;

// Every step is zero: the mismatch never changes and the run goes to max_iter.
struct ZeroStepSystem {
    std::uint64_t n = 0;
    static std::optional<ZeroStepSystem> create(std::uint64_t n, std::span<const RealTriplet>) {
        return ZeroStepSystem{n};
    }
    std::optional<std::vector<double>> factor_and_solve_values(std::span<const double>,
                                                               std::span<const double>) {
        return std::vector<double>(n, 0.0);
    }
    bool factor_and_solve_values_into(std::span<const double>, std::span<const double>,
                                      std::vector<double>& x) {
        x.assign(n, 0.0);
        return true;
    }
};

template <typename S> std::size_t allocations_of_run(std::uint64_t max_iter, double tol = 1e-8) {
    Network net = meshed(true);
    std::optional<JacobianPattern> pattern;
    std::optional<S> system;
    // Fill both slots first.
    (void)newton_raphson_cached(std::span<Bus>(net.buses), net.ybus, 1, tol, pattern, system);
    EXPECT_TRUE(pattern.has_value());
    EXPECT_TRUE(system.has_value());
    allocations = 0;
    counting = true;
    const auto stats =
        newton_raphson_cached(std::span<Bus>(net.buses), net.ybus, max_iter, tol, pattern, system);
    counting = false;
    EXPECT_EQ(stats.outcome, SolveOutcome::MaxIterations);
    EXPECT_EQ(stats.mismatch_history.size(), max_iter);
    return allocations;
}

TEST(NewtonAllocation, LoopAllocatesNothingOnceSlotsAreFilled) {
    const std::size_t short_run = allocations_of_run<ZeroStepSystem>(5);
    const std::size_t long_run = allocations_of_run<ZeroStepSystem>(50);
    EXPECT_GT(short_run, 0u);
    EXPECT_EQ(long_run, short_run);
}

// The native backend's refactorisation and solve allocate nothing per iteration either: with
// tol 0 the run never converges and makes every one of its iterations.
TEST(NewtonAllocation, NativeBackendAllocatesNothingPerIteration) {
    using fluxweave::klu_native::KluNativeSystem;
    const std::size_t short_run = allocations_of_run<KluNativeSystem>(5, 0.0);
    const std::size_t long_run = allocations_of_run<KluNativeSystem>(50, 0.0);
    EXPECT_EQ(long_run, short_run);
}

// The block iteration with its analysis cached and its storage kept: tol 0 never converges, so
// every iteration fills, finishes, refactors and solves; the only allocation of a run is its
// history.
std::size_t allocations_of_block_run(std::uint64_t max_iter) {
    using fluxweave::solver::newton_raphson_block_cached;
    Network net = meshed(true);
    std::optional<fluxweave::block_sparse::BlockSymbolic> symbolic;
    fluxweave::solver::BlockNewtonWorkspace workspace;
    (void)newton_raphson_block_cached(net.buses, net.ybus, 2, 0.0, symbolic, workspace);
    EXPECT_TRUE(symbolic.has_value());
    allocations = 0;
    counting = true;
    const auto stats =
        newton_raphson_block_cached(net.buses, net.ybus, max_iter, 0.0, symbolic, workspace);
    counting = false;
    EXPECT_EQ(stats.outcome, SolveOutcome::MaxIterations);
    EXPECT_EQ(stats.mismatch_history.size(), max_iter);
    return allocations;
}

TEST(NewtonAllocation, BlockLoopAllocatesNothingOnceAnalysedAndGrown) {
    const std::size_t short_run = allocations_of_block_run(5);
    const std::size_t long_run = allocations_of_block_run(50);
    EXPECT_EQ(long_run, short_run);
    EXPECT_LE(short_run, 1u);
}

} // namespace
