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
#include <limits>
#include <vector>

#include "fluxweave/klu_native/flip.hpp"

namespace fluxweave::klu_native::btf {

namespace {

// The state word of a node: 0 while unvisited; its visit time (1, 2, ...) while it is on the
// component stack; done | b once it belongs to block b. An edge is settled by one read of its
// target's word.
//
// I is the unsigned type of the working storage: 32 bits where the order and the entry count
// fit, which halves the memory that the scattered reads of the search go through; 64 bits
// otherwise.
template <typename I> constexpr I unvisited = 0;
template <typename I> constexpr I done = I{1} << (8 * sizeof(I) - 1);

// Everything the search reads of one node, in one place: the targets of an edge lie scattered
// in memory, and one cache line per target is the least the search can touch.
template <typename I> struct Node {
    I mark = unvisited<I>; // the state word
    I low = 0;
    I begin = 0; // the node's column: row_idx[begin] .. row_idx[end-1]
    I end = 0;
};

// One level of the depth-first search: its node and where the scan of its column resumes.
template <typename I> struct Level {
    I node = 0;
    I resume = 0;
    I end = 0;
};

// Tarjan's search over all roots. Leaves in every node's mark the word done | b of its block b
// and in block_count the number of blocks. Requires n below done<I> and every column pointer
// to fit I.
template <typename I>
std::vector<Node<I>> search(std::uint64_t n, const std::uint64_t* ptr, const std::uint64_t* rows,
                            const std::int64_t* assign, std::uint64_t& block_count) {
    constexpr I done_bit = done<I>;
    std::vector<Node<I>> nodes(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const auto c = static_cast<std::uint64_t>(unflip(assign[j]));
        nodes[j].begin = static_cast<I>(ptr[c]);
        nodes[j].end = static_cast<I>(ptr[c + 1]);
    }
    std::vector<I> comp_stack(n + 1);
    std::vector<Level<I>> levels(n);

    I clock = 0;                // visit times count from 1, so they never reach done
    std::uint64_t comp_top = 0; // entries in comp_stack
    I blocks = 0;
    std::uint64_t touched = 0;

    const auto enter = [&](I j, std::uint64_t level) {
        comp_stack[comp_top++] = j;
        ++clock;
        Node<I>& node = nodes[j];
        node.mark = clock;
        node.low = clock;
        levels[level] = {j, node.begin, node.end};
        // Touch the node record and the first row of every target ahead of the scan. These
        // reads are independent of each other, so the processor overlaps their cache misses,
        // which the scan itself, stopping at its first unvisited target, could not.
        for (I p = node.begin; p < node.end; ++p) {
            const Node<I>& target = nodes[rows[p]];
            if (target.begin < target.end) {
                touched += rows[target.begin];
            }
        }
    };

    for (std::uint64_t root = 0; root < n; ++root) {
        if (nodes[root].mark != unvisited<I>) {
            continue;
        }
        std::uint64_t depth = 1; // levels 0..depth-1 are live
        enter(static_cast<I>(root), 0);
        while (depth > 0) {
            Level<I>& level = levels[depth - 1];
            const I j = level.node;
            I low_j = nodes[j].low;
            I p = level.resume;
            bool descended = false;
            while (p < level.end) {
                const auto i = static_cast<I>(rows[p++]);
                const I s = nodes[i].mark;
                if (s == unvisited<I>) {
                    level.resume = p;
                    nodes[j].low = low_j;
                    enter(i, depth);
                    ++depth;
                    descended = true;
                    break;
                }
                if (s < done_bit) {
                    low_j = std::min(low_j, s); // i is on the component stack
                }
                // a target that already has a block is ignored
            }
            if (descended) {
                continue;
            }
            nodes[j].low = low_j;
            --depth;
            if (low_j == nodes[j].mark) {
                I v = 0;
                do {
                    v = comp_stack[--comp_top];
                    nodes[v].mark = done_bit | blocks;
                } while (v != j);
                ++blocks;
            }
            if (depth > 0) {
                Node<I>& parent = nodes[levels[depth - 1].node];
                parent.low = std::min(parent.low, low_j);
            }
        }
    }
    // Keeps the reads ahead of the scan from being dropped as unused.
    volatile std::uint64_t sink = touched;
    (void)sink;
    block_count = blocks;
    return nodes;
}

// Nodes block after block, ascending inside each block (a counting sort on the block number,
// filled in ascending node order); the assignment rewritten into the column order.
template <typename I>
Components place(std::uint64_t n, const std::vector<Node<I>>& nodes, std::uint64_t nblocks,
                 std::int64_t* assign) {
    constexpr I done_bit = done<I>;
    Components out;
    out.block_bounds.assign(nblocks + 1, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        ++out.block_bounds[(nodes[j].mark & ~done_bit) + 1];
    }
    for (std::uint64_t b = 0; b < nblocks; ++b) {
        out.block_bounds[b + 1] += out.block_bounds[b];
    }
    std::vector<std::uint64_t> next(out.block_bounds.begin(), out.block_bounds.end() - 1);
    out.row_order.assign(n, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        out.row_order[next[nodes[j].mark & ~done_bit]++] = j;
    }
    const std::vector<std::int64_t> original(assign, assign + n);
    for (std::uint64_t k = 0; k < n; ++k) {
        assign[k] = original[out.row_order[k]];
    }
    return out;
}

template <typename I>
Components strongcomp_with(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                           std::span<const std::uint64_t> row_idx,
                           std::span<std::int64_t> assignment) {
    std::uint64_t nblocks = 0;
    const std::vector<Node<I>> nodes =
        search<I>(n, col_ptr.data(), row_idx.data(), assignment.data(), nblocks);
    return place(n, nodes, nblocks, assignment.data());
}

} // namespace

Components strongcomp(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                      std::span<const std::uint64_t> row_idx, std::span<std::int64_t> assignment) {
    // Visit times and block numbers stay below the state bit, column pointers within 32 bits.
    if (n < done<std::uint32_t> && col_ptr[n] <= std::numeric_limits<std::uint32_t>::max()) {
        return strongcomp_with<std::uint32_t>(n, col_ptr, row_idx, assignment);
    }
    return strongcomp_with<std::uint64_t>(n, col_ptr, row_idx, assignment);
}

namespace detail {

Components strongcomp_wide(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                           std::span<const std::uint64_t> row_idx,
                           std::span<std::int64_t> assignment) {
    return strongcomp_with<std::uint64_t>(n, col_ptr, row_idx, assignment);
}

} // namespace detail

} // namespace fluxweave::klu_native::btf
