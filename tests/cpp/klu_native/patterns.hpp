// Square sparse patterns for the tests of the native solver's orderings: built from per-column
// row lists, generated at random, and the independent references the tests check against (a
// plain augmenting-path matching for the structural rank, reachability by breadth-first search
// for strong connectivity).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include "../support/grid.hpp"

namespace klu_patterns {

// Compressed-column pattern of order n.
struct Pattern {
    std::uint64_t n = 0;
    std::vector<std::uint64_t> col_ptr{0};
    std::vector<std::uint64_t> row_idx;

    // Rows of column j in stored order.
    std::vector<std::uint64_t> column(std::uint64_t j) const {
        return {row_idx.begin() + static_cast<std::ptrdiff_t>(col_ptr[j]),
                row_idx.begin() + static_cast<std::ptrdiff_t>(col_ptr[j + 1])};
    }
};

// The pattern whose column j holds cols[j], in that stored order.
inline Pattern from_columns(const std::vector<std::vector<std::uint64_t>>& cols) {
    Pattern p;
    p.n = cols.size();
    for (const auto& c : cols) {
        p.row_idx.insert(p.row_idx.end(), c.begin(), c.end());
        p.col_ptr.push_back(p.row_idx.size());
    }
    return p;
}

// The pattern of the (row, column) pairs, each column in the order the pairs name its rows.
inline Pattern from_entries(std::uint64_t n,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries) {
    std::vector<std::vector<std::uint64_t>> cols(n);
    for (const auto& [r, c] : entries) {
        cols[c].push_back(r);
    }
    return from_columns(cols);
}

// A random n x n pattern: each position stored with probability density, then each column's
// rows shuffled (so ties are broken by an arbitrary stored order). With diag_full every
// diagonal entry is stored.
inline Pattern random_pattern(std::uint64_t n, double density, bool diag_full,
                              std::uint64_t& state) {
    std::vector<std::vector<std::uint64_t>> cols(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        for (std::uint64_t i = 0; i < n; ++i) {
            if ((diag_full && i == j) || testgrid::uniform(state) < density) {
                cols[j].push_back(i);
            }
        }
        for (std::uint64_t k = cols[j].size(); k > 1; --k) {
            const auto r =
                static_cast<std::uint64_t>(testgrid::uniform(state) * static_cast<double>(k));
            std::swap(cols[j][k - 1], cols[j][std::min(r, k - 1)]);
        }
    }
    return from_columns(cols);
}

// Structural rank by the textbook augmenting-path matching (Kuhn), one search per column,
// visited marks reset per search. Recursive: only for the small patterns of the tests.
class KuhnMatching {
public:
    explicit KuhnMatching(const Pattern& p) : p_(p), row_match_(p.n, -1), seen_(p.n, 0) {}

    std::uint64_t rank() {
        std::uint64_t r = 0;
        for (std::uint64_t j = 0; j < p_.n; ++j) {
            std::fill(seen_.begin(), seen_.end(), 0);
            r += augment(j) ? 1 : 0;
        }
        return r;
    }

private:
    bool augment(std::uint64_t j) {
        for (std::uint64_t q = p_.col_ptr[j]; q < p_.col_ptr[j + 1]; ++q) {
            const std::uint64_t i = p_.row_idx[q];
            if (seen_[i]) {
                continue;
            }
            seen_[i] = 1;
            if (row_match_[i] < 0 || augment(static_cast<std::uint64_t>(row_match_[i]))) {
                row_match_[i] = static_cast<std::int64_t>(j);
                return true;
            }
        }
        return false;
    }

    const Pattern& p_;
    std::vector<std::int64_t> row_match_;
    std::vector<char> seen_;
};

// Whether every node of the directed graph (adjacency lists over 0..m-1) reaches every other:
// node 0 reaches all along the edges and along the reversed edges.
inline bool strongly_connected(const std::vector<std::vector<std::uint64_t>>& adj) {
    const std::uint64_t m = adj.size();
    if (m <= 1) {
        return true;
    }
    std::vector<std::vector<std::uint64_t>> rev(m);
    for (std::uint64_t u = 0; u < m; ++u) {
        for (const std::uint64_t v : adj[u]) {
            rev[v].push_back(u);
        }
    }
    const std::vector<std::vector<std::uint64_t>>* const graphs[] = {&adj, &rev};
    for (const auto* g : graphs) {
        std::vector<char> seen(m, 0);
        std::deque<std::uint64_t> queue{0};
        seen[0] = 1;
        std::uint64_t count = 1;
        while (!queue.empty()) {
            const std::uint64_t u = queue.front();
            queue.pop_front();
            for (const std::uint64_t v : (*g)[u]) {
                if (!seen[v]) {
                    seen[v] = 1;
                    ++count;
                    queue.push_back(v);
                }
            }
        }
        if (count != m) {
            return false;
        }
    }
    return true;
}

// Whether the unsigned list holds each of 0..n-1 exactly once.
template <typename T> bool is_permutation_of_n(const std::vector<T>& v, std::uint64_t n) {
    if (v.size() != n) {
        return false;
    }
    std::vector<char> seen(n, 0);
    for (const T x : v) {
        if constexpr (std::is_signed_v<T>) {
            if (x < 0) {
                return false;
            }
        }
        if (static_cast<std::uint64_t>(x) >= n || seen[static_cast<std::uint64_t>(x)]) {
            return false;
        }
        seen[static_cast<std::uint64_t>(x)] = 1;
    }
    return true;
}

} // namespace klu_patterns
