// A plain transcription of the native LU's factorisation, refactorisation and solve, step by
// step, with a list per L and U column, a list of block columns per refactorisation and fresh
// working arrays per block: no flat storage, no scatter plan, no reused buffers. The shipped
// code stores and reuses everything differently for speed; on the same input both must make
// the same pivot choices, the same entry orders and the same values bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "fluxweave/klu_native/analyze.hpp"
#include "fluxweave/klu_native/numeric.hpp"

namespace luref {

using fluxweave::klu_native::BlockFactor;
using fluxweave::klu_native::Numeric;
using fluxweave::klu_native::Symbolic;
using Entry = std::pair<std::int64_t, double>;                // column entry: local row or -r - 2
using Column = std::vector<std::pair<std::uint64_t, double>>; // (row or step, value)

// One factored diagonal block, in block-local terms: l_cols[k] is column k of L below its unit
// diagonal and u_cols[k] is column k of U above its diagonal, both as (step, value) once
// factor_block returns; pivot_rows[k] is the block-local row pivoted at step k.
struct Block {
    std::vector<Column> l_cols;
    std::vector<Column> u_cols;
    std::vector<double> u_diag;
    std::vector<std::uint64_t> pivot_rows;
};

// Returns the index of the chosen pair. The choice is the last pair if it is row diag and within
// tol of the largest magnitude, else an earlier diag pair passing the same test, else the first
// largest earlier pair, unless the last is strictly larger. Example: values 2, -4, 0.5 with the
// last on row diag and tol 0.1 give m = 4 and 0.5 >= 0.4, so 2; with tol 0.2 the result is 1.
inline std::uint64_t lpivot(const Column& cand, std::uint64_t diag, double tol) {
    const std::uint64_t c = cand.size();
    double max_abs = -1.0;
    std::optional<std::uint64_t> max_pos;
    std::optional<std::uint64_t> diag_pos;
    // The last pair is weighed apart from this scan, so a tie between it and an earlier maximum
    // goes to the earlier pair.
    for (std::uint64_t i = 0; i + 1 < c; ++i) {
        if (std::fabs(cand[i].second) > max_abs) {
            max_abs = std::fabs(cand[i].second);
            max_pos = i;
        }
        if (cand[i].first == diag) {
            diag_pos = i;
        }
    }
    const double v_last = std::fabs(cand[c - 1].second);
    const double m = v_last > max_abs ? v_last : max_abs;
    if (cand[c - 1].first == diag && v_last >= tol * m) {
        return c - 1;
    }
    if (diag_pos && std::fabs(cand[*diag_pos].second) >= tol * m) {
        return *diag_pos;
    }
    // max_pos is empty only for a single pair, which then falls through to index 0.
    if (max_pos && !(v_last > max_abs)) {
        return *max_pos;
    }
    return c - 1;
}

// Left-looking LU of one block with partial pivoting. For each column k it finds, by depth-first
// search, the rows the column reaches through earlier L columns, then solves with those columns.
// It picks a pivot among the still unpivoted rows and prunes L columns that the new pivot makes
// redundant for later searches. Entries above the block are collected into off[k]. Returns nullopt
// when a column reaches no unpivoted row or its pivot is exactly zero.
inline std::optional<Block> factor_block(std::uint64_t nk,
                                         const std::vector<std::vector<Entry>>& cols,
                                         std::vector<Column>& off, double tol) {
    const auto snk = static_cast<std::int64_t>(nk);
    std::vector<double> x(nk, 0.0);
    std::vector<std::int64_t> mark(nk, -1);
    // Length of the prefix of L column s that later searches still scan, or -1 while the column is
    // unpruned.
    std::vector<std::int64_t> prune_len(nk, -1);
    // Holds the search path from index 0 upward and finished rows from nk downward; each row
    // enters at most once per column, so the two ends cannot meet.
    std::vector<std::uint64_t> stack(nk, 0);
    // Where the search at each depth resumes in its L column, which is scanned from the back
    // toward the front.
    std::vector<std::int64_t> scan_pos(nk, 0);
    // The step at which a row was pivoted, or -s - 2 while it is unpivoted and sits in slot s of
    // pivot_rows; the row in slot k is the preferred diagonal at step k.
    std::vector<std::int64_t> row_step(nk);
    Block f;
    f.pivot_rows.resize(nk);
    for (std::int64_t i = 0; i < snk; ++i) {
        row_step[i] = -i - 2;
        f.pivot_rows[i] = static_cast<std::uint64_t>(i);
    }
    for (std::int64_t k = 0; k < snk; ++k) {
        const std::vector<Entry> column = cols[k];
        std::vector<std::uint64_t> cand;
        std::int64_t top = snk;
        // Only rows inside the block seed the search; entries above it are handled by the scatter
        // below.
        for (const Entry& seed : column) {
            if (seed.first < 0) {
                continue;
            }
            const auto i = static_cast<std::uint64_t>(seed.first);
            if (mark[i] == k) {
                continue;
            }
            // An unpivoted row needs no search: it is a pivot candidate, and its value comes from
            // the scatter and solve.
            if (row_step[i] < 0) {
                mark[i] = k;
                cand.push_back(i);
                continue;
            }
            std::int64_t head = 0;
            stack[0] = i;
            while (head >= 0) {
                const std::uint64_t j = stack[head];
                const auto s = static_cast<std::uint64_t>(row_step[j]);
                if (mark[j] != k) {
                    mark[j] = k;
                    // A row visited for the first time starts at the end of its L column, or at
                    // the end of the pruned prefix.
                    scan_pos[head] = prune_len[s] != -1
                                         ? prune_len[s]
                                         : static_cast<std::int64_t>(f.l_cols[s].size());
                }
                bool descended = false;
                // Unpivoted rows found here become candidates; on a pivoted row the place is saved
                // before descending, so the scan resumes there when the child finishes.
                for (std::int64_t q = scan_pos[head] - 1; q >= 0; --q) {
                    const std::uint64_t r = f.l_cols[s][q].first;
                    if (mark[r] == k) {
                        continue;
                    }
                    if (row_step[r] >= 0) {
                        scan_pos[head] = q;
                        head = head + 1;
                        stack[head] = r;
                        descended = true;
                        break;
                    }
                    mark[r] = k;
                    cand.push_back(r);
                }
                // A finished row is placed below the rows already finished, so stack[top..nk)
                // lists each pivoted row before every row its L column reaches, the order the
                // solve needs.
                if (!descended) {
                    head = head - 1;
                    top = top - 1;
                    stack[top] = j;
                }
            }
        }
        // Entries above the block go to off[k] with their original row decoded from -r - 2; the
        // rest are scattered into x by block-local row.
        for (const Entry& e : column) {
            if (e.first < 0) {
                off[k].emplace_back(static_cast<std::uint64_t>(-e.first - 2), e.second);
            } else {
                x[e.first] = e.second;
            }
        }
        // The update uses the full L column of each reached row; pruning only shortens the search.
        for (std::int64_t t = top; t < snk; ++t) {
            const std::uint64_t j = stack[t];
            for (const auto& [r, l] : f.l_cols[row_step[j]]) {
                x[r] = x[r] - l * x[j];
            }
        }
        const std::uint64_t diag = f.pivot_rows[k];
        if (cand.empty()) {
            return std::nullopt;
        }
        // Moving each candidate into pairs and clearing it, as the U entries are cleared below,
        // leaves x all zero for the next column.
        Column pairs;
        for (const std::uint64_t r : cand) {
            pairs.emplace_back(r, x[r]);
            x[r] = 0.0;
        }
        const std::uint64_t chosen = lpivot(pairs, diag, tol);
        const auto [p, pivot] = pairs[chosen];
        // The chosen pair is overwritten by the last one rather than erased, which fixes the
        // stored order of the L entries that must match.
        if (chosen != pairs.size() - 1) {
            pairs[chosen] = pairs.back();
        }
        pairs.pop_back();
        // Only an exact zero fails; a small pivot that lpivot chose is accepted.
        if (pivot == 0.0) {
            return std::nullopt;
        }
        for (auto& entry : pairs) {
            entry.second = entry.second / pivot;
        }
        Column u;
        for (std::int64_t t = top; t < snk; ++t) {
            const std::uint64_t j = stack[t];
            u.emplace_back(static_cast<std::uint64_t>(row_step[j]), x[j]);
            x[j] = 0.0;
        }
        f.u_diag.push_back(pivot);
        // When another row takes step k, the row in slot k moves into the slot the pivot leaves,
        // so it stays preferred later. Example: slots 0..2 hold rows 0..2 and step 0 pivots row 2;
        // row 0 moves to slot 2 and is diag at step 2.
        if (p != diag && row_step[diag] < 0) {
            const auto s2 = static_cast<std::uint64_t>(-row_step[p] - 2);
            f.pivot_rows[s2] = diag;
            row_step[diag] = row_step[p];
        }
        f.pivot_rows[k] = p;
        row_step[p] = k;
        // L column j holds p and U(j, k) is nonzero, so its unpivoted rows were all updated into
        // column k. A search reaching column j reaches p and thus column k, so those rows are
        // moved behind the pivoted ones and skipped later. Each column is pruned at most once.
        for (const auto& [j, value] : u) {
            (void)value;
            Column& lj = f.l_cols[j];
            bool holds = false;
            for (const auto& entry : lj) {
                holds = holds || entry.first == p;
            }
            if (prune_len[j] != -1 || !holds) {
                continue;
            }
            std::uint64_t head = 0;
            std::uint64_t tail = lj.size();
            while (head < tail) {
                if (row_step[lj[head].first] >= 0) {
                    head = head + 1;
                } else {
                    tail = tail - 1;
                    std::swap(lj[head], lj[tail]);
                }
            }
            prune_len[j] = static_cast<std::int64_t>(tail);
        }
        f.l_cols.push_back(pairs);
        f.u_cols.push_back(u);
    }
    // L rows stay block-local until here because steps are only known once a row is chosen; by now
    // every row is pivoted, so each entry becomes its row's step.
    for (Column& l : f.l_cols) {
        for (auto& entry : l) {
            entry.first = static_cast<std::uint64_t>(row_step[entry.first]);
        }
    }
    return f;
}

// The shipped storage of a transcribed block, for comparison.
inline BlockFactor flatten(const Block& b) {
    // Concatenates the columns into compressed arrays whose pointers start at 0 and close each
    // column, keeping every column's entry order.
    BlockFactor f;
    f.l_ptr.push_back(0);
    f.u_ptr.push_back(0);
    for (const Column& l : b.l_cols) {
        for (const auto& [pos, v] : l) {
            f.l_pos.push_back(static_cast<fluxweave::klu_native::LocalIndex>(pos));
            f.l_val.push_back(v);
        }
        f.l_ptr.push_back(f.l_pos.size());
    }
    for (const Column& u : b.u_cols) {
        for (const auto& [pos, v] : u) {
            f.u_pos.push_back(static_cast<fluxweave::klu_native::LocalIndex>(pos));
            f.u_val.push_back(v);
        }
        f.u_ptr.push_back(f.u_pos.size());
    }
    f.u_diag = b.u_diag;
    f.pivot_rows = b.pivot_rows;
    return f;
}

// The columns of the block whose positions start at k1 (nk of them, in column order), every
// entry named by its place in the block, or by -r - 2 for a row r whose position (position[r])
// lies above the block.
inline std::vector<std::vector<Entry>>
block_columns(const std::vector<std::uint64_t>& col_ptr, const std::vector<std::uint64_t>& row_idx,
              const std::vector<double>& values, const Symbolic& sym, std::uint64_t k1,
              std::uint64_t nk, const std::vector<std::uint64_t>& position) {
    std::vector<std::vector<Entry>> cols(nk);
    for (std::uint64_t k = 0; k < nk; ++k) {
        const std::uint64_t c = sym.col_order[k1 + k];
        for (std::uint64_t e = col_ptr[c]; e < col_ptr[c + 1]; ++e) {
            const std::uint64_t r = row_idx[e];
            const std::uint64_t p = position[r];
            // Example: with k1 = 3, row 7 at position 1 becomes -9, and a row at position 5
            // becomes 2.
            cols[k].emplace_back(p < k1 ? -static_cast<std::int64_t>(r) - 2
                                        : static_cast<std::int64_t>(p - k1),
                                 values[e]);
        }
    }
    return cols;
}

// Appends the block's entries above it, column by column, to the off lists (rows as given),
// closing each column's span in off_ptr.
inline void append_off(std::uint64_t k1, const std::vector<Column>& off,
                       std::vector<std::uint64_t>& off_ptr, std::vector<std::uint64_t>& off_rows,
                       std::vector<double>& off_values) {
    // Blocks arrive in position order, so each column's span closes right after those of earlier
    // columns; off_ptr[0] stays 0.
    for (std::uint64_t k = 0; k < off.size(); ++k) {
        for (const auto& [r, v] : off[k]) {
            off_rows.push_back(r);
            off_values.push_back(v);
        }
        off_ptr[k1 + k + 1] = off_rows.size();
    }
}

// Transcribed factors: per-block lists, plus the global record of pivot order, its inverse and the
// entries above the blocks.
struct Factors {
    std::vector<Block> blocks;
    Numeric numeric; // block_factors left empty; the blocks above hold them
};

// Factors the blocks in order with the given pivot tolerance; a failure in any block discards all
// work and returns nullopt.
inline std::optional<Factors> factor(std::uint64_t n, const std::vector<std::uint64_t>& col_ptr,
                                     const std::vector<std::uint64_t>& row_idx, double tol,
                                     const std::vector<double>& values, const Symbolic& sym) {
    std::vector<std::uint64_t> position_of(n);
    for (std::uint64_t p = 0; p < n; ++p) {
        position_of[sym.row_order[p]] = p;
    }
    Factors out;
    Numeric& num = out.numeric;
    num.pivot_order.assign(n, 0);
    num.pivot_inverse.assign(n, 0);
    num.off_ptr.assign(n + 1, 0);
    for (std::uint64_t b = 0; b + 1 < sym.block_bounds.size(); ++b) {
        const std::uint64_t k1 = sym.block_bounds[b];
        const std::uint64_t nk = sym.block_bounds[b + 1] - k1;
        const std::vector<std::vector<Entry>> cols =
            block_columns(col_ptr, row_idx, values, sym, k1, nk, position_of);
        std::vector<Column> off(nk);
        std::optional<Block> f = factor_block(nk, cols, off, tol);
        if (!f) {
            return std::nullopt;
        }
        append_off(k1, off, num.off_ptr, num.off_rows, num.off_values);
        for (std::uint64_t k = 0; k < nk; ++k) {
            // pivot_rows holds block-local positions, so the original row is recovered through
            // row_order.
            num.pivot_order[k1 + k] = sym.row_order[k1 + f->pivot_rows[k]];
        }
        out.blocks.push_back(std::move(*f));
    }
    for (std::uint64_t p = 0; p < n; ++p) {
        num.pivot_inverse[num.pivot_order[p]] = p;
    }
    // Off rows stay original rows until every block is pivoted; pivoting only permutes rows within
    // a block, so each maps to a pivot position below its column's block start.
    for (std::uint64_t& r : num.off_rows) {
        r = num.pivot_inverse[r];
    }
    return out;
}

// The transcribed factors in the shipped record.
inline Numeric numeric_of(const Factors& f) {
    Numeric num = f.numeric;
    for (const Block& b : f.blocks) {
        num.block_factors.push_back(flatten(b));
    }
    return num;
}

// Refactors with an earlier factor's pivot sequence and L and U patterns. cols must come from
// pivot positions, making local indices steps, and w must be all zero with at least nk slots. U
// entries are taken in their stored solve order, so each w[j] is final before use. Values are
// overwritten in place, so on false earlier columns already hold new values.
inline bool refactor_block_in_place(std::uint64_t nk, Block& f, std::vector<double>& w,
                                    const std::vector<std::vector<Entry>>& cols,
                                    std::vector<Column>& off) {
    for (std::uint64_t k = 0; k < nk; ++k) {
        for (const auto& [index, v] : cols[k]) {
            if (index < 0) {
                off[k].emplace_back(static_cast<std::uint64_t>(-index - 2), v);
            } else {
                w[index] = v;
            }
        }
        for (auto& [j, value] : f.u_cols[k]) {
            const double u = w[j];
            w[j] = 0.0;
            value = u;
            for (const auto& [i, l] : f.l_cols[j]) {
                w[i] = w[i] - l * u;
            }
        }
        // No pivot search or tolerance here; an exact zero fails after the column's L slots in w
        // are cleared.
        const double pivot = w[k];
        w[k] = 0.0;
        if (pivot == 0.0) {
            for (const auto& entry : f.l_cols[k]) {
                w[entry.first] = 0.0;
            }
            return false;
        }
        f.u_diag[k] = pivot;
        for (auto& [i, value] : f.l_cols[k]) {
            value = w[i] / pivot;
            w[i] = 0.0;
        }
    }
    return true;
}

// Maps columns through the stored pivot_inverse so block-local indices are steps. Off arrays are
// rebuilt and installed only on success, while block values change as it goes, so on false f mixes
// old and new values.
inline bool refactor(std::uint64_t n, const std::vector<std::uint64_t>& col_ptr,
                     const std::vector<std::uint64_t>& row_idx, const std::vector<double>& values,
                     const Symbolic& sym, Factors& f, std::vector<double>& work) {
    std::vector<std::uint64_t> off_ptr(n + 1, 0);
    std::vector<std::uint64_t> off_rows;
    std::vector<double> off_values;
    for (std::uint64_t b = 0; b + 1 < sym.block_bounds.size(); ++b) {
        const std::uint64_t k1 = sym.block_bounds[b];
        const std::uint64_t nk = sym.block_bounds[b + 1] - k1;
        const std::vector<std::vector<Entry>> cols =
            block_columns(col_ptr, row_idx, values, sym, k1, nk, f.numeric.pivot_inverse);
        std::vector<Column> off(nk);
        if (!refactor_block_in_place(nk, f.blocks[b], work, cols, off)) {
            return false;
        }
        append_off(k1, off, off_ptr, off_rows, off_values);
    }
    for (std::uint64_t& r : off_rows) {
        r = f.numeric.pivot_inverse[r];
    }
    f.numeric.off_ptr = off_ptr;
    f.numeric.off_rows = off_rows;
    f.numeric.off_values = off_values;
    return true;
}

// Solves A x = b with the factors: b is permuted into pivot order, then the blocks are solved from
// last to first.
inline std::vector<double> solve(const Symbolic& sym, const Factors& f,
                                 const std::vector<double>& b) {
    const Numeric& num = f.numeric;
    const std::uint64_t n = b.size();
    std::vector<double> y(n);
    // Example: pivot_order = [2, 0, 1] gives y = [b2, b0, b1].
    for (std::uint64_t p = 0; p < n; ++p) {
        y[p] = b[num.pivot_order[p]];
    }
    // Last to first, because each block's entries above it update the right-hand sides of earlier
    // blocks, which are solved afterwards.
    for (std::uint64_t blk = f.blocks.size(); blk-- > 0;) {
        const std::uint64_t k1 = sym.block_bounds[blk];
        const std::uint64_t k2 = sym.block_bounds[blk + 1];
        const std::uint64_t nk = k2 - k1;
        const Block& fb = f.blocks[blk];
        double* z = y.data() + k1;
        // Forward solve with unit-diagonal L; indices are steps within the block.
        for (std::uint64_t j = 0; j < nk; ++j) {
            for (const auto& [i, l] : fb.l_cols[j]) {
                z[i] = z[i] - l * z[j];
            }
        }
        // Back solve with U, dividing by its diagonal before the column's entries above are
        // updated.
        for (std::uint64_t j = nk; j-- > 0;) {
            z[j] = z[j] / fb.u_diag[j];
            for (const auto& [i, u] : fb.u_cols[j]) {
                z[i] = z[i] - u * z[j];
            }
        }
        // This block's values are now final and update the rows above it, whose indices are pivot
        // positions below k1.
        for (std::uint64_t p = k1; p < k2; ++p) {
            for (std::uint64_t q = num.off_ptr[p]; q < num.off_ptr[p + 1]; ++q) {
                y[num.off_rows[q]] = y[num.off_rows[q]] - num.off_values[q] * y[p];
            }
        }
    }
    std::vector<double> x(n);
    // Undoes the column order, placing position p's value at its original column.
    for (std::uint64_t p = 0; p < n; ++p) {
        x[sym.col_order[p]] = y[p];
    }
    return x;
}

} // namespace luref
