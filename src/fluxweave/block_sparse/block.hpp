// 2x2 blocks of doubles and the 2-vectors they act on: the arithmetic of the block LU.
//
// A block M is stored row by row as (M(0,0), M(0,1), M(1,0), M(1,1)); a pair v as (v(0), v(1)).
// Every operation spells out its order of evaluation, so that a factorisation repeated on the
// same numbers gives the same bits (the build never contracts a * b + c into a fused operation).
#pragma once

#include <array>
#include <cmath>

namespace fluxweave::block_sparse {

using Block = std::array<double, 4>;
using Pair = std::array<double, 2>;

inline constexpr Block zero_block{0.0, 0.0, 0.0, 0.0};

// (M N)(i, j) = M(i, 0) N(0, j) + M(i, 1) N(1, j).
inline Block mul(const Block& m, const Block& n) {
    return {m[0] * n[0] + m[1] * n[2], m[0] * n[1] + m[1] * n[3], m[2] * n[0] + m[3] * n[2],
            m[2] * n[1] + m[3] * n[3]};
}

// (M v)(i) = M(i, 0) v(0) + M(i, 1) v(1).
inline Pair mul(const Block& m, const Pair& v) {
    return {m[0] * v[0] + m[1] * v[1], m[2] * v[0] + m[3] * v[1]};
}

inline void add_to(Block& acc, const Block& b) {
    acc[0] = acc[0] + b[0];
    acc[1] = acc[1] + b[1];
    acc[2] = acc[2] + b[2];
    acc[3] = acc[3] + b[3];
}

inline void sub_from(Block& acc, const Block& b) {
    acc[0] = acc[0] - b[0];
    acc[1] = acc[1] - b[1];
    acc[2] = acc[2] - b[2];
    acc[3] = acc[3] - b[3];
}

// The zero block minus b, element by element (so a zero product gives +0.0, not -0.0).
inline Block negated_from_zero(const Block& b) {
    return {0.0 - b[0], 0.0 - b[1], 0.0 - b[2], 0.0 - b[3]};
}

inline void sub_from(Pair& acc, const Pair& p) {
    acc[0] = acc[0] - p[0];
    acc[1] = acc[1] - p[1];
}

inline double det(const Block& m) {
    return m[0] * m[3] - m[1] * m[2];
}

// The pivot test: a determinant that is infinite, NaN or below 1e-300 in magnitude (an absolute
// bound, independent of the blocks' scale) marks a singular pivot block.
inline constexpr double min_pivot_det = 1e-300;

inline bool pivot_det_ok(double d) {
    return std::isfinite(d) && std::fabs(d) >= min_pivot_det;
}

// The closed-form inverse for a determinant d that passed the test: with r = 1 / d,
// (M(1,1) r, -M(0,1) r, -M(1,0) r, M(0,0) r) row by row.
inline Block inverse(const Block& m, double d) {
    const double r = 1.0 / d;
    return {m[3] * r, -m[1] * r, -m[2] * r, m[0] * r};
}

} // namespace fluxweave::block_sparse
