/*
 * Builds and drives one solver system for a fixed triplet pattern. create sorts the triplets into
 * a unique-entry compressed-column structure and packs their values. It then analyses and factors
 * once, keeping the pivot order, and plans the refactor scatter. Each later call refactors new
 * values against that kept order and solves. When every entry comes from exactly one triplet, the
 * plan is remapped so that refactor reads the caller's values with no packing pass.
 */
#include "fluxweave/klu_native/system.hpp"

#include <cmath>
#include <utility>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/factor.hpp"
#include "fluxweave/klu_native/solve.hpp"

namespace fluxweave::klu_native {

CscStructure KluNativeSystem::build_csc_structure(std::uint64_t n,
                                                  std::span<const sparse::RealTriplet> triplets) {
    // Before any list is sized n + 1: that count must not wrap, and the factors index
    // positions in LocalIndex.
    check(n <= max_order, "index out of range: matrix order");
    const std::uint64_t t = triplets.size();
    for (const sparse::RealTriplet& tr : triplets) {
        check(tr.col < n, "index out of range: triplet column not below the order");
        check(tr.row < n, "index out of range: triplet row not below the order");
    }
    // Stable sort by (column, row) as two stable counting passes: by row, then by column.
    std::vector<std::uint64_t> count(n + 1, 0);
    std::vector<std::uint64_t> by_row(t);
    // First counting pass, by row: count[r + 1] tallies row r, and the prefix sums turn count[r]
    // into row r's first slot.
    for (const sparse::RealTriplet& tr : triplets) {
        ++count[tr.row + 1];
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        count[i + 1] += count[i];
    }
    for (std::uint64_t pos = 0; pos < t; ++pos) {
        // Positions are visited in ascending order, so equal rows keep their position order. For
        // triplets (row, col) (1,0) (0,0) (1,0) (0,1), by_row = 1 3 0 2.
        by_row[count[triplets[pos].row]++] = pos;
    }
    count.assign(n + 1, 0);
    for (const sparse::RealTriplet& tr : triplets) {
        ++count[tr.col + 1];
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        count[i + 1] += count[i];
    }
    std::vector<std::uint64_t> sorted(t);
    // The second pass, by column, walks by_row, so rows stay ascending within a column. The
    // example's columns 0 1 0 0 give sorted = 1 0 2 3.
    for (const std::uint64_t pos : by_row) {
        sorted[count[triplets[pos].col]++] = pos;
    }

    CscStructure s;
    s.col_ptr.assign(n + 1, 0);
    s.value_map.reserve(t);
    s.value_map_ptr.push_back(0);
    // Each run of equal (row, column) becomes one entry: its positions go to value_map, and
    // col_ptr[col + 1] counts it until the prefix sum below.
    for (std::uint64_t i = 0; i < t;) {
        const sparse::RealTriplet& first = triplets[sorted[i]];
        std::uint64_t end = i;
        while (end < t && triplets[sorted[end]].row == first.row &&
               triplets[sorted[end]].col == first.col) {
            s.value_map.push_back(sorted[end]);
            ++end;
        }
        s.row_idx.push_back(first.row);
        s.value_map_ptr.push_back(s.value_map.size());
        ++s.col_ptr[first.col + 1];
        i = end;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        s.col_ptr[i + 1] += s.col_ptr[i];
    }
    return s;
}

void KluNativeSystem::pack_values(const CscStructure& structure, std::span<const double> values,
                                  std::vector<double>& packed) {
    const std::uint64_t entries = structure.row_idx.size();
    packed.resize(entries);
    // All positions are checked before the loop that reads values through raw pointers.
    for (const std::uint64_t pos : structure.value_map) {
        check_index(pos, values.size(), "index out of range: fewer values than triplets");
    }
    const std::uint64_t* const ptr = structure.value_map_ptr.data();
    const std::uint64_t* const map = structure.value_map.data();
    for (std::uint64_t e = 0; e < entries; ++e) {
        // A -0.0 start gives -0.0 + v == v for every v, +0.0 included, so a single value comes
        // through bit for bit.
        double sum = -0.0;
        for (std::uint64_t q = ptr[e]; q < ptr[e + 1]; ++q) {
            sum = sum + values[map[q]];
        }
        packed[e] = sum;
    }
}

std::optional<KluNativeSystem>
KluNativeSystem::create(std::uint64_t n, std::span<const sparse::RealTriplet> triplets) {
    KluNativeSystem system;
    system.n_ = n;
    system.triplet_count_ = triplets.size();
    system.structure_ = build_csc_structure(n, triplets);
    const CscStructure& s = system.structure_;

    std::vector<double> values(triplets.size());
    for (std::uint64_t pos = 0; pos < triplets.size(); ++pos) {
        values[pos] = triplets[pos].value;
    }
    pack_values(s, values, system.packed_);

    // The triplets' own values fix the pivot order that every later refactor keeps.
    system.symbolic_ = analyze(n, s.col_ptr, s.row_idx);
    std::optional<Numeric> numeric =
        factor(n, s.col_ptr, s.row_idx, pivot_tolerance, system.packed_, system.symbolic_);
    if (!numeric) {
        return std::nullopt;
    }
    system.numeric_ = std::move(*numeric);
    system.scratch_ = RefactorScratch::create(n);
    system.scratch_.plan(n, s.col_ptr, s.row_idx, system.symbolic_, system.numeric_);

    system.direct_ = true;
    // The system is direct only if every entry holds exactly one triplet. A single duplicate
    // forces packing on every call.
    for (std::uint64_t e = 0; e < s.row_idx.size(); ++e) {
        if (s.value_map_ptr[e + 1] - s.value_map_ptr[e] != 1) {
            system.direct_ = false;
            break;
        }
    }
    if (system.direct_) {
        // Entry e's single triplet position is value_map[e].
        system.scratch_.compose(s.value_map, system.triplet_count_);
    }
    system.y_.reserve(n);
    return system;
}

bool KluNativeSystem::factor_and_solve_values_into(std::span<const double> values,
                                                   std::span<const double> rhs,
                                                   std::vector<double>& x) {
    // Either route reads only positions below triplet_count_, so longer value lists are accepted
    // and their extra values are ignored.
    check(values.size() >= triplet_count_, "index out of range: fewer values than triplets");
    check(rhs.size() == n_, "index out of range: right-hand side length differs from the order");
    bool ok = false;
    if (direct_) {
        ok = refactor_planned(values, symbolic_, numeric_, scratch_);
    } else {
        pack_values(structure_, values, packed_);
        ok = refactor_planned(packed_, symbolic_, numeric_, scratch_);
    }
    // Only an exactly zero pivot fails here. A tiny pivot still passes and can make x overflow,
    // which the finite check below catches.
    if (!ok) {
        return false;
    }
    solve_into(symbolic_, numeric_, rhs, x, y_);
    for (const double v : x) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<double>>
KluNativeSystem::factor_and_solve_values(std::span<const double> values,
                                         std::span<const double> rhs) {
    std::vector<double> x;
    if (!factor_and_solve_values_into(values, rhs, x)) {
        return std::nullopt;
    }
    return x;
}

} // namespace fluxweave::klu_native
