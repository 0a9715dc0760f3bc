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

// One word per node holds its state: 0 while unvisited; its visit time (1, 2, ...) while it is
// on the component stack; done | b once it belongs to block b. An edge is then settled by a
// single read of its target's word, which matters because targets are scattered in memory.
constexpr std::uint64_t unvisited = 0;
constexpr std::uint64_t done = std::uint64_t{1} << 63;

} // namespace

Components strongcomp(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                      std::span<const std::uint64_t> row_idx, std::span<std::int64_t> assignment) {
    const std::uint64_t* const ptr = col_ptr.data();
    const std::uint64_t* const rows = row_idx.data();
    std::int64_t* const assign = assignment.data();

    std::vector<std::uint64_t> mark(n, unvisited); // unvisited, visit time, or done | block
    std::vector<std::uint64_t> low(n, 0);
    std::vector<std::uint64_t> comp_stack(n + 1);
    std::vector<std::uint64_t> node_stack(n);
    std::vector<std::uint64_t> resume(n);   // resume position of the node at each level
    std::vector<std::uint64_t> scan_end(n); // end of the column of the node at each level

    // The column range of every node, gathered in one pass: the search reads it when it enters
    // a node, and reads it early for the node's edge targets (see below).
    std::vector<std::uint64_t> node_begin(n);
    std::vector<std::uint64_t> node_end(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const auto c = static_cast<std::uint64_t>(unflip(assign[j]));
        node_begin[j] = ptr[c];
        node_end[j] = ptr[c + 1];
    }
    std::uint64_t touched = 0;

    std::uint64_t clock = 0;    // visit times count from 1, so they never reach done
    std::uint64_t comp_top = 0; // entries in comp_stack
    std::uint64_t blocks = 0;

    const auto enter = [&](std::uint64_t j, std::uint64_t level) {
        comp_stack[comp_top++] = j;
        ++clock;
        mark[j] = clock;
        low[j] = clock;
        node_stack[level] = j;
        const std::uint64_t b = node_begin[j];
        const std::uint64_t e = node_end[j];
        resume[level] = b;
        scan_end[level] = e;
        // Touch the state and the first row of every target ahead of the scan. These reads are
        // independent of each other, so the processor overlaps their cache misses, which the
        // scan itself, stopping at the first unvisited target, could not.
        for (std::uint64_t p = b; p < e; ++p) {
            const std::uint64_t t = rows[p];
            touched += mark[t];
            const std::uint64_t tb = node_begin[t];
            if (tb < node_end[t]) {
                touched += rows[tb];
            }
        }
    };

    for (std::uint64_t root = 0; root < n; ++root) {
        if (mark[root] != unvisited) {
            continue;
        }
        std::uint64_t depth = 1; // levels 0..depth-1 of node_stack are live
        enter(root, 0);
        while (depth > 0) {
            const std::uint64_t top = depth - 1;
            const std::uint64_t j = node_stack[top];
            const std::uint64_t end = scan_end[top];
            std::uint64_t p = resume[top];
            std::uint64_t low_j = low[j];
            bool descended = false;
            while (p < end) {
                const std::uint64_t i = rows[p++];
                const std::uint64_t s = mark[i];
                if (s == unvisited) {
                    resume[top] = p;
                    low[j] = low_j;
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
            low[j] = low_j;
            --depth;
            if (low_j == mark[j]) {
                std::uint64_t v = 0;
                do {
                    v = comp_stack[--comp_top];
                    mark[v] = done | blocks;
                } while (v != j);
                ++blocks;
            }
            if (depth > 0) {
                const std::uint64_t parent = node_stack[depth - 1];
                low[parent] = std::min(low[parent], low_j);
            }
        }
    }

    // Nodes block after block, ascending inside each block: a counting sort on the block number,
    // filled in ascending node order.
    const std::uint64_t nblocks = blocks;
    Components out;
    out.block_bounds.assign(nblocks + 1, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        ++out.block_bounds[(mark[j] & ~done) + 1];
    }
    for (std::uint64_t b = 0; b < nblocks; ++b) {
        out.block_bounds[b + 1] += out.block_bounds[b];
    }
    std::vector<std::uint64_t>& next = resume; // reused: next free position of each block
    std::copy(out.block_bounds.begin(), out.block_bounds.end() - 1, next.begin());
    out.row_order.assign(n, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        out.row_order[next[mark[j] & ~done]++] = j;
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
