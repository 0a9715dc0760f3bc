#include "fluxweave/klu_native/amd/core.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "fluxweave/fault.hpp"
#include "fluxweave/klu_native/amd/postorder.hpp"

// Storage. All lists live back to back in one pool of node numbers; node i's list is
// pool[start[i]] .. pool[start[i] + len[i] - 1], and a released list has len 0. A variable's
// rebuilt list is never longer than its old one (the pivot replaces at least one entry that
// leaves: the pivot itself as a variable, or an element the pivot absorbs), so it is rewritten
// in place. A new element's list goes to the pool's free end; when that is full the live lists
// are copied into a fresh pool with at least as much room again, so copying stays linear
// overall and memory stays bounded by the live lists.
//
// Values per node (signed, in the range of 64 bits; stored in the narrowest type that holds
// them, see Elimination):
//   size    input nodes the node stands for; negated while it belongs to the new pattern; 0 for
//           a node merged into another one and for a dense node.
//   elen    element count at the front of a variable's list; -1 for merged and dense nodes.
//   degree  a variable's approximate external degree; an element's external degree when
//           formed (which, while the element lives, equals the total size of its principal
//           variables, so scan 1 gets |Le \ Lp| exactly).
//   parent  the node it was absorbed into, or -1.
//   flag    0 for absorbed elements and nodes eliminated at once; during a step an element's
//           flag is the counter plus its external degree outside the new pattern; variables'
//           flags mark list entries in supervariable detection.
//   front   an element's pivot size plus its degree when formed (read by the postorder).
//   head    degree list heads, 0..n-1 (-1 empty); during supervariable detection a head whose
//           degree list is empty may hold a hash bucket in flipped form, flip(x) = -x-2.
//   next, back  degree list links of variables; a variable in a hash bucket keeps the bucket
//           link in next and its hash in back, and a bucket anchored at a non-empty degree
//           list lives in the back link of that list's head.

namespace fluxweave::klu_native::amd {

namespace {

// Flags and the flag counter are always 64-bit: the counter grows by the largest element degree
// every step and would pass the 32-bit range on large patterns.
using Flag = std::int64_t;

// Index is the storage type of node numbers, pool offsets and the per-node values other than
// flags: 32-bit when the pattern is small enough for every value to fit, else 64-bit. The
// values themselves, and so the order, are the same either way.
template <typename Index> class Elimination {
public:
    static constexpr Index none = -1;
    static constexpr Index flip(Index x) { return -x - 2; }

    Elimination(std::uint64_t n, SymmetricLists&& lists, const detail::Tuning& tuning)
        : n_(static_cast<Index>(n)), flag_limit_(tuning.flag_limit),
          tight_pool_(tuning.tight_pool) {
        const auto nn = static_cast<std::size_t>(n);
        check(lists.starts.size() == nn + 1 && lists.starts[nn] == lists.nodes.size(),
              "index out of range: symmetric lists do not match the node count");
        const std::size_t total = lists.nodes.size();
        // Elbow room for the first elements; more is made when needed.
        pool_.resize(tight_pool_ ? total : total + total / 5 + nn);
        for (std::size_t p = 0; p < total; ++p) {
            check_index(lists.nodes[p], nn, "index out of range: list entry not below n");
            pool_[p] = static_cast<Index>(lists.nodes[p]);
        }
        free_ = static_cast<Index>(total);
        node_.resize(nn);
        for (std::size_t i = 0; i < nn; ++i) {
            Node& v = node_[i];
            v.start = static_cast<Index>(lists.starts[i]);
            v.len = static_cast<Index>(lists.starts[i + 1] - lists.starts[i]);
            v.degree = v.len;
        }
        lists = SymmetricLists{};
        flag_.assign(nn, 1);
        size_.assign(nn, 1);
        head_.assign(nn, none);
        pattern_.reserve(nn);
    }

    std::vector<std::uint64_t> run() {
        set_up();
        while (eliminated_ < n_) {
            step();
        }
        compress_paths();
        return output_order();
    }

private:
    static std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

    static std::vector<std::int64_t> widen(const std::vector<Index>& v) {
        return std::vector<std::int64_t>(v.begin(), v.end());
    }

    std::vector<std::int64_t> parents() const {
        std::vector<std::int64_t> s(node_.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = node_[i].parent;
        }
        return s;
    }

    std::vector<std::int64_t> fronts() const {
        std::vector<std::int64_t> s(node_.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = node_[i].front;
        }
        return s;
    }

    void reset_flags_if_needed() {
        if (counter_ < 2 || counter_ >= flag_limit_) {
            for (Flag& f : flag_) {
                if (f != 0) {
                    f = 1;
                }
            }
            counter_ = 2;
        }
    }

    void insert_degree_list(Index v, Index d) {
        const Index h = head_[at(d)];
        node_[at(v)].next = h;
        node_[at(v)].back = none;
        if (h != none) {
            node_[at(h)].back = v;
        }
        head_[at(d)] = v;
    }

    void remove_degree_list(Index v) {
        const Index nx = node_[at(v)].next;
        const Index bk = node_[at(v)].back;
        if (bk != none) {
            node_[at(bk)].next = nx;
        } else {
            head_[at(node_[at(v)].degree)] = nx;
        }
        if (nx != none) {
            node_[at(nx)].back = bk;
        }
    }

    void set_up() {
        // 10 sqrt(n), at least 16, at most n: for n up to 100 no node can be dense.
        double threshold = 10.0 * std::sqrt(static_cast<double>(n_));
        threshold = std::max(threshold, 16.0);
        threshold = std::min(threshold, static_cast<double>(n_));
        const auto dense = static_cast<Index>(threshold);
        for (Index i = 0; i < n_; ++i) {
            const Index d = node_[at(i)].degree;
            if (d == 0) {
                // No neighbours: a root element of its own.
                flag_[at(i)] = 0;
                node_[at(i)].front = 1;
                ++eliminated_;
            } else if (d > dense) {
                size_[at(i)] = 0;
                node_[at(i)].elen = -1;
                node_[at(i)].len = 0;
                ++eliminated_;
            } else {
                insert_degree_list(i, d);
            }
        }
    }

    void join_pattern(Index v) {
        pattern_.push_back(v);
        const Index s = size_[at(v)];
        size_[at(v)] = -s;
        remove_degree_list(v);
        degme_ += s;
    }

    void step() {
        // Pivot: the first node of the first non-empty degree list from the least degree up.
        Index d = mindeg_;
        while (d < n_ && head_[at(d)] == none) {
            ++d;
        }
        check(d < n_, "index out of range: no variable left in the degree lists");
        const Index me = head_[at(d)];
        head_[at(d)] = node_[at(me)].next;
        if (node_[at(me)].next != none) {
            node_[at(node_[at(me)].next)].back = none;
        }
        mindeg_ = d;
        Index npiv = size_[at(me)];
        eliminated_ += npiv;
        size_[at(me)] = -npiv;

        // The new element's pattern: the variables of the pivot's elements, element by
        // element, then the pivot's own variables. The visited elements are absorbed.
        pattern_.clear();
        degme_ = 0;
        {
            const Index p0 = node_[at(me)].start;
            const Index elen_me = node_[at(me)].elen;
            const Index len_me = node_[at(me)].len;
            for (Index k = 0; k < elen_me; ++k) {
                const Index e = pool_[at(p0 + k)];
                const Index q0 = node_[at(e)].start;
                const Index q1 = q0 + node_[at(e)].len;
                for (Index q = q0; q < q1; ++q) {
                    const Index v = pool_[at(q)];
                    if (size_[at(v)] > 0) {
                        join_pattern(v);
                    }
                }
                node_[at(e)].parent = me;
                flag_[at(e)] = 0;
                node_[at(e)].len = 0;
            }
            for (Index k = elen_me; k < len_me; ++k) {
                const Index v = pool_[at(p0 + k)];
                if (size_[at(v)] > 0) {
                    join_pattern(v);
                }
            }
            node_[at(me)].len = 0;
        }

        // The element's degree and front size when formed; mass elimination below moves
        // size from the degree to the pivot and leaves the front size as it is.
        node_[at(me)].degree = degme_;
        node_[at(me)].parent = none;
        node_[at(me)].front = npiv + degme_;
        reset_flags_if_needed();

        // Scan 1: flag(e) - counter becomes |Le \ Lp| for every element e next to the pattern.
        for (const Index v : pattern_) {
            const Index ev = node_[at(v)].elen;
            if (ev <= 0) {
                continue;
            }
            const Index s = -size_[at(v)];
            const Index p0 = node_[at(v)].start;
            for (Index k = 0; k < ev; ++k) {
                const Index e = pool_[at(p0 + k)];
                const Flag w = flag_[at(e)];
                if (w >= counter_) {
                    flag_[at(e)] = w - s;
                } else if (w != 0) {
                    flag_[at(e)] = Flag{node_[at(e)].degree} + counter_ - s;
                }
            }
        }

        // Scan 2: degree bounds, aggressive absorption, mass elimination, hashing.
        for (const Index v : pattern_) {
            const Index p0 = node_[at(v)].start;
            const Index old_len = node_[at(v)].len;
            const Index old_elen = node_[at(v)].elen;
            kept_elements_.clear();
            kept_variables_.clear();
            // Sum of external degrees of overlapping elements: may pass the 32-bit range where
            // the bound it tightens cannot, so it is summed in 64 bits.
            std::int64_t deg = 0;
            std::uint64_t hash = 0;
            for (Index k = 0; k < old_elen; ++k) {
                const Index e = pool_[at(p0 + k)];
                if (flag_[at(e)] == 0) {
                    continue;
                }
                const Flag x = flag_[at(e)] - counter_;
                if (x > 0) {
                    kept_elements_.push_back(e);
                    deg += x;
                    hash += static_cast<std::uint64_t>(e);
                } else {
                    // Le lies inside Lp: e adds nothing beyond the new element.
                    node_[at(e)].parent = me;
                    flag_[at(e)] = 0;
                    node_[at(e)].len = 0;
                }
            }
            node_[at(v)].elen = static_cast<Index>(kept_elements_.size()) + 1;
            for (Index k = old_elen; k < old_len; ++k) {
                const Index u = pool_[at(p0 + k)];
                if (size_[at(u)] > 0) {
                    kept_variables_.push_back(u);
                    deg += size_[at(u)];
                    hash += static_cast<std::uint64_t>(u);
                }
            }
            if (node_[at(v)].elen == 1 && kept_variables_.empty()) {
                // Adjacent to the new element alone: eliminated with the pivot.
                const Index s = -size_[at(v)];
                node_[at(v)].parent = me;
                npiv += s;
                eliminated_ += s;
                degme_ -= s;
                size_[at(v)] = 0;
                node_[at(v)].elen = -1;
                node_[at(v)].len = 0;
                continue;
            }
            node_[at(v)].degree =
                static_cast<Index>(std::min<std::int64_t>(node_[at(v)].degree, deg));
            rewrite_variable_list(v, me, old_len);

            const auto bucket = static_cast<Index>(hash % static_cast<std::uint64_t>(n_));
            const Index h = head_[at(bucket)];
            if (h <= none) {
                node_[at(v)].next = flip(h);
                head_[at(bucket)] = flip(v);
            } else {
                node_[at(v)].next = node_[at(h)].back;
                node_[at(h)].back = v;
            }
            node_[at(v)].back = bucket;
        }

        // The counter moves past every flag set in this step (each at most the counter plus an
        // element degree), so next step's scan 1 sees them all as old.
        node_[at(me)].degree = degme_;
        max_element_degree_ = std::max(max_element_degree_, degme_);
        counter_ += max_element_degree_;
        reset_flags_if_needed();

        // Supervariables: only variables of one bucket are compared.
        for (const Index v : pattern_) {
            if (size_[at(v)] >= 0) {
                continue;
            }
            const Index bucket = node_[at(v)].back;
            const Index h = head_[at(bucket)];
            Index first = none;
            if (h == none) {
                continue;
            }
            if (h < none) {
                first = flip(h);
                head_[at(bucket)] = none;
            } else {
                first = node_[at(h)].back;
                node_[at(h)].back = none;
                if (first == none) {
                    continue;
                }
            }
            merge_bucket(first);
        }

        // Restore sizes, bound degrees, back into the degree lists; the survivors form the new
        // element's list.
        const Index nleft = n_ - eliminated_;
        element_list_.clear();
        for (const Index v : pattern_) {
            if (size_[at(v)] >= 0) {
                continue;
            }
            const Index s = -size_[at(v)];
            size_[at(v)] = s;
            const Index dv = std::min(node_[at(v)].degree + degme_ - s, nleft - s);
            node_[at(v)].degree = dv;
            insert_degree_list(v, dv);
            mindeg_ = std::min(mindeg_, dv);
            element_list_.push_back(v);
        }

        // The pivot becomes an element; without a pattern it is a root that no list names.
        size_[at(me)] = npiv;
        if (element_list_.empty()) {
            flag_[at(me)] = 0;
            node_[at(me)].parent = none;
        } else {
            store_element_list(me);
        }
    }

    // v's new list: the pivot, kept elements 2..last, kept element 1, kept variables 2..last,
    // kept variable 1.
    void rewrite_variable_list(Index v, Index me, Index old_len) {
        const Index new_len =
            1 + static_cast<Index>(kept_elements_.size() + kept_variables_.size());
        check(new_len <= old_len, "index out of range: rebuilt variable list outgrows its space");
        Index w = node_[at(v)].start;
        pool_[at(w++)] = me;
        for (const auto* group : {&kept_elements_, &kept_variables_}) {
            if (group->empty()) {
                continue;
            }
            for (std::size_t k = 1; k < group->size(); ++k) {
                pool_[at(w++)] = (*group)[k];
            }
            pool_[at(w++)] = group->front();
        }
        node_[at(v)].len = new_len;
    }

    void merge_bucket(Index first) {
        Index a = first;
        while (a != none && node_[at(a)].next != none) {
            const Index la = node_[at(a)].len;
            const Index ea = node_[at(a)].elen;
            const Index pa = node_[at(a)].start;
            for (Index k = 1; k < la; ++k) {
                flag_[at(pool_[at(pa + k)])] = counter_;
            }
            Index prev = a;
            Index b = node_[at(a)].next;
            while (b != none) {
                const Index nb = node_[at(b)].next;
                bool same = node_[at(b)].len == la && node_[at(b)].elen == ea;
                const Index pb = node_[at(b)].start;
                for (Index k = 1; same && k < la; ++k) {
                    same = flag_[at(pool_[at(pb + k)])] == counter_;
                }
                if (same) {
                    node_[at(b)].parent = a;
                    size_[at(a)] += size_[at(b)];
                    size_[at(b)] = 0;
                    node_[at(b)].elen = -1;
                    node_[at(b)].len = 0;
                    node_[at(prev)].next = nb;
                } else {
                    prev = b;
                }
                b = nb;
            }
            ++counter_;
            a = node_[at(a)].next;
        }
    }

    void store_element_list(Index me) {
        const auto need = static_cast<Index>(element_list_.size());
        if (free_ + need > static_cast<Index>(pool_.size())) {
            compact(need);
        }
        node_[at(me)].start = free_;
        std::copy(element_list_.begin(), element_list_.end(),
                  pool_.begin() + static_cast<std::ptrdiff_t>(free_));
        node_[at(me)].len = need;
        free_ += need;
    }

    // Copies the live lists into a fresh pool with room for need more entries and at least as
    // much again, so that the next copy is as far away as this one was.
    void compact(Index need) {
        Index live = 0;
        for (const Node& v : node_) {
            live += v.len;
        }
        const auto capacity = tight_pool_ ? static_cast<std::size_t>(live + need)
                                          : std::max(static_cast<std::size_t>(pool_.size()),
                                                     2 * static_cast<std::size_t>(live + need));
        check(capacity <= static_cast<std::size_t>(std::numeric_limits<Index>::max()),
              "index out of range: ordering work space beyond its index type");
        std::vector<Index> fresh(capacity);
        Index w = 0;
        for (Index i = 0; i < n_; ++i) {
            const Index l = node_[at(i)].len;
            if (l == 0) {
                continue;
            }
            const auto src = pool_.begin() + static_cast<std::ptrdiff_t>(node_[at(i)].start);
            std::copy(src, src + static_cast<std::ptrdiff_t>(l),
                      fresh.begin() + static_cast<std::ptrdiff_t>(w));
            node_[at(i)].start = w;
            w += l;
        }
        pool_ = std::move(fresh);
        free_ = w;
    }

    // Every merged or mass-eliminated node points straight at the element it belongs to.
    void compress_paths() {
        for (Index i = 0; i < n_; ++i) {
            if (size_[at(i)] != 0 || node_[at(i)].parent == none) {
                continue;
            }
            Index e = node_[at(i)].parent;
            while (e != none && size_[at(e)] == 0) {
                e = node_[at(e)].parent;
            }
            check(e != none, "index out of range: merged node without an element");
            Index j = i;
            while (j != e) {
                const Index up = node_[at(j)].parent;
                node_[at(j)].parent = e;
                j = up;
            }
        }
    }

    // Elements in postorder take consecutive ranges as long as their sizes; the nodes merged
    // into an element fill its range in ascending order and the element takes the last slot.
    // Dense nodes follow all ranges in ascending order.
    std::vector<std::uint64_t> output_order() {
        const std::vector<std::int64_t> position =
            postorder(static_cast<std::uint64_t>(n_), parents(), widen(size_), fronts());
        const auto nn = at(n_);
        std::vector<Index> by_position(nn, none);
        Index elements = 0;
        for (Index i = 0; i < n_; ++i) {
            if (size_[at(i)] > 0) {
                const Index p = position[at(i)];
                check(p >= 0 && p < n_ && by_position[at(p)] == none,
                      "index out of range: element missing from the postorder");
                by_position[at(p)] = i;
                ++elements;
            }
        }
        // The next free slot of each element's range.
        std::vector<Index> first_free(nn, 0);
        Index range_start = 0;
        for (Index p = 0; p < elements; ++p) {
            const Index e = by_position[at(p)];
            check(e != none, "index out of range: postorder positions are not contiguous");
            first_free[at(e)] = range_start;
            range_start += size_[at(e)];
        }
        check(range_start <= n_, "index out of range: element sizes exceed the node count");
        std::vector<std::uint64_t> order(nn, 0);
        std::vector<bool> taken(nn, false);
        const auto place = [&](Index slot, Index node) {
            check(slot >= 0 && slot < n_ && !taken[at(slot)],
                  "index out of range: ordering slot taken twice");
            taken[at(slot)] = true;
            order[at(slot)] = static_cast<std::uint64_t>(node);
        };
        Index dense_slot = range_start;
        for (Index i = 0; i < n_; ++i) {
            if (size_[at(i)] != 0) {
                continue;
            }
            const Index e = node_[at(i)].parent;
            if (e == none) {
                place(dense_slot++, i);
            } else {
                place(first_free[at(e)]++, i);
            }
        }
        for (Index p = 0; p < elements; ++p) {
            const Index e = by_position[at(p)];
            place(first_free[at(e)], e);
        }
        return order;
    }

    Index n_;
    Flag flag_limit_;
    bool tight_pool_;
    std::vector<Index> pool_;
    Index free_ = 0;
    // The values read together for one node share a record (one cache line fetch where
    // separate arrays would need several). Sizes and flags have arrays of their own: they are
    // what the scans read of most list entries, so a dense array serves them best, and flags
    // are 64-bit.
    struct Node {
        Index start = 0;
        Index len = 0;
        Index elen = 0;
        Index degree = 0;
        Index next = none;
        Index back = none;
        Index parent = none;
        Index front = 0;
    };
    std::vector<Node> node_;
    std::vector<Flag> flag_;
    std::vector<Index> size_;
    std::vector<Index> head_;
    std::vector<Index> pattern_, element_list_, kept_elements_, kept_variables_;
    Flag counter_ = 2;
    Index max_element_degree_ = 0;
    Index mindeg_ = 0;
    Index eliminated_ = 0;
    Index degme_ = 0;
};

} // namespace

namespace detail {

std::vector<std::uint64_t> amd_2_tuned(std::uint64_t n, SymmetricLists lists,
                                       const Tuning& tuning) {
    if (n == 0) {
        return {};
    }
    // The live lists never outgrow the input lists (a new element's pattern comes from the
    // pivot's list and the lists it absorbs, all released), so the pool stays below twice the
    // input plus elbow room, well inside 32 bits under this bound.
    const std::uint64_t total = lists.nodes.size();
    if (!tuning.wide_storage && n < (1u << 28) && total < (1u << 28)) {
        return Elimination<std::int32_t>(n, std::move(lists), tuning).run();
    }
    return Elimination<std::int64_t>(n, std::move(lists), tuning).run();
}

std::int64_t default_flag_limit(std::uint64_t n) {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    return top - static_cast<std::int64_t>(std::min<std::uint64_t>(n, top / 4));
}

} // namespace detail

std::vector<std::uint64_t> amd_2(std::uint64_t n, SymmetricLists lists) {
    return detail::amd_2_tuned(n, std::move(lists), {.flag_limit = detail::default_flag_limit(n)});
}

} // namespace fluxweave::klu_native::amd
