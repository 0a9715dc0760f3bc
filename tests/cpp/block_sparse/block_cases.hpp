// Block matrices for the block LU tests and the references they are checked against: the dense
// 2n x 2n matrix solved by Gaussian elimination with partial pivoting, and the block pattern of
// the factors by brute-force boolean elimination of the permuted pattern.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "fluxweave/block_sparse/block_lu.hpp"
#include "fluxweave/block_sparse/block_matrix.hpp"
#include "fluxweave/block_sparse/block_symbolic.hpp"

#include "../support/grid.hpp"

namespace blockcases {

using fluxweave::block_sparse::Block;
using fluxweave::block_sparse::BlockAdjacency;
using fluxweave::block_sparse::BlockEntry;
using fluxweave::block_sparse::BlockLu;
using fluxweave::block_sparse::BlockMatrix;
using fluxweave::block_sparse::BlockSymbolic;
using fluxweave::block_sparse::Pair;
using Index = std::uint64_t;
using Lists = std::vector<std::vector<Index>>;

inline BlockAdjacency adjacency_of(Index n, std::vector<BlockEntry> entries) {
    return BlockMatrix::finish(BlockMatrix{std::move(entries), n});
}

// The 2n x 2n matrix of the entries, repeated positions summed.
inline std::vector<std::vector<double>> dense_of(Index n, const std::vector<BlockEntry>& entries) {
    std::vector<std::vector<double>> a(2 * n, std::vector<double>(2 * n, 0.0));
    for (const BlockEntry& e : entries) {
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) {
                a[2 * e.row + r][2 * e.col + c] += e.block[2 * r + c];
            }
        }
    }
    return a;
}

inline std::vector<double> flat(const std::vector<Pair>& v) {
    std::vector<double> out;
    for (const Pair& p : v) {
        out.push_back(p[0]);
        out.push_back(p[1]);
    }
    return out;
}

inline std::vector<Pair> pairs_of(const std::vector<double>& v) {
    std::vector<Pair> out;
    for (std::size_t k = 0; k + 1 < v.size(); k += 2) {
        out.push_back({v[k], v[k + 1]});
    }
    return out;
}

// The dense solution of the entries' matrix for rhs.
inline std::vector<Pair> dense_solution(Index n, const std::vector<BlockEntry>& entries,
                                        const std::vector<Pair>& rhs) {
    return pairs_of(testgrid::dense_solve(dense_of(n, entries), flat(rhs)));
}

// max |A x - rhs| with A the entries' dense matrix, relative to max(1, max |rhs|).
inline double relative_residual(Index n, const std::vector<BlockEntry>& entries,
                                const std::vector<Pair>& x, const std::vector<Pair>& rhs) {
    const std::vector<double> ax = testgrid::dense_product(dense_of(n, entries), flat(x));
    const std::vector<double> b = flat(rhs);
    double worst = 0.0;
    double scale = 1.0;
    for (std::size_t r = 0; r < b.size(); ++r) {
        worst = std::max(worst, std::fabs(ax[r] - b[r]));
        scale = std::max(scale, std::fabs(b[r]));
    }
    return worst / scale;
}

// A random block in [-0.5, 0.5)^4.
inline Block random_block(std::uint64_t& state) {
    Block b;
    for (double& v : b) {
        v = testgrid::uniform(state) - 0.5;
    }
    return b;
}

// A random block pattern of n blocks: every diagonal block, plus each off-diagonal position
// with probability `density` (and, when symmetric, its mirror with it), random values; the
// diagonal blocks are made dominant so that every order factors without pivoting.
inline std::vector<BlockEntry> random_entries(Index n, double density, bool symmetric,
                                              std::uint64_t seed) {
    std::uint64_t state = seed;
    std::vector<BlockEntry> entries;
    for (Index r = 0; r < n; ++r) {
        for (Index c = symmetric ? r + 1 : 0; c < n; ++c) {
            if (c == r || testgrid::uniform(state) >= density) {
                continue;
            }
            entries.push_back({r, c, random_block(state)});
            if (symmetric) {
                entries.push_back({c, r, random_block(state)});
            }
        }
    }
    for (Index r = 0; r < n; ++r) {
        Block d = random_block(state);
        d[0] += 2.0 * static_cast<double>(n);
        d[3] += 2.0 * static_cast<double>(n);
        entries.push_back({r, r, d});
    }
    // Shuffle so that finish has to sort.
    for (std::size_t k = entries.size(); k > 1; --k) {
        std::swap(entries[k - 1], entries[testgrid::lcg_step(state) % k]);
    }
    return entries;
}

inline std::vector<Pair> random_rhs(Index n, std::uint64_t seed) {
    std::uint64_t state = seed;
    std::vector<Pair> rhs(n);
    for (Pair& p : rhs) {
        p = {testgrid::uniform(state) - 0.5, testgrid::uniform(state) - 0.5};
    }
    return rhs;
}

// The patterns of L and U (in step numbering) by boolean Gaussian elimination, without
// cancellation, of the symmetrised pattern permuted by perm.
inline std::pair<Lists, Lists> brute_force_patterns(Index n, const std::vector<BlockEntry>& entries,
                                                    const std::vector<Index>& perm) {
    std::vector<Index> pos(n);
    for (Index k = 0; k < n; ++k) {
        pos[perm[k]] = k;
    }
    std::vector<std::vector<char>> m(n, std::vector<char>(n, 0));
    for (const BlockEntry& e : entries) {
        m[pos[e.row]][pos[e.col]] = 1;
        m[pos[e.col]][pos[e.row]] = 1;
    }
    for (Index k = 0; k < n; ++k) {
        for (Index i = k + 1; i < n; ++i) {
            if (m[i][k] == 0) {
                continue;
            }
            for (Index j = k + 1; j < n; ++j) {
                if (m[k][j] != 0) {
                    m[i][j] = 1;
                }
            }
        }
    }
    Lists l(n);
    Lists u(n);
    for (Index k = 0; k < n; ++k) {
        for (Index i = 0; i < n; ++i) {
            if (m[i][k] != 0) {
                (i > k ? l[k] : u[k]).push_back(i);
            }
        }
    }
    return {l, u};
}

inline Lists l_lists(const BlockSymbolic& s) {
    Lists out;
    for (Index k = 0; k < s.n; ++k) {
        const auto p = s.l_pattern(k);
        out.emplace_back(p.begin(), p.end());
    }
    return out;
}

inline Lists u_lists(const BlockSymbolic& s) {
    Lists out;
    for (Index k = 0; k < s.n; ++k) {
        const auto p = s.u_pattern(k);
        out.emplace_back(p.begin(), p.end());
    }
    return out;
}

} // namespace blockcases
