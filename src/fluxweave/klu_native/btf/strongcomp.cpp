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

// The state word of a node: 0 while unvisited; its visit time (1, 2, ...) while it is on the
// component stack; done | b once it belongs to block b. An edge is settled by one read of its
// target's word.
constexpr std::uint64_t unvisited = 0;
constexpr std::uint64_t done = std::uint64_t{1} << 63;

// Everything the search reads of one node, in one place: the targets of an edge lie scattered
// in memory, and one cache line per target is the least the search can touch.
struct Node {
    std::uint64_t mark = unvisited; // the state word
    std::uint64_t low = 0;
    std::uint64_t begin = 0; // the node's column: row_idx[begin] .. row_idx[end-1]
    std::uint64_t end = 0;
};

// One level of the depth-first search: its node and where the scan of its column resumes.
struct Level {
    std::uint64_t node = 0;
    std::uint64_t resume = 0;
    std::uint64_t end = 0;
};

} // namespace

Components strongcomp(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                      std::span<const std::uint64_t> row_idx, std::span<std::int64_t> assignment) {
    const std::uint64_t* const ptr = col_ptr.data();
    const std::uint64_t* const rows = row_idx.data();
    std::int64_t* const assign = assignment.data();

    std::vector<Node> nodes(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const auto c = static_cast<std::uint64_t>(unflip(assign[j]));
        nodes[j].begin = ptr[c];
        nodes[j].end = ptr[c + 1];
    }
    std::vector<std::uint64_t> comp_stack(n + 1);
    std::vector<Level> levels(n);

    std::uint64_t clock = 0;    // visit times count from 1, so they never reach done
    std::uint64_t comp_top = 0; // entries in comp_stack
    std::uint64_t blocks = 0;
    std::uint64_t touched = 0;

    const auto enter = [&](std::uint64_t j, std::uint64_t level) {
        comp_stack[comp_top++] = j;
        ++clock;
        Node& node = nodes[j];
        node.mark = clock;
        node.low = clock;
        levels[level] = {j, node.begin, node.end};
        // Touch the node record and the first row of every target ahead of the scan. These
        // reads are independent of each other, so the processor overlaps their cache misses,
        // which the scan itself, stopping at its first unvisited target, could not.
        for (std::uint64_t p = node.begin; p < node.end; ++p) {
            const Node& target = nodes[rows[p]];
            if (target.begin < target.end) {
                touched += rows[target.begin];
            }
        }
    };

    for (std::uint64_t root = 0; root < n; ++root) {
        if (nodes[root].mark != unvisited) {
            continue;
        }
        std::uint64_t depth = 1; // levels 0..depth-1 are live
        enter(root, 0);
        while (depth > 0) {
            Level& level = levels[depth - 1];
            const std::uint64_t j = level.node;
            std::uint64_t low_j = nodes[j].low;
            std::uint64_t p = level.resume;
            bool descended = false;
            while (p < level.end) {
                const std::uint64_t i = rows[p++];
                const std::uint64_t s = nodes[i].mark;
                if (s == unvisited) {
                    level.resume = p;
                    nodes[j].low = low_j;
                    enter(i, depth);
                    ++depth;
                    descended = true;
                    break;
                }
                if (s < done) {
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
                std::uint64_t v = 0;
                do {
                    v = comp_stack[--comp_top];
                    nodes[v].mark = done | blocks;
                } while (v != j);
                ++blocks;
            }
            if (depth > 0) {
                Node& parent = nodes[levels[depth - 1].node];
                parent.low = std::min(parent.low, low_j);
            }
        }
    }

    // Nodes block after block, ascending inside each block: a counting sort on the block number,
    // filled in ascending node order.
    const std::uint64_t nblocks = blocks;
    Components out;
    out.block_bounds.assign(nblocks + 1, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        ++out.block_bounds[(nodes[j].mark & ~done) + 1];
    }
    for (std::uint64_t b = 0; b < nblocks; ++b) {
        out.block_bounds[b + 1] += out.block_bounds[b];
    }
    std::vector<std::uint64_t> next(out.block_bounds.begin(), out.block_bounds.end() - 1);
    out.row_order.assign(n, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        out.row_order[next[nodes[j].mark & ~done]++] = j;
    }

    // The column order follows the rows: the assignment of the node at each position.
    const std::vector<std::int64_t> original(assign, assign + n);
    for (std::uint64_t k = 0; k < n; ++k) {
        assign[k] = original[out.row_order[k]];
    }
    // Keeps the reads ahead of the scan from being dropped as unused.
    volatile std::uint64_t sink = touched;
    (void)sink;
    return out;
}

} // namespace fluxweave::klu_native::btf
