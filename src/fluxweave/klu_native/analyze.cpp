// analyze: block triangular form, then a minimum degree order inside every block of four or
// more columns, composed with the block-triangular orders.
//
// The block pattern C of a block covering positions k1..k2-1 holds, for local column k, the
// local rows p - k1 of the entries of input column col_order_btf[k1+k] whose row sits at a
// position p >= k1. Entries at p < k1 lie above the block and are left out; none lies below it
// (p >= k2), as the form is block upper triangular. Its rows are then sorted ascending within
// each column, which is all the ordering asks of its input beyond the bounds; so the ordering
// refuses C only when the input repeats a row within a column of the block.
#include "fluxweave/klu_native/analyze.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/amd/amd.hpp"
#include "fluxweave/klu_native/btf/btf.hpp"
#include "fluxweave/klu_native/flip.hpp"

namespace fluxweave::klu_native {

namespace {

// Blocks smaller than this keep their block-triangular order.
constexpr std::uint64_t min_ordered_block = 4;

} // namespace

Symbolic analyze(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                 std::span<const std::uint64_t> row_idx) {
    Symbolic sym;
    if (n == 0) {
        sym.block_bounds = {0};
        return sym;
    }

    // btf_order checks every pointer and row index, so the loops below index unchecked.
    btf::BtfForm form = btf::btf_order(n, col_ptr, row_idx);
    std::vector<std::uint64_t> btf_cols(n);
    std::vector<std::uint64_t> row_pos(n); // position of each input row in the BTF row order
    for (std::uint64_t k = 0; k < n; ++k) {
        btf_cols[k] = static_cast<std::uint64_t>(unflip(form.col_order[k]));
        row_pos[form.row_order[k]] = k;
    }

    sym.row_order.resize(n);
    sym.col_order.resize(n);
    // The block pattern, rebuilt for every ordered block in the same storage.
    std::vector<std::int64_t> c_ptr;
    std::vector<std::int64_t> c_rows;
    c_ptr.reserve(n + 1);
    c_rows.reserve(col_ptr[n] - col_ptr[0]);
    const std::uint64_t* const ptr = col_ptr.data();
    const std::uint64_t* const rows = row_idx.data();

    const std::vector<std::uint64_t>& bounds = form.block_bounds;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::uint64_t k1 = bounds[b];
        const std::uint64_t k2 = bounds[b + 1];
        const std::uint64_t nk = k2 - k1;
        if (nk < min_ordered_block) {
            for (std::uint64_t k = k1; k < k2; ++k) {
                sym.row_order[k] = form.row_order[k];
                sym.col_order[k] = btf_cols[k];
            }
            continue;
        }

        c_ptr.assign(1, 0);
        c_rows.clear();
        for (std::uint64_t k = 0; k < nk; ++k) {
            const std::uint64_t c = btf_cols[k1 + k];
            const auto start = static_cast<std::ptrdiff_t>(c_rows.size());
            for (std::uint64_t p = ptr[c]; p < ptr[c + 1]; ++p) {
                const std::uint64_t pos = row_pos[rows[p]];
                if (pos >= k1) {
                    c_rows.push_back(static_cast<std::int64_t>(pos - k1));
                }
            }
            std::sort(c_rows.begin() + start, c_rows.end());
            c_ptr.push_back(static_cast<std::int64_t>(c_rows.size()));
        }

        const std::optional<std::vector<std::uint64_t>> perm = amd::amd_order(nk, c_ptr, c_rows);
        check(perm.has_value(), "block C is always valid by construction");
        check(perm->size() == nk, "index out of range: block order is not of the block's size");
        for (std::uint64_t i = 0; i < nk; ++i) {
            check_index((*perm)[i], nk, "index out of range: block order entry beyond the block");
            const std::uint64_t q = k1 + (*perm)[i];
            sym.row_order[k1 + i] = form.row_order[q];
            sym.col_order[k1 + i] = btf_cols[q];
        }
    }
    sym.block_bounds = std::move(form.block_bounds);
    return sym;
}

} // namespace fluxweave::klu_native
