// Tarjan's strongly connected components without recursion.
//
// Each node gets a visit time (counting from 1) and a low value, the smallest time reachable
// through its depth-first subtree and one further edge to a node still on the component stack.
// A node whose low value equals its own time is the root of a component: it and everything
// above it on the component stack form the component, which takes the next block number.
// A component completes only after every component it has an edge into (those are either
// completed earlier or inside the same component), so numbering blocks in completion order
// puts every edge target in the same or an earlier block.
//
// The recursion of the textbook form is replaced by a node stack and, per level, the position
// at which the scan of the node's column resumes once the child entered from it has finished.
#include "fluxweave/klu_native/btf/strongcomp.hpp"

#include <algorithm>

#include "fluxweave/klu_native/flip.hpp"

namespace fluxweave::klu_native::btf {

namespace {

// Node states besides a block number (>= 0).
constexpr std::int64_t unvisited = -2;
constexpr std::int64_t on_stack = -1;

} // namespace

Components strongcomp(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                      std::span<const std::uint64_t> row_idx, std::span<std::int64_t> assignment) {
    const std::uint64_t* const ptr = col_ptr.data();
    const std::uint64_t* const rows = row_idx.data();
    std::int64_t* const assign = assignment.data();

    std::vector<std::int64_t> state(n, unvisited); // unvisited, on the stack, or block number
    std::vector<std::uint64_t> time(n, 0);
    std::vector<std::uint64_t> low(n, 0);
    std::vector<std::uint64_t> comp_stack(n + 1);
    std::vector<std::uint64_t> node_stack(n);
    std::vector<std::uint64_t> resume(n); // resume position of the node at each level

    std::uint64_t clock = 0;
    std::uint64_t comp_top = 0; // entries in comp_stack
    std::int64_t blocks = 0;

    const auto enter = [&](std::uint64_t j, std::uint64_t level) {
        comp_stack[comp_top++] = j;
        ++clock;
        time[j] = clock;
        low[j] = clock;
        state[j] = on_stack;
        node_stack[level] = j;
        resume[level] = ptr[static_cast<std::uint64_t>(unflip(assign[j]))];
    };

    for (std::uint64_t root = 0; root < n; ++root) {
        if (state[root] != unvisited) {
            continue;
        }
        std::uint64_t depth = 1; // levels 0..depth-1 of node_stack are live
        enter(root, 0);
        while (depth > 0) {
            const std::uint64_t top = depth - 1;
            const std::uint64_t j = node_stack[top];
            const std::uint64_t end = ptr[static_cast<std::uint64_t>(unflip(assign[j])) + 1];
            std::uint64_t p = resume[top];
            bool descended = false;
            while (p < end) {
                const std::uint64_t i = rows[p++];
                const std::int64_t s = state[i];
                if (s == unvisited) {
                    resume[top] = p;
                    enter(i, depth);
                    ++depth;
                    descended = true;
                    break;
                }
                if (s == on_stack) {
                    low[j] = std::min(low[j], time[i]);
                }
                // a target that already has a block is ignored
            }
            if (descended) {
                continue;
            }
            --depth;
            if (low[j] == time[j]) {
                std::uint64_t v = 0;
                do {
                    v = comp_stack[--comp_top];
                    state[v] = blocks;
                } while (v != j);
                ++blocks;
            }
            if (depth > 0) {
                const std::uint64_t parent = node_stack[depth - 1];
                low[parent] = std::min(low[parent], low[j]);
            }
        }
    }

    // Nodes block after block, ascending inside each block: a counting sort on the block number,
    // filled in ascending node order.
    const auto nblocks = static_cast<std::uint64_t>(blocks);
    Components out;
    out.block_bounds.assign(nblocks + 1, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        ++out.block_bounds[static_cast<std::uint64_t>(state[j]) + 1];
    }
    for (std::uint64_t b = 0; b < nblocks; ++b) {
        out.block_bounds[b + 1] += out.block_bounds[b];
    }
    std::vector<std::uint64_t>& next = resume; // reused: next free position of each block
    std::copy(out.block_bounds.begin(), out.block_bounds.end() - 1, next.begin());
    out.row_order.assign(n, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        out.row_order[next[static_cast<std::uint64_t>(state[j])]++] = j;
    }

    // The column order follows the rows: the assignment of the node at each position.
    std::vector<std::int64_t>& original = state; // reused: the states are no longer needed
    std::copy(assign, assign + n, original.begin());
    for (std::uint64_t k = 0; k < n; ++k) {
        assign[k] = original[out.row_order[k]];
    }
    return out;
}

} // namespace fluxweave::klu_native::btf
