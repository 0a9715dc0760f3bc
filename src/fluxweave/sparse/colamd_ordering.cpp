#include "fluxweave/sparse/colamd_ordering.hpp"

#include <algorithm>
#include <cmath>

#include "fluxweave/sparse/index_limits.hpp"

namespace fluxweave::sparse {

namespace {

constexpr std::int64_t fewest_dense_entries = 16;
// A column stands out only above this multiple of the pattern's mean entries per column.
constexpr std::int64_t mean_multiple = 10;

// floor(sqrt(n)) exactly, n >= 0: the floating-point root corrected by integer comparisons.
std::int64_t integer_sqrt(std::int64_t n) {
    auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
    while (r > 0 && r * r > n) {
        --r;
    }
    while ((r + 1) * (r + 1) <= n) {
        ++r;
    }
    return r;
}

// The knob that the library's int(knob * n) turns into `count` (count <= n, n > 0).
double knob_for(std::int64_t count, std::int64_t n) {
    return (static_cast<double>(count) + 0.5) / static_cast<double>(n);
}

constexpr const char* invalid_pattern =
    "colamd ordering should always succeed on a valid sparsity pattern";

} // namespace

// Per node, with m = min(n_row, n_col) / s rows or columns and nnz / s^2 entries over n_col / s
// columns: floor(0.5 sqrt(m)) = floor(floor(sqrt(m)) / 2), and the mean term
// floor(10 nnz / (s n_col)).
std::int64_t dense_col_limit(std::int64_t n_row, std::int64_t n_col, std::int64_t nnz,
                             std::int64_t node_size) {
    const std::int64_t node_rows = n_row / node_size;
    const std::int64_t root_term = integer_sqrt(std::min(n_row, n_col) / node_size) / 2;
    const std::int64_t mean_term =
        n_col > 0 ? mean_multiple * nnz / (node_size * n_col) : std::int64_t{0};
    return node_size *
           std::min(node_rows / 2, std::max({fewest_dense_entries, root_term, mean_term}));
}

void colamd_knobs(int n_row, int n_col, int nnz, int node_size,
                  double (&knobs)[Eigen::internal::Colamd::NKnobs]) {
    namespace colamd = Eigen::internal::Colamd;
    colamd::set_defaults(knobs);
    knobs[colamd::DenseCol] =
        n_row > 0 ? knob_for(dense_col_limit(n_row, n_col, nnz, node_size), n_row) : 0.0;
}

std::vector<int> colamd_order(int n_row, int n_col, std::span<const int> col_start,
                              std::span<const int> row_index, int node_size) {
    check(n_row >= 0 && n_col >= 0 && node_size >= 1 &&
              col_start.size() == static_cast<std::size_t>(n_col) + 1 && col_start.front() == 0 &&
              static_cast<std::size_t>(col_start.back()) <= row_index.size(),
          invalid_pattern);
    const int nnz = col_start.back();
    if (!colamd_fits(static_cast<std::uint64_t>(std::max(n_row, n_col)),
                     static_cast<std::uint64_t>(nnz))) {
        throw InternalFault("colamd scratch allocation");
    }
    namespace colamd = Eigen::internal::Colamd;
    const int alen = colamd::recommended<int>(nnz, n_row, n_col);
    // The library orders in place: the pattern's row indices at the front of a workspace of
    // alen, and the column offsets, which come back as the order.
    std::vector<int> work(static_cast<std::size_t>(alen));
    std::copy(row_index.begin(), row_index.begin() + nnz, work.begin());
    std::vector<int> order(col_start.begin(), col_start.end());

    double knobs[colamd::NKnobs];
    int stats[colamd::NStats];
    colamd_knobs(n_row, n_col, nnz, node_size, knobs);
    const bool ok =
        colamd::compute_ordering<int>(n_row, n_col, alen, work.data(), order.data(), knobs, stats);
    check(ok, invalid_pattern);

    // Everything downstream relies on the order naming every column exactly once.
    order.pop_back();
    std::vector<char> seen(static_cast<std::size_t>(n_col), 0);
    for (const int c : order) {
        check(c >= 0 && c < n_col && seen[static_cast<std::size_t>(c)] == 0, invalid_pattern);
        seen[static_cast<std::size_t>(c)] = 1;
    }
    return order;
}

} // namespace fluxweave::sparse
