// The kept-structure linear initial guess. Derivation and system as in analysis.cpp: for every
// unknown, a PQ bus i of a component that holds a Slack bus (place k),
//   sum_j Y_ij V_j - conj(S_i) V_i = 0,
// the Slack and PV voltages moved to the right-hand side. What the one-shot path does and what
// is kept here:
//   one-shot (every call)                      kept (once)          per call
//   the Y-bus's island labels                  islands_ (a copy)    which hold a Slack bus
//   numbering of the unknowns                  pq_                  -
//   triplets, compressed matrix                the matrix, slots    the m diagonal slots
//   COLAMD analysis, elimination tree          the library's LU     -
//   b_k = -sum Y_ij V_j over Slack/PV j        (j, Y_ij) per row    the sums, same order
//   numeric LU, solve, finiteness test         -                    the same calls
// The one-shot path's triplets name every position once (a Y-bus row holds each column once,
// and the load admittance is added only to a row without a stored diagonal), so its compressed
// matrix holds the triplet values unsummed; the kept matrix holds the same values in the same
// slots, and the library's factorisation depends only on the analysis and the matrix given to
// it, never on an earlier factorisation.
#include "fluxweave/network/initial_guess_system.hpp"

#include <cmath>
#include <new>
#include <utility>

#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include "fluxweave/fault.hpp"
#include "fluxweave/network/polar_voltage.hpp"
#include "fluxweave/sparse/colamd_ordering.hpp"
#include "fluxweave/sparse/index_limits.hpp"

namespace fluxweave::network {

namespace {

constexpr std::uint64_t none = GuessUnknowns::none;

constexpr const char* other_bus_types = "cached initial-guess system was built for other bus types";

} // namespace

struct InitialGuessSystem::Library {
    using Csc = Eigen::SparseMatrix<Complex, Eigen::ColMajor, int>;

    // The library's LU, able to say whether its last factorize completed: on a kept solver
    // neither info() nor the error text describes the last call alone (a failure's text stays),
    // while the completion flag is set on every path out of factorize.
    class Lu : public Eigen::SparseLU<Csc, sparse::ColamdOrdering<int>> {
    public:
        bool factorized() const { return this->m_factorizationIsOk; }
    };

    Csc a;
    Lu lu;
    Eigen::VectorXcd b;
    Eigen::VectorXcd x;
};

InitialGuessSystem::InitialGuessSystem() = default;
InitialGuessSystem::InitialGuessSystem(InitialGuessSystem&&) noexcept = default;
InitialGuessSystem& InitialGuessSystem::operator=(InitialGuessSystem&&) noexcept = default;
InitialGuessSystem::~InitialGuessSystem() = default;

std::optional<InitialGuessSystem> InitialGuessSystem::create(std::span<const types::Bus> buses,
                                                             const YBusSparse& ybus) {
    const std::size_t n = buses.size();
    check(n == ybus.n && ybus.row_lists.size() == n,
          "index out of range: bus list length differs from the Y-bus order");
    try {
        InitialGuessSystem s;
        s.bus_count_ = n;
        s.islands_ = derived_labels(ybus);
        GuessUnknowns unknowns = guess_unknowns(s.islands_, buses, s.fed_);
        const std::vector<std::uint64_t> place = std::move(unknowns.place);
        s.pq_ = std::move(unknowns.pq);
        const std::size_t m = s.pq_.size();
        if (m == 0) {
            return s;
        }

        // Entries per column of A, the diagonals and the right-hand-side terms, row by row in
        // the stored order of the Y-bus rows.
        std::vector<std::uint64_t> col_count(m, 0);
        s.diagonal_.resize(m);
        s.rhs_start_.assign(m + 1, 0);
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint64_t i = s.pq_[k];
            bool has_diagonal = false;
            for (const YEntry& e : ybus.row_lists[i]) {
                check_index(e.col, n, "index out of range: Y-bus column not below the bus count");
                if (e.col == i) {
                    s.diagonal_[k].y = e.value;
                    s.diagonal_[k].in_ybus = true;
                    has_diagonal = true;
                }
                if (place[e.col] != none) {
                    ++col_count[place[e.col]];
                } else {
                    s.rhs_terms_.push_back({e.col, e.value});
                }
            }
            if (!has_diagonal) {
                ++col_count[k];
            }
            s.rhs_start_[k + 1] = s.rhs_terms_.size();
        }
        std::uint64_t nnz = 0;
        for (const std::uint64_t c : col_count) {
            nnz += c;
        }
        // The one-shot path refuses these before factoring: the matrix when its order or entry
        // count exceeds the library's index, the analysis when COLAMD's workspace would.
        if (m > sparse::max_index || nnz > sparse::max_index || !sparse::colamd_fits(m, nnz)) {
            return std::nullopt;
        }

        // Compressed columns: rows come in ascending order because the rows are walked in order
        // and a row names each column at most once.
        s.library_ = std::make_unique<Library>();
        Library::Csc& a = s.library_->a;
        a.resize(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
        a.resizeNonZeros(static_cast<Eigen::Index>(nnz));
        int* const col_ptr = a.outerIndexPtr();
        int* const rows = a.innerIndexPtr();
        Complex* const values = a.valuePtr();
        col_ptr[0] = 0;
        for (std::size_t c = 0; c < m; ++c) {
            col_ptr[c + 1] = col_ptr[c] + static_cast<int>(col_count[c]);
        }
        std::vector<std::uint64_t> next(col_ptr, col_ptr + m);
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint64_t i = s.pq_[k];
            for (const YEntry& e : ybus.row_lists[i]) {
                const std::uint64_t c = place[e.col];
                if (c == none) {
                    continue;
                }
                const std::uint64_t slot = next[c]++;
                rows[slot] = static_cast<int>(k);
                values[slot] = e.value;
                if (c == k) {
                    s.diagonal_[k].slot = slot;
                }
            }
            if (!s.diagonal_[k].in_ybus) {
                const std::uint64_t slot = next[k]++;
                rows[slot] = static_cast<int>(k);
                values[slot] = Complex(0.0, 0.0);
                s.diagonal_[k].slot = slot;
            }
        }
        s.library_->lu.analyzePattern(a);
        s.library_->b.resize(static_cast<Eigen::Index>(m));
        s.library_->x.resize(static_cast<Eigen::Index>(m));
        return s;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

void InitialGuessSystem::assemble(std::span<const types::Bus> buses) {
    check(buses.size() == bus_count_, "index out of range: bus list length differs from the "
                                      "Y-bus order");
    check(fits(buses), other_bus_types);
    assemble_fitted(buses);
}

void InitialGuessSystem::assemble_fitted(std::span<const types::Bus> buses) {
    if (pq_.empty()) {
        return;
    }
    Complex* const values = library_->a.valuePtr();
    Eigen::VectorXcd& b = library_->b;
    for (std::size_t k = 0; k < pq_.size(); ++k) {
        const types::Bus& bus = buses[pq_[k]];
        const auto [s_re, s_im] = types::effective_injection(bus);
        const Diagonal& d = diagonal_[k];
        values[d.slot] =
            d.in_ybus ? Complex{d.y.real() - s_re, d.y.imag() + s_im} : Complex{-s_re, s_im};
        Complex bk(0.0, 0.0);
        for (std::uint64_t t = rhs_start_[k]; t < rhs_start_[k + 1]; ++t) {
            const RhsTerm& term = rhs_terms_[t];
            const Complex vj = polar_voltage(buses[term.bus]);
            const Complex y = term.y;
            const Complex product{y.real() * vj.real() - y.imag() * vj.imag(),
                                  y.real() * vj.imag() + y.imag() * vj.real()};
            bk = {bk.real() - product.real(), bk.imag() - product.imag()};
        }
        b[static_cast<Eigen::Index>(k)] = bk;
    }
}

bool InitialGuessSystem::factor() {
    if (pq_.empty()) {
        return false;
    }
    try {
        ++factorizations_;
        library_->lu.factorize(library_->a);
        return library_->lu.factorized();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::uint64_t InitialGuessSystem::lower_entries() const {
    return library_ && library_->lu.factorized() ? static_cast<std::uint64_t>(library_->lu.nnzL())
                                                 : 0;
}

bool InitialGuessSystem::solve_into(std::span<types::Bus> buses) {
    check(buses.size() == bus_count_, "index out of range: bus list length differs from the "
                                      "Y-bus order");
    if (pq_.empty()) {
        return false;
    }
    try {
        Eigen::VectorXcd& x = library_->x;
        x = library_->lu.solve(library_->b);
        for (Eigen::Index k = 0; k < x.size(); ++k) {
            if (!std::isfinite(x[k].real()) || !std::isfinite(x[k].imag())) {
                return false;
            }
        }
        for (std::size_t k = 0; k < pq_.size(); ++k) {
            const Complex xk = x[static_cast<Eigen::Index>(k)];
            types::Bus& bus = buses[pq_[k]];
            bus.voltage_mag = std::hypot(xk.real(), xk.imag());
            bus.voltage_ang = std::atan2(xk.imag(), xk.real());
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool InitialGuessSystem::apply(std::span<types::Bus> buses) {
    assemble(buses);
    return !pq_.empty() && factor() && solve_into(buses);
}

bool InitialGuessSystem::apply_fitted(std::span<types::Bus> buses) {
    assemble_fitted(buses);
    return !pq_.empty() && factor() && solve_into(buses);
}

bool InitialGuessSystem::fits(std::span<const types::Bus> buses) {
    if (buses.size() != bus_count_) {
        return false;
    }
    mark_fed_islands(islands_, buses, fed_);
    std::size_t k = 0;
    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (buses[i].bus_type == types::BusType::PQ && fed_[islands_.of_bus[i]] != 0) {
            if (k == pq_.size() || pq_[k] != i) {
                return false;
            }
            ++k;
        }
    }
    return k == pq_.size();
}

void linear_initial_guess_cached(std::span<types::Bus> buses, const YBusSparse& ybus,
                                 std::optional<InitialGuessSystem>& slot) {
    if (!slot) {
        slot = InitialGuessSystem::create(buses, ybus);
        if (!slot) {
            return;
        }
    }
    if (!slot->fits(buses)) {
        if (std::optional<InitialGuessSystem> own = InitialGuessSystem::create(buses, ybus)) {
            (void)own->apply_fitted(buses); // made for this very list
        }
        return;
    }
    (void)slot->apply_fitted(buses);
}

} // namespace fluxweave::network
