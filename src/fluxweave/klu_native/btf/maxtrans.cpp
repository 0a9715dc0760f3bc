// Maximum transversal by depth-first augmenting paths.
//
// Stage k looks for an augmenting path that starts at column k: a chain
//   k -> i0 -> match(i0) -> i1 -> match(i1) -> ... -> i_last (unmatched)
// along stored entries, alternately through a row and the column matched to it. Swapping the
// matches along the chain matches column k and keeps every other column matched. The search is
// a depth-first search over columns, held on three explicit stacks (the column at each level,
// the row through which the next level was entered or which ends the path, and where the scan
// of the level's column resumes). A per-column stage mark makes each column enter at most one
// level per stage, so a stage costs at most the number of stored entries, and the whole
// transversal O(n x entries).
//
// The cheap assignment looks, on a column's first visit in a stage, for an unmatched row of its
// own. Rows never become unmatched again, so an entry whose row was found matched once need not
// be looked at again: the per-column cursor resumes where the last cheap scan stopped, and all
// cheap scans together examine each entry at most once. The same fact guarantees that every row
// met by the deeper scan (from the start of the column) is matched: rows before the cursor were
// matched when they were examined, rows after it were examined by this very visit.
#include "fluxweave/klu_native/btf/maxtrans.hpp"

#include <vector>

namespace fluxweave::klu_native::btf {

namespace {

// One level of the augmenting-path search.
struct Level {
    std::uint64_t col = 0;    // the column at this level
    std::uint64_t row = 0;    // the row leading on to the next level, or ending the path
    std::uint64_t resume = 0; // where the scan of col's rows resumes
};

} // namespace

std::uint64_t maxtrans(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                       std::span<const std::uint64_t> row_idx, std::span<std::int64_t> match) {
    const std::uint64_t* const ptr = col_ptr.data();
    const std::uint64_t* const rows = row_idx.data();
    std::int64_t* const match_col = match.data();

    std::vector<std::uint64_t> cheap(ptr, ptr + n); // cheap cursor per column
    std::vector<std::int64_t> stage_mark(n, -1);    // last stage that visited each column
    std::vector<Level> levels(n);                   // the search stack
    for (std::uint64_t i = 0; i < n; ++i) {
        match_col[i] = -1;
    }

    std::uint64_t matched = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        const auto stage = static_cast<std::int64_t>(k);
        // Levels 0..depth-1 are live; a column enters at most one level per stage, so depth
        // never exceeds n.
        std::uint64_t depth = 1;
        levels[0].col = k;
        bool found = false;
        while (depth > 0) {
            const std::uint64_t top = depth - 1;
            const std::uint64_t j = levels[top].col;
            const std::uint64_t end = ptr[j + 1];
            if (stage_mark[j] != stage) {
                stage_mark[j] = stage;
                std::uint64_t p = cheap[j];
                std::int64_t free_row = -1;
                while (p < end) {
                    const std::uint64_t i = rows[p++];
                    if (match_col[i] == -1) {
                        free_row = static_cast<std::int64_t>(i);
                        break;
                    }
                }
                cheap[j] = p;
                if (free_row >= 0) {
                    levels[top].row = static_cast<std::uint64_t>(free_row);
                    found = true;
                    break;
                }
                levels[top].resume = ptr[j];
            }
            // Follow the rows of j to their matched columns not yet visited in this stage.
            std::uint64_t p = levels[top].resume;
            bool pushed = false;
            while (p < end) {
                const std::uint64_t i = rows[p++];
                const auto j2 = static_cast<std::uint64_t>(match_col[i]);
                if (stage_mark[j2] != stage) {
                    levels[top].resume = p;
                    levels[top].row = i;
                    levels[depth].col = j2;
                    ++depth;
                    pushed = true;
                    break;
                }
            }
            if (!pushed) {
                --depth; // j is exhausted: back to the level below, which resumes its scan
            }
        }
        if (found) {
            // Swap the matches along the path, from the top level down to column k.
            for (std::uint64_t level = depth; level-- > 0;) {
                match_col[levels[level].row] = static_cast<std::int64_t>(levels[level].col);
            }
            ++matched;
        }
    }
    return matched;
}

} // namespace fluxweave::klu_native::btf
