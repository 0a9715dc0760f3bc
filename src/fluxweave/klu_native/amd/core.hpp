// The elimination of the approximate minimum degree ordering (Amestoy, Davis & Duff 1996).
//
// Quotient graph. Every node is a variable (not yet eliminated), an element (an eliminated
// pivot whose pattern stays stored), absorbed (merged into another node) or dense (taken out
// at the start). A variable's list holds its adjacent elements first (element count of them),
// then its adjacent variables; an element's list holds the principal variables of its pattern.
//
// One step takes the variable of least approximate external degree (degree lists are last in,
// first out, searched upward from the least degree), forms the new element's pattern from the
// pivot's elements and variables (absorbing those elements), computes for every older element
// its external degree outside the new pattern (scan 1, with a flag counter that grows instead
// of clearing flags), updates every pattern variable's degree bound, absorbs elements that lie
// inside the new pattern (aggressive absorption), eliminates at once variables adjacent to the
// new element alone (mass elimination), hashes the rebuilt lists and merges variables with
// identical lists into supervariables, and finally puts the pattern variables back into the
// degree lists. Nodes whose degree exceeds max(16, 10 sqrt(n)) (capped at n) at the start are
// dense: they never take part and are placed last.
//
// The order is fully determined: every scan runs in a stated order and every tie-break is
// fixed (see core.cpp), so the result depends on the lists' contents and order alone.
#pragma once

#include <cstdint>
#include <vector>

#include "fluxweave/klu_native/amd/aat.hpp"

namespace fluxweave::klu_native::amd {

// Permutation of 0..n-1 (entry k is the node placed at position k) for the graph of the n
// symmetric lists, which it consumes. Requires lists as build_symmetric_lists makes them:
// n lists, no self loops, every pair present in both lists, nodes below n.
std::vector<std::uint64_t> amd_2(std::uint64_t n, SymmetricLists lists);

namespace detail {

// The hidden choices of amd_2, exposed for tests; none of them changes the order.
struct Tuning {
    // The flag counter's reset bound: the counter is reset to 2, and every non-zero flag to 1,
    // whenever it is below 2 or at least flag_limit. A small bound exercises resets; the
    // default never resets below n = 2^61.
    std::int64_t flag_limit = std::int64_t{1} << 62;
    // Keep every index in 64 bits even where 32 bits would hold them.
    bool wide_storage = false;
    // Start the list pool without elbow room and copy the live lists into a pool of exactly
    // the needed size whenever a new element does not fit, so the copy runs at almost every
    // step.
    bool tight_pool = false;
};

std::vector<std::uint64_t> amd_2_tuned(std::uint64_t n, SymmetricLists lists, const Tuning& tuning);

// The flag limit amd_2 uses, 2^63 - 1 - n: after a check the counter lies below it, and before
// the next check it grows by at most n (a largest element degree, or one per supervariable
// candidate), so neither it nor a flag (counter plus an element degree) can overflow.
std::int64_t default_flag_limit(std::uint64_t n);

} // namespace detail

} // namespace fluxweave::klu_native::amd
