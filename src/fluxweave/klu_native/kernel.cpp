/*
 * Implements the per-block kernels. factor_block first validates the block columns. For each
 * column it then finds the rows reachable through the L columns built so far, scatters the column
 * into the dense vector x, and runs a sparse triangular solve. It picks the pivot with lpivot,
 * stores the L and U columns, updates which row each later step prefers, and prunes L columns. At
 * the end it renames L rows to pivot steps. refactor_block_in_place replays an existing factor
 * through detail::refactor_steps. It scatters each column's values at their pivot positions and
 * sends entries above the block to the off lists.
 */
#include "fluxweave/klu_native/kernel.hpp"

#include <cmath>
#include <utility>

#include "fluxweave/fault.hpp"

namespace fluxweave::klu_native {

namespace {

constexpr const char* entry_out_of_range = "index out of range: block column entry";

// Checks the block columns once, so that the kernels below may index x, mark and the factor
// arrays by entry index unchecked.
void check_columns(std::uint64_t nk, const BlockColumns& columns) {
    // The bound keeps every block-local row and step representable as a LocalIndex, the type L and
    // U store.
    check(nk <= max_order, "index out of range: block order");
    check(columns.ptr.size() == nk + 1, "index out of range: block column pointers");
    // ptr[0] need not be 0; only entries ptr[0] .. ptr[nk] are ever read, so only that window must
    // lie inside entries.
    check(columns.ptr[0] <= columns.ptr[nk] && columns.ptr[nk] <= columns.entries.size(),
          entry_out_of_range);
    for (std::uint64_t k = 0; k < nk; ++k) {
        check(columns.ptr[k] <= columns.ptr[k + 1], entry_out_of_range);
    }
    // -1 is rejected because the above-the-block encoding -r - 2 never yields it; any value below
    // -1 decodes to an input row and is not bounded here.
    for (std::uint64_t e = columns.ptr[0]; e < columns.ptr[nk]; ++e) {
        const std::int64_t index = columns.entries[e].index;
        check(index != -1 && (index < 0 || static_cast<std::uint64_t>(index) < nk),
              entry_out_of_range);
    }
}

} // namespace

// Arrays start in the between-columns state (x zero, mark and prune_len -1); candidate lists only
// reserve, since a column has at most size candidates.
FactorWork::FactorWork(std::uint64_t size)
    : x(size, 0.0), mark(size, -1), prune_len(size, -1), stack(size, 0), scan_pos(size, 0),
      row_step(size, 0) {
    candidates.reserve(size);
    candidate_values.reserve(size);
}

// The largest magnitude is tracked over all but the last candidate (strict >, so the earliest of
// equals; NaN never qualifies), and the last is compared separately. Example, tol 0.1, rows {7, 2,
// 9}, values {3, -5, 4}: with diag 9, m is 5 and 4 >= 0.5 returns 2; with diag 2, 5 >= 0.5 returns
// 1.
std::uint64_t lpivot(std::span<const std::uint64_t> rows, std::span<const double> values,
                     std::uint64_t diag, double tol) {
    const std::uint64_t c = rows.size();
    check(c >= 1 && values.size() == c, "index out of range: pivot candidates");
    const std::uint64_t last = c - 1;
    // -1 lies below every magnitude, so max_pos stays c only when every earlier value is NaN or
    // there is none.
    double max_abs = -1.0;
    std::uint64_t max_pos = c; // c: none
    std::uint64_t diag_pos = c;
    for (std::uint64_t i = 0; i < last; ++i) {
        const double a = std::fabs(values[i]);
        if (a > max_abs) {
            max_abs = a;
            max_pos = i;
        }
        if (rows[i] == diag) {
            diag_pos = i;
        }
    }
    const double last_abs = std::fabs(values[last]);
    const double m = last_abs > max_abs ? last_abs : max_abs;
    if (rows[last] == diag && last_abs >= tol * m) {
        return last;
    }
    if (diag_pos != c && std::fabs(values[diag_pos]) >= tol * m) {
        return diag_pos;
    }
    // Reached when no preferred row passes the threshold; the earlier maximum wins a tie with the
    // last candidate.
    if (max_pos != c && !(last_abs > max_abs)) {
        return max_pos;
    }
    return last;
}

// Allocates arrays of exactly nk entries; the other overload lets one FactorWork sized for the
// largest block serve many calls.
std::optional<BlockFactor> factor_block(std::uint64_t nk, const BlockColumns& columns, double tol,
                                        OffLists& off) {
    FactorWork work(nk);
    return factor_block(nk, columns, tol, work, off);
}

std::optional<BlockFactor> factor_block(std::uint64_t nk, const BlockColumns& columns, double tol,
                                        FactorWork& work, OffLists& off) {
    check_columns(nk, columns);
    // The arrays may be larger than nk; only their first nk entries are used.
    check(work.x.size() >= nk && work.mark.size() >= nk && work.prune_len.size() >= nk &&
              work.stack.size() >= nk && work.scan_pos.size() >= nk && work.row_step.size() >= nk,
          "index out of range: factor work arrays");
    // ends gains one entry per processed column, including columns with nothing above the block.
    off.rows.clear();
    off.values.clear();
    off.ends.clear();

    double* const x = work.x.data();
    std::int64_t* const mark = work.mark.data();
    std::int64_t* const prune_len = work.prune_len.data();
    std::uint64_t* const stack = work.stack.data();
    std::uint64_t* const scan_pos = work.scan_pos.data();
    std::int64_t* const row_step = work.row_step.data();
    std::vector<std::uint64_t>& cand = work.candidates;
    std::vector<double>& cand_val = work.candidate_values;

    BlockFactor f;
    f.l_ptr.assign(1, 0);
    f.u_ptr.assign(1, 0);
    f.u_diag.reserve(nk);
    f.pivot_rows.resize(nk);
    f.l_ptr.reserve(nk + 1);
    f.u_ptr.reserve(nk + 1);
    // During the factorisation l_pos holds block-local rows; they become pivot steps at the end.
    std::vector<LocalIndex>& l_row = f.l_pos;
    // Reset even though FactorWork starts clean: an earlier call, on another block or one that
    // returned early, can leave values, marks and prune lengths here. row_step -i-2 says step i
    // prefers row i, not yet pivotal.
    for (std::uint64_t i = 0; i < nk; ++i) {
        x[i] = 0.0;
        mark[i] = -1;
        prune_len[i] = -1;
        row_step[i] = -static_cast<std::int64_t>(i) - 2;
        f.pivot_rows[i] = i;
    }

    for (std::uint64_t k = 0; k < nk; ++k) {
        // Marks are compared with sk, so marks from earlier columns count as unmarked without
        // clearing.
        const std::int64_t sk = static_cast<std::int64_t>(k);
        const ColumnEntry* const col_begin = columns.entries.data() + columns.ptr[k];
        const ColumnEntry* const col_end = columns.entries.data() + columns.ptr[k + 1];

        // Reach: candidates (non-pivotal rows, in the order first met) and the pivotal rows in
        // reach order at stack[top .. nk).
        cand.clear();
        // stack is shared: the search path grows up from stack[0] and finished rows fill down from
        // nk; each row is on the path or finished at most once per column, so they never meet.
        std::uint64_t top = nk;
        for (const ColumnEntry* e = col_begin; e != col_end; ++e) {
            if (e->index < 0) {
                continue;
            }
            const std::uint64_t seed = static_cast<std::uint64_t>(e->index);
            if (mark[seed] == sk) {
                continue;
            }
            if (row_step[seed] < 0) {
                mark[seed] = sk;
                cand.push_back(seed);
                continue;
            }
            std::int64_t head = 0;
            stack[0] = seed;
            while (head >= 0) {
                const std::uint64_t j = stack[head];
                const std::uint64_t s = static_cast<std::uint64_t>(row_step[j]);
                // On the first visit the scan starts at the end of the pruned prefix when step s
                // was pruned, so the pruned tail is never searched.
                if (mark[j] != sk) {
                    mark[j] = sk;
                    scan_pos[head] = prune_len[s] != -1 ? static_cast<std::uint64_t>(prune_len[s])
                                                        : f.l_ptr[s + 1] - f.l_ptr[s];
                }
                const LocalIndex* const rows_s = l_row.data() + f.l_ptr[s];
                bool descended = false;
                // The position is saved on descent, so returning to this level resumes at the next
                // entry rather than rescanning.
                for (std::uint64_t q = scan_pos[head]; q-- > 0;) {
                    const std::uint64_t r = rows_s[q];
                    if (mark[r] == sk) {
                        continue;
                    }
                    if (row_step[r] >= 0) {
                        scan_pos[head] = q;
                        ++head;
                        stack[head] = r;
                        descended = true;
                        break;
                    }
                    mark[r] = sk;
                    cand.push_back(r);
                }
                // j is finished after every row below it, so stack[top .. nk) lists each row
                // before the rows its L column updates.
                if (!descended) {
                    --head;
                    stack[--top] = j;
                }
            }
        }

        // Scatter the column; entries above the block go to the off lists.
        for (const ColumnEntry* e = col_begin; e != col_end; ++e) {
            if (e->index < 0) {
                off.rows.push_back(decode_above(e->index));
                off.values.push_back(e->value);
            } else {
                x[e->index] = e->value;
            }
        }
        off.ends.push_back(off.rows.size());

        // Sparse triangular solve in reach order.
        for (std::uint64_t t = top; t < nk; ++t) {
            const std::uint64_t j = stack[t];
            const std::uint64_t s = static_cast<std::uint64_t>(row_step[j]);
            const double xj = x[j];
            // The whole column is used: pruning only reorders rows with their values, so every
            // entry still counts.
            for (std::uint64_t q = f.l_ptr[s]; q < f.l_ptr[s + 1]; ++q) {
                x[l_row[q]] = x[l_row[q]] - f.l_val[q] * xj;
            }
        }

        // diag is k itself unless the bookkeeping below passed another row to this step.
        const std::uint64_t diag = f.pivot_rows[k];
        if (cand.empty()) {
            return std::nullopt; // structurally singular column
        }
        cand_val.clear();
        // Moving candidate values out of x leaves it nonzero only at the reached pivotal rows,
        // which the U loop clears.
        for (const std::uint64_t r : cand) {
            cand_val.push_back(x[r]);
            x[r] = 0.0;
        }

        const std::uint64_t chosen = lpivot(cand, cand_val, diag, tol);
        const std::uint64_t last = cand.size() - 1;
        const std::uint64_t p = cand[chosen];
        const double pivot = cand_val[chosen];
        // The last candidate fills the chosen one's slot, and this order becomes the L column's;
        // candidates {4, 1, 6} with chosen 0 leave {6, 1}.
        if (chosen != last) {
            cand[chosen] = cand[last];
            cand_val[chosen] = cand_val[last];
        }
        cand.pop_back();
        cand_val.pop_back();
        if (pivot == 0.0) {
            return std::nullopt; // numerically singular column
        }
        for (std::uint64_t i = 0; i < cand.size(); ++i) {
            // Rows stay block-local until the final loop renames them to steps.
            l_row.push_back(static_cast<LocalIndex>(cand[i]));
            f.l_val.push_back(cand_val[i] / pivot);
        }
        f.l_ptr.push_back(l_row.size());

        // U column in reach order; x is all zero again afterwards.
        const std::uint64_t u_begin = f.u_pos.size();
        // U entries are named by the step of their row and kept in reach order, the topological
        // order refactor_steps replays.
        for (std::uint64_t t = top; t < nk; ++t) {
            const std::uint64_t j = stack[t];
            f.u_pos.push_back(static_cast<LocalIndex>(row_step[j]));
            f.u_val.push_back(x[j]);
            x[j] = 0.0;
        }
        f.u_ptr.push_back(f.u_pos.size());
        f.u_diag.push_back(pivot);

        // Pivot bookkeeping: the preferred row of this step, if another row took its place and
        // it is still free, becomes the preferred row of the step that preferred the pivot.
        if (p != diag && row_step[diag] < 0) {
            const std::uint64_t s2 = static_cast<std::uint64_t>(-row_step[p] - 2);
            f.pivot_rows[s2] = diag;
            row_step[diag] = row_step[p];
        }
        // Must precede pruning: p then counts as pivotal, stays in each pruned prefix and links
        // that column to L(:, k).
        f.pivot_rows[k] = p;
        row_step[p] = sk;

        // Symmetric pruning of the L columns that this step's U column names.
        for (std::uint64_t e = u_begin; e < f.u_pos.size(); ++e) {
            const std::uint64_t j = f.u_pos[e];
            if (prune_len[j] != -1) {
                continue;
            }
            LocalIndex* const rows_j = l_row.data() + f.l_ptr[j];
            double* const vals_j = f.l_val.data() + f.l_ptr[j];
            const std::uint64_t len = f.l_ptr[j + 1] - f.l_ptr[j];
            bool holds_pivot = false;
            for (std::uint64_t q = 0; q < len; ++q) {
                if (rows_j[q] == p) {
                    holds_pivot = true;
                    break;
                }
            }
            if (!holds_pivot) {
                continue;
            }
            // Pivotal rows move to the front, others to the back with their values; tail ends as
            // the pivotal count. Example, rows {5 pivotal, 3 free, p}: 3 swaps with p, giving {5,
            // p, 3} and prune_len 2.
            std::uint64_t head = 0;
            std::uint64_t tail = len;
            while (head < tail) {
                if (row_step[rows_j[head]] >= 0) {
                    ++head;
                } else {
                    --tail;
                    std::swap(rows_j[head], rows_j[tail]);
                    std::swap(vals_j[head], vals_j[tail]);
                }
            }
            prune_len[j] = static_cast<std::int64_t>(tail);
        }
    }

    // After nk steps every block row is pivotal, so row_step turns each stored row into its pivot
    // step.
    for (LocalIndex& r : l_row) {
        r = static_cast<LocalIndex>(row_step[r]);
    }
    return f;
}

// The scatter stores in-block values at their indices, which here are pivot positions, so step k
// finds them where its L and U name them.
bool refactor_block_in_place(std::uint64_t nk, BlockFactor& factor, std::span<double> work,
                             const BlockColumns& columns, OffLists& off) {
    check_columns(nk, columns);
    check_refactor_shape(nk, factor, work.size());
    off.rows.clear();
    off.values.clear();
    off.ends.clear();
    double* const w = work.data();
    return detail::refactor_steps(nk, factor, w, [&](std::uint64_t k) {
        for (std::uint64_t e = columns.ptr[k]; e < columns.ptr[k + 1]; ++e) {
            const ColumnEntry& entry = columns.entries[e];
            if (entry.index < 0) {
                off.rows.push_back(decode_above(entry.index));
                off.values.push_back(entry.value);
            } else {
                w[entry.index] = entry.value;
            }
        }
        off.ends.push_back(off.rows.size());
    });
}

// factor.size() counts u_diag, so one pivot per step is required too; refactor_steps relies on
// these lengths when it reads without checks.
void check_refactor_shape(std::uint64_t nk, const BlockFactor& factor, std::uint64_t work_size) {
    check(factor.size() == nk && factor.pivot_rows.size() == nk && factor.l_ptr.size() == nk + 1 &&
              factor.u_ptr.size() == nk + 1 && factor.l_ptr[nk] == factor.l_pos.size() &&
              factor.l_pos.size() == factor.l_val.size() &&
              factor.u_ptr[nk] == factor.u_pos.size() &&
              factor.u_pos.size() == factor.u_val.size() && work_size >= nk,
          "index out of range: block factor of another order");
}

} // namespace fluxweave::klu_native
