// Matrices for the native LU tests: compressed-column matrices with a hand-made analysis
// (random row and column orders, random block bounds) and a dense view of them, so that the
// factors can be checked against the matrix itself rather than against another LU.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fluxweave/klu_native/analyze.hpp"
#include "fluxweave/klu_native/numeric.hpp"

#include "../support/grid.hpp"

namespace lufix {

using fluxweave::klu_native::BlockFactor;
using fluxweave::klu_native::Numeric;
using fluxweave::klu_native::Symbolic;
using Dense = std::vector<std::vector<double>>;

struct Matrix {
    std::uint64_t n = 0;
    std::vector<std::uint64_t> col_ptr{0};
    std::vector<std::uint64_t> row_idx;
    std::vector<double> values;
    Symbolic symbolic{{}, {}, {0}};
};

inline Dense dense_of(const Matrix& m) {
    Dense a(m.n, std::vector<double>(m.n, 0.0));
    for (std::uint64_t c = 0; c < m.n; ++c) {
        for (std::uint64_t e = m.col_ptr[c]; e < m.col_ptr[c + 1]; ++e) {
            a[m.row_idx[e]][c] += m.values[e];
        }
    }
    return a;
}

// The matrix with entries a[r][c] at the listed (row, column) positions, rows ascending in
// each column, and the given analysis.
inline Matrix from_dense_pattern(const Dense& a, const std::vector<std::vector<bool>>& pattern,
                                 Symbolic symbolic) {
    Matrix m;
    m.n = a.size();
    for (std::uint64_t c = 0; c < m.n; ++c) {
        for (std::uint64_t r = 0; r < m.n; ++r) {
            if (pattern[r][c]) {
                m.row_idx.push_back(r);
                m.values.push_back(a[r][c]);
            }
        }
        m.col_ptr.push_back(m.row_idx.size());
    }
    m.symbolic = std::move(symbolic);
    return m;
}

// Identity orders and the given block bounds.
inline Symbolic identity_symbolic(std::uint64_t n, std::vector<std::uint64_t> bounds) {
    Symbolic s;
    s.row_order.resize(n);
    s.col_order.resize(n);
    std::iota(s.row_order.begin(), s.row_order.end(), 0);
    std::iota(s.col_order.begin(), s.col_order.end(), 0);
    s.block_bounds = std::move(bounds);
    return s;
}

// A matrix from dense values: every non-zero is an entry, the given analysis.
inline Matrix from_dense(const Dense& a, Symbolic symbolic) {
    std::vector<std::vector<bool>> pattern(a.size(), std::vector<bool>(a.size(), false));
    for (std::size_t r = 0; r < a.size(); ++r) {
        for (std::size_t c = 0; c < a.size(); ++c) {
            pattern[r][c] = a[r][c] != 0.0;
        }
    }
    return from_dense_pattern(a, pattern, std::move(symbolic));
}

struct RandomSpec {
    std::string name;
    std::uint64_t n = 0;
    std::uint64_t max_block = 1; // blocks of 1 .. max_block positions
    double density = 0.0;        // chance of a small entry in or above a diagonal block
    double swap_chance = 0.0; // chance per position that its dominant entry moves off the diagonal
    double tiny_diagonal = 0.0; // chance that a moved-off diagonal keeps a tiny entry
    std::uint64_t seed = 1;
};

inline void PrintTo(const RandomSpec& s, std::ostream* os) {
    *os << s.name;
}

// A block upper triangular matrix under random row and column orders. Inside each diagonal
// block, column j's dominant entry (10 to 20) lies at block position sigma(j), sigma a
// permutation that mostly keeps positions and sometimes swaps two: where it moves, the
// diagonal entry is absent or tiny (1e-6), so the pivot must come from another row. Positions
// in the same block or above it carry small entries (-0.5 to 0.5) with the given density.
// Well-conditioned by construction: a column permutation of a diagonally dominant matrix.
inline Matrix random_btf(const RandomSpec& spec) {
    std::uint64_t state = spec.seed * 7919 + 17;
    const std::uint64_t n = spec.n;
    std::vector<std::uint64_t> bounds{0};
    while (bounds.back() < n) {
        const std::uint64_t size = 1 + testgrid::lcg_step(state) % spec.max_block;
        bounds.push_back(std::min(n, bounds.back() + size));
    }
    std::vector<std::uint64_t> block_of(n);
    std::vector<std::uint64_t> sigma(n);
    std::iota(sigma.begin(), sigma.end(), 0);
    for (std::uint64_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::uint64_t k1 = bounds[b];
        const std::uint64_t nk = bounds[b + 1] - k1;
        for (std::uint64_t p = k1; p < k1 + nk; ++p) {
            block_of[p] = b;
            if (nk > 1 && testgrid::uniform(state) < spec.swap_chance) {
                std::swap(sigma[p], sigma[k1 + testgrid::lcg_step(state) % nk]);
            }
        }
    }
    Symbolic s = identity_symbolic(n, bounds);
    for (std::uint64_t i = n; i > 1; --i) {
        std::swap(s.row_order[i - 1], s.row_order[testgrid::lcg_step(state) % i]);
        std::swap(s.col_order[i - 1], s.col_order[testgrid::lcg_step(state) % i]);
    }
    Dense a(n, std::vector<double>(n, 0.0));
    std::vector<std::vector<bool>> pattern(n, std::vector<bool>(n, false));
    for (std::uint64_t pj = 0; pj < n; ++pj) {
        const std::uint64_t c = s.col_order[pj];
        for (std::uint64_t pi = 0; pi < n; ++pi) {
            if (block_of[pi] > block_of[pj]) {
                continue;
            }
            const std::uint64_t r = s.row_order[pi];
            if (pi == sigma[pj]) {
                a[r][c] = 10.0 + 10.0 * testgrid::uniform(state);
                pattern[r][c] = true;
            } else if (pi == pj) {
                if (testgrid::uniform(state) < spec.tiny_diagonal) {
                    a[r][c] = 1e-6 * (testgrid::uniform(state) - 0.5);
                    pattern[r][c] = true;
                }
            } else if (testgrid::uniform(state) < spec.density) {
                a[r][c] = testgrid::uniform(state) - 0.5;
                pattern[r][c] = true;
            }
        }
    }
    return from_dense_pattern(a, pattern, std::move(s));
}

// Bitwise equality of doubles: -0.0 differs from 0.0, a NaN equals the same NaN.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) {
            return false;
        }
    }
    return true;
}

inline bool same_bits(const BlockFactor& a, const BlockFactor& b) {
    return a.l_ptr == b.l_ptr && a.l_pos == b.l_pos && same_bits(a.l_val, b.l_val) &&
           a.u_ptr == b.u_ptr && a.u_pos == b.u_pos && same_bits(a.u_val, b.u_val) &&
           same_bits(a.u_diag, b.u_diag) && a.pivot_rows == b.pivot_rows;
}

inline bool same_bits(const Numeric& a, const Numeric& b) {
    if (a.block_factors.size() != b.block_factors.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.block_factors.size(); ++i) {
        if (!same_bits(a.block_factors[i], b.block_factors[i])) {
            return false;
        }
    }
    return a.pivot_order == b.pivot_order && a.pivot_inverse == b.pivot_inverse &&
           a.off_ptr == b.off_ptr && a.off_rows == b.off_rows &&
           same_bits(a.off_values, b.off_values);
}

// Largest |(P A Q)(i, k) - (L U)(i, k)| over every diagonal block, relative to the block's
// largest entry, rows taken in pivot order and columns in column order.
inline double block_lu_error(const Matrix& m, const Numeric& num) {
    const Dense a = dense_of(m);
    double worst = 0.0;
    const std::vector<std::uint64_t>& bounds = m.symbolic.block_bounds;
    for (std::uint64_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::uint64_t k1 = bounds[b];
        const std::uint64_t nk = bounds[b + 1] - k1;
        const BlockFactor& f = num.block_factors[b];
        Dense l(nk, std::vector<double>(nk, 0.0));
        Dense u(nk, std::vector<double>(nk, 0.0));
        for (std::uint64_t k = 0; k < nk; ++k) {
            l[k][k] = 1.0;
            u[k][k] = f.u_diag[k];
            for (std::uint64_t q = f.l_ptr[k]; q < f.l_ptr[k + 1]; ++q) {
                EXPECT_GT(f.l_pos[q], k) << "L entry on or above the diagonal";
                l[f.l_pos[q]][k] = f.l_val[q];
            }
            for (std::uint64_t q = f.u_ptr[k]; q < f.u_ptr[k + 1]; ++q) {
                EXPECT_LT(f.u_pos[q], k) << "U entry on or below the diagonal";
                u[f.u_pos[q]][k] = f.u_val[q];
            }
        }
        double scale = 0.0;
        double err = 0.0;
        for (std::uint64_t i = 0; i < nk; ++i) {
            for (std::uint64_t k = 0; k < nk; ++k) {
                double lu = 0.0;
                for (std::uint64_t j = 0; j < nk; ++j) {
                    lu += l[i][j] * u[j][k];
                }
                const double pak = a[num.pivot_order[k1 + i]][m.symbolic.col_order[k1 + k]];
                scale = std::max(scale, std::fabs(pak));
                err = std::max(err, std::fabs(pak - lu));
            }
        }
        worst = std::max(worst, err / std::max(scale, 1e-300));
    }
    return worst;
}

} // namespace lufix
