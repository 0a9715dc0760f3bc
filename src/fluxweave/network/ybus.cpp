// Y-bus assembly.
//
// Stamps (all quotients by the textbook formula, types::div_textbook):
//   line i-j, y = 1 / (r + jx), y_sh = g + jb:
//     (i,i) y + y_sh/2, (j,j) y + y_sh/2, (i,j) -y, (j,i) -y;  a line with i == j: (i,i) y_sh.
//   transformer, tap t on the from side, |t| = hypot(t):
//     both sides closed: yff = (ys + ysh/2) / |t|^2, yft = -ys / conj(t), ytf = -ys / t,
//                        ytt = ys + ysh/2;
//     one side open: the closed side sees w = ysh/2 + 1 / (1/ys + 2/ysh) (its own half of the
//                    magnetising branch plus the open side's half in series with ys; 0 when
//                    ysh is exactly 0), divided by |t|^2 only on the from side; only that
//                    diagonal is stamped;
//     anything else: no stamp at all.
//   A transformer joins its two buses only when both sides are closed, exactly as a line does:
//   the search for islands, the Jacobian pattern, the initial guess and every backend follow
//   stored positions, so a stamp between the buses of an open transformer, even a zero one,
//   would pull a node that only open branches reach into the fed island with an empty row.
//   Leaving out those zeros changes no value: every sum starts from +0, and adding +0 to a sum
//   that starts from +0 never changes it.
//
// Finishing sums each position in stamping order, starting from 0 + 0j: a stable counting sort by
// row followed by a stable sort by column inside each row keeps the stamps of one position in their
// original order, so the sums never depend on the iteration order of a container.
#include "fluxweave/network/ybus.hpp"

#include <algorithm>
#include <cmath>

#include "fluxweave/fault.hpp"
#include "fluxweave/network/analysis.hpp"
#include "fluxweave/types/complex_ops.hpp"

namespace fluxweave::network {

namespace {

using types::div_real;
using types::div_textbook;

// Appends the stamps of one transformer: four when both sides are closed, the closed side's
// diagonal when exactly one is, none otherwise.
void stamp_transformer(const types::Transformer& t, std::vector<sparse::ComplexTriplet>& out) {
    const Complex ys = t.y_series;
    const Complex ysh = t.y_shunt;
    const double tap_abs = std::hypot(t.tap.real(), t.tap.imag());
    const double tap_sq = tap_abs * tap_abs;

    if (t.joins_buses()) {
        const Complex half_sum = ys + div_real(ysh, 2.0);
        out.push_back({t.from, t.from, div_real(half_sum, tap_sq)});
        out.push_back({t.from, t.to, div_textbook(-ys, std::conj(t.tap))});
        out.push_back({t.to, t.from, div_textbook(-ys, t.tap)});
        out.push_back({t.to, t.to, half_sum});
        return;
    }
    const bool from_only = t.from_status == 1 && t.to_status == 0;
    const bool to_only = t.from_status == 0 && t.to_status == 1;
    if (!from_only && !to_only) {
        return;
    }
    Complex w{0.0, 0.0};
    if (!(ysh.real() == 0.0 && ysh.imag() == 0.0)) {
        const Complex one{1.0, 0.0};
        const Complex two{2.0, 0.0};
        w = div_real(ysh, 2.0) + div_textbook(one, div_textbook(one, ys) + div_textbook(two, ysh));
    }
    if (from_only) {
        out.push_back({t.from, t.from, div_real(w, tap_sq)});
    } else {
        out.push_back({t.to, t.to, w});
    }
}

} // namespace

YBus build_ybus(std::uint64_t n, std::span<const types::Line> lines,
                std::span<const types::Transformer> transformers) {
    YBus ybus;
    ybus.n = n;
    ybus.triplets.reserve(4 * lines.size() + 4 * transformers.size());
    for (const types::Line& line : lines) {
        const Complex y_sh{line.g, line.b};
        if (line.from == line.to) {
            ybus.triplets.push_back({line.from, line.from, y_sh});
            continue;
        }
        const Complex y = div_textbook({1.0, 0.0}, {line.r, line.x});
        const Complex diag = y + div_real(y_sh, 2.0);
        ybus.triplets.push_back({line.from, line.from, diag});
        ybus.triplets.push_back({line.to, line.to, diag});
        ybus.triplets.push_back({line.from, line.to, -y});
        ybus.triplets.push_back({line.to, line.from, -y});
    }
    for (const types::Transformer& t : transformers) {
        stamp_transformer(t, ybus.triplets);
    }
    return ybus;
}

void stamp_shunts(YBus& ybus, std::span<const ShuntAdm> shunts) {
    ybus.triplets.reserve(ybus.triplets.size() + shunts.size());
    for (const ShuntAdm& shunt : shunts) {
        ybus.triplets.push_back({shunt.bus_index, shunt.bus_index, shunt.y});
    }
}

YBusSparse YBus::finish(YBus&& ybus) {
    // Take the triplets over; they are released when this function returns.
    const std::vector<sparse::ComplexTriplet> triplets = std::move(ybus.triplets);
    ybus.triplets = {};
    const std::uint64_t n = ybus.n;

    YBusSparse out;
    out.n = n;
    out.row_lists.resize(static_cast<std::size_t>(n));

    // Stable counting sort of the triplet positions by row.
    std::vector<std::size_t> row_start(static_cast<std::size_t>(n) + 1, 0);
    for (const sparse::ComplexTriplet& t : triplets) {
        check_index(t.row, static_cast<std::size_t>(n),
                    "index out of range: Y-bus row not below the bus count");
        ++row_start[t.row + 1];
    }
    for (std::size_t r = 0; r < n; ++r) {
        row_start[r + 1] += row_start[r];
    }
    std::vector<std::size_t> order(triplets.size());
    {
        std::vector<std::size_t> next(row_start.begin(), row_start.end() - 1);
        for (std::size_t k = 0; k < triplets.size(); ++k) {
            order[next[triplets[k].row]++] = k;
        }
    }

    // Within each row: stable by column, then each run of one column summed in stamping order.
    for (std::size_t r = 0; r < n; ++r) {
        const auto first = order.begin() + static_cast<std::ptrdiff_t>(row_start[r]);
        const auto last = order.begin() + static_cast<std::ptrdiff_t>(row_start[r + 1]);
        std::stable_sort(first, last, [&triplets](std::size_t a, std::size_t b) {
            return triplets[a].col < triplets[b].col;
        });
        std::size_t distinct = 0;
        for (auto it = first; it != last; ++it) {
            if (it == first || triplets[*it].col != triplets[*(it - 1)].col) {
                ++distinct;
            }
        }
        std::vector<YEntry>& row = out.row_lists[r];
        row.reserve(distinct);
        for (auto it = first; it != last;) {
            const std::uint64_t col = triplets[*it].col;
            // Starting from +0 (not from the first stamp) gives a lone -0 part a +0 sum.
            Complex sum{0.0, 0.0};
            for (; it != last && triplets[*it].col == col; ++it) {
                sum += triplets[*it].value;
            }
            row.push_back({col, sum});
        }
    }

    std::optional<sparse::SparseMatrix> matrix = sparse::SparseMatrix::build(n, triplets);
    check(matrix.has_value(), "Y-bus triplet set should always form a valid sparse matrix");
    out.matrix = std::move(*matrix);
    out.components = connected_components(out);
    out.labels = island_labels(out.components, n);
    return out;
}

} // namespace fluxweave::network
