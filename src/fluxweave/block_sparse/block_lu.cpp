// Left-looking block LU without pivoting, and its solve.
//
// Step k computes column k of L and U at once: scatter column perm[k] of A into the work array
// (in step numbering), subtract L(:, h) U(h, k) for every h of U's column pattern above the
// diagonal in ascending order (so U(h, k), read from the work array, is final before it is
// used), then test and invert the pivot block and scale L's column by the inverse from the
// right. Each step touches only the blocks of its column's pattern; the stamps tell which work
// blocks belong to the present step, so the work array is never cleared.
#include "fluxweave/block_sparse/block_lu.hpp"

#include <limits>

#include "fluxweave/fault.hpp"

namespace fluxweave::block_sparse {

namespace {

constexpr std::uint64_t unstamped = std::numeric_limits<std::uint64_t>::max();
constexpr const char* index_fault = "index out of range: block index not below the block count";

// Checks that a pointer/index list pair describes n columns of indices below n.
void check_columns(const std::vector<std::uint64_t>& ptr, const std::vector<std::uint64_t>& idx,
                   std::size_t blocks, std::uint64_t n) {
    constexpr const char* fault = "index out of range: block factor lists do not match n";
    check(ptr.size() == n + 1 && ptr[0] == 0 && ptr[n] == idx.size(), fault);
    check(blocks == idx.size(), fault);
    for (std::uint64_t k = 0; k < n; ++k) {
        check(ptr[k] <= ptr[k + 1], fault);
    }
    for (const std::uint64_t i : idx) {
        check_index(i, n, index_fault);
    }
}

} // namespace

bool BlockLu::refactor_into(const BlockSymbolic& symbolic, const BlockAdjacency& adjacency,
                            BlockLu& lu, RefactorWork& w) {
    const std::uint64_t n = symbolic.n;
    check(adjacency.n == n && adjacency.col_ptr.size() == n + 1 &&
              adjacency.col_rows.size() == adjacency.col_ptr[n] &&
              adjacency.col_blocks.size() == adjacency.col_rows.size(),
          "index out of range: block adjacency does not match the analysis");
    check(symbolic.perm.size() == n, "index out of range: block order does not match n");
    check_columns(symbolic.l_ptr, symbolic.l_rows, symbolic.l_rows.size(), n);
    check_columns(symbolic.u_ptr, symbolic.u_rows, symbolic.u_rows.size(), n);

    lu.n = n;
    lu.perm.assign(symbolic.perm.begin(), symbolic.perm.end());
    lu.l_ptr.assign(symbolic.l_ptr.begin(), symbolic.l_ptr.end());
    lu.l_rows.assign(symbolic.l_rows.begin(), symbolic.l_rows.end());
    lu.u_ptr.assign(symbolic.u_ptr.begin(), symbolic.u_ptr.end());
    lu.u_rows.assign(symbolic.u_rows.begin(), symbolic.u_rows.end());
    lu.l_blocks.resize(lu.l_rows.size());
    lu.u_blocks.resize(lu.u_rows.size());

    // Every block gets its step, and only one: a block left without one would index the work
    // array with whatever its pos entry held before.
    w.pos.assign(n, unstamped);
    for (std::uint64_t k = 0; k < n; ++k) {
        check_index(lu.perm[k], n, index_fault);
        check(w.pos[lu.perm[k]] == unstamped, "block order names a block twice");
        w.pos[lu.perm[k]] = k;
    }
    w.work.resize(n);
    w.stamp.assign(n, unstamped);

    const std::uint64_t* const pos = w.pos.data();
    Block* const work = w.work.data();
    std::uint64_t* const stamp = w.stamp.data();
    const std::uint64_t* const col_ptr = adjacency.col_ptr.data();
    const std::uint64_t* const col_rows = adjacency.col_rows.data();
    const Block* const col_blocks = adjacency.col_blocks.data();
    const std::uint64_t* const l_ptr = lu.l_ptr.data();
    const std::uint64_t* const l_rows = lu.l_rows.data();
    Block* const l_blocks = lu.l_blocks.data();
    const std::uint64_t* const u_ptr = lu.u_ptr.data();
    const std::uint64_t* const u_rows = lu.u_rows.data();
    Block* const u_blocks = lu.u_blocks.data();

    // The value of index i in step k: its work block when stamped with k, else the zero block.
    const auto value = [&](std::uint64_t i, std::uint64_t k) -> Block {
        return stamp[i] == k ? work[i] : zero_block;
    };

    for (std::uint64_t k = 0; k < n; ++k) {
        // Scatter block column perm[k]; every row is below n (pos is indexed by it).
        const std::uint64_t c = lu.perm[k];
        const std::uint64_t col_end = col_ptr[c + 1];
        for (std::uint64_t s = col_ptr[c]; s < col_end; ++s) {
            check_index(col_rows[s], n, index_fault);
            const std::uint64_t i = pos[col_rows[s]];
            if (stamp[i] == k) {
                add_to(work[i], col_blocks[s]);
            } else {
                stamp[i] = k;
                work[i] = col_blocks[s];
            }
        }

        // Eliminate with the columns of L above the diagonal, ascending.
        const std::uint64_t u_begin = u_ptr[k];
        const std::uint64_t u_end = u_ptr[k + 1];
        for (std::uint64_t p = u_begin; p < u_end; ++p) {
            const std::uint64_t h = u_rows[p];
            if (h == k) {
                continue;
            }
            const Block x = value(h, k);
            // The bounds are read once: a stamp store could alias them as far as the compiler
            // knows, and would make it reload them after every update.
            const std::uint64_t l_end = l_ptr[h + 1];
            for (std::uint64_t q = l_ptr[h]; q < l_end; ++q) {
                const std::uint64_t i = l_rows[q];
                const Block update = mul(l_blocks[q], x);
                if (stamp[i] == k) {
                    sub_from(work[i], update);
                } else {
                    stamp[i] = k;
                    work[i] = negated_from_zero(update);
                }
            }
        }

        // Pivot test: the only singularity check.
        const Block d = value(k, k);
        const double dt = det(d);
        if (!pivot_det_ok(dt)) {
            return false;
        }

        for (std::uint64_t p = u_begin; p < u_end; ++p) {
            u_blocks[p] = value(u_rows[p], k);
        }
        const Block d_inv = inverse(d, dt);
        for (std::uint64_t q = l_ptr[k]; q < l_ptr[k + 1]; ++q) {
            l_blocks[q] = mul(value(l_rows[q], k), d_inv);
        }
    }
    return true;
}

std::optional<BlockLu> BlockLu::refactor(const BlockSymbolic& symbolic,
                                         const BlockAdjacency& adjacency) {
    BlockLu lu;
    RefactorWork work;
    if (!refactor_into(symbolic, adjacency, lu, work)) {
        return std::nullopt;
    }
    return lu;
}

void BlockLu::solve_into(const BlockLu& lu, std::span<const Pair> rhs, std::vector<Pair>& x,
                         std::vector<Pair>& y) {
    const std::uint64_t n = lu.n;
    check(rhs.size() >= n, "index out of range: right-hand side shorter than the block count");
    check(lu.perm.size() == n, "index out of range: block order does not match n");
    check_columns(lu.l_ptr, lu.l_rows, lu.l_blocks.size(), n);
    check_columns(lu.u_ptr, lu.u_rows, lu.u_blocks.size(), n);

    y.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        check_index(lu.perm[k], n, index_fault);
        y[k] = rhs[lu.perm[k]];
    }

    // Forward, unit lower triangular.
    for (std::uint64_t i = 0; i < n; ++i) {
        const Pair yi = y[i];
        for (std::uint64_t q = lu.l_ptr[i]; q < lu.l_ptr[i + 1]; ++q) {
            sub_from(y[lu.l_rows[q]], mul(lu.l_blocks[q], yi));
        }
    }

    // Backward, U column by column from the last.
    for (std::uint64_t j = n; j-- > 0;) {
        const std::uint64_t first = lu.u_ptr[j];
        const std::uint64_t last = lu.u_ptr[j + 1];
        check(last > first && lu.u_rows[last - 1] == j,
              "factorize() always records the diagonal entry for column j");
        const Block& d = lu.u_blocks[last - 1];
        const double dt = det(d);
        check(pivot_det_ok(dt), "diagonal was already validated non-singular during factorize()");
        y[j] = mul(inverse(d, dt), y[j]);
        const Pair yj = y[j];
        for (std::uint64_t p = first; p + 1 < last; ++p) {
            sub_from(y[lu.u_rows[p]], mul(lu.u_blocks[p], yj));
        }
    }

    x.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        x[lu.perm[k]] = y[k];
    }
}

std::vector<Pair> BlockLu::solve(const BlockLu& lu, std::span<const Pair> rhs) {
    std::vector<Pair> x;
    std::vector<Pair> y;
    solve_into(lu, rhs, x, y);
    return x;
}

} // namespace fluxweave::block_sparse
