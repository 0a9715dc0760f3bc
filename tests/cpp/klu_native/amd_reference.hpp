// A second, deliberately plain transcription of the minimum degree ordering for the tests: one
// std::vector per node list, one LIFO stack per degree and per hash value, no pool, no reuse
// of work arrays, no packing, 64-bit everywhere, a recursive-free but naive postorder. It
// follows the published algorithm step by step with the same orders, tie-breaks and constants
// as the library's elimination, so the two must give identical permutations; any storage
// trick of the library that changes an order shows up as a difference. Small inputs only
// (several steps are quadratic). Free of GoogleTest.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace amd_reference {

using I = std::int64_t;

// lists: the symmetric lists (C + C^T without diagonal), in the order the library builds them.
inline std::vector<std::uint64_t> order(const std::vector<std::vector<I>>& input_lists) {
    // An empty input gives an empty permutation; otherwise every one of the n nodes appears
    // exactly once in the result.
    const I n = static_cast<I>(input_lists.size());
    if (n == 0) {
        return {};
    }
    std::vector<std::vector<I>> list = input_lists;
    // size is the count of nodes a supervariable stands for: negated while it sits in the current
    // pivot's pattern, and 0 once it is absorbed. elen counts the element entries at the front of
    // a node's list, and is -1 once the node is absorbed or dense. A flag of 0 marks a dead
    // element or an isolated node.
    std::vector<I> size(n, 1), elen(n, 0), degree(n), parent(n, -1), flag(n, 1), front(n, 0);
    std::vector<std::vector<I>> degree_stack(n); // back() is the most recently inserted
    std::vector<std::vector<I>> bucket(n);       // back() is the most recently inserted
    std::vector<I> hash_of(n, 0);
    I counter = 2;
    I max_element_degree = 0;
    I mindeg = 0;
    I eliminated = 0;
    // Keeping counter below INT64_MAX - n leaves room for the increments made in one step; reset
    // puts every live flag back to 1 before counter could overflow.
    const I limit = INT64_MAX - n;
    const auto reset = [&] {
        if (counter < 2 || counter >= limit) {
            for (I& f : flag) {
                if (f != 0) {
                    f = 1;
                }
            }
            counter = 2;
        }
    };
    // The linear search is one of the quadratic steps. v must currently be in the stack of its own
    // degree.
    const auto leave_degree = [&](I v) {
        auto& s = degree_stack[degree[v]];
        s.erase(std::find(s.begin(), s.end(), v));
    };

    // For n = 4 the threshold is min(max(20, 16), 4) = 4, and no degree can exceed n - 1, so small
    // inputs never have dense nodes.
    double t = 10.0 * std::sqrt(static_cast<double>(n));
    t = std::min(std::max(t, 16.0), static_cast<double>(n));
    const I dense = static_cast<I>(t);
    // Isolated nodes never enter a stack and become single-node roots. Dense nodes get size 0 and
    // parent -1, so the final loop appends them at the end.
    for (I i = 0; i < n; ++i) {
        degree[i] = static_cast<I>(list[i].size());
        if (degree[i] == 0) {
            flag[i] = 0;
            front[i] = 1;
            ++eliminated;
        } else if (degree[i] > dense) {
            size[i] = 0;
            elen[i] = -1;
            ++eliminated;
        } else {
            degree_stack[degree[i]].push_back(i);
        }
    }

    while (eliminated < n) {
        I d = mindeg;
        // mindeg is only a lower bound, so the search climbs from it to the first non-empty stack.
        while (degree_stack[d].empty()) {
            ++d;
        }
        // Stacks are LIFO, so among equal degrees the most recently pushed node becomes the pivot.
        const I me = degree_stack[d].back();
        degree_stack[d].pop_back();
        mindeg = d;
        I npiv = size[me];
        eliminated += npiv;
        size[me] = -npiv;

        std::vector<I> pattern;
        I degme = 0;
        // Negating size marks a variable as already met, so a variable shared by several elements
        // joins the pattern once and leaves its degree stack once.
        const auto meet = [&](I v) {
            if (size[v] > 0) {
                pattern.push_back(v);
                degme += size[v];
                size[v] = -size[v];
                leave_degree(v);
            }
        };
        // Every element adjacent to the pivot is absorbed into the new element: its parent becomes
        // me and flag 0 marks it dead.
        for (I k = 0; k < elen[me]; ++k) {
            const I e = list[me][k];
            for (const I v : list[e]) {
                meet(v);
            }
            parent[e] = me;
            flag[e] = 0;
            list[e].clear();
        }
        for (I k = elen[me]; k < static_cast<I>(list[me].size()); ++k) {
            meet(list[me][k]);
        }
        list[me].clear();
        degree[me] = degme;
        parent[me] = -1;
        // front holds the pivot count plus its pattern size; the postorder uses it to choose which
        // child goes last.
        front[me] = npiv + degme;
        reset();

        // After this pass, flag[e] - counter is the weight of e's variables outside the pivot
        // pattern. For example, degree[e] = 5 met through variables of sizes 1 and 2 leaves 5 - 1
        // - 2 = 2.
        for (const I v : pattern) {
            for (I k = 0; k < elen[v]; ++k) {
                const I e = list[v][k];
                const I s = -size[v];
                if (flag[e] >= counter) {
                    flag[e] -= s;
                } else if (flag[e] != 0) {
                    flag[e] = degree[e] + counter - s;
                }
            }
        }

        for (const I v : pattern) {
            I deg = 0;
            std::uint64_t hash = 0;
            std::vector<I> kept_e, kept_v;
            for (I k = 0; k < elen[v]; ++k) {
                const I e = list[v][k];
                if (flag[e] == 0) {
                    continue;
                }
                // A difference of zero means all of e's variables lie inside the pivot pattern, so
                // e is absorbed into me.
                if (flag[e] - counter > 0) {
                    kept_e.push_back(e);
                    deg += flag[e] - counter;
                    hash += static_cast<std::uint64_t>(e);
                } else {
                    parent[e] = me;
                    flag[e] = 0;
                    list[e].clear();
                }
            }
            for (I k = elen[v]; k < static_cast<I>(list[v].size()); ++k) {
                const I u = list[v][k];
                // Pattern variables have negative size and are already covered by me, so only
                // outside variables count.
                if (size[u] > 0) {
                    kept_v.push_back(u);
                    deg += size[u];
                    hash += static_cast<std::uint64_t>(u);
                }
            }
            // The +1 counts me, which is placed first in the rebuilt list.
            elen[v] = static_cast<I>(kept_e.size()) + 1;
            // A variable left with nothing but me is eliminated together with the pivot: npiv
            // grows and degme shrinks by its size.
            if (kept_e.empty() && kept_v.empty()) {
                parent[v] = me;
                npiv += -size[v];
                eliminated += -size[v];
                degme -= -size[v];
                size[v] = 0;
                elen[v] = -1;
                list[v].clear();
                continue;
            }
            degree[v] = std::min(degree[v], deg);
            // Within each group the first entry moves to the end, so kept_e = {a, b, c} gives {me,
            // b, c, a}.
            std::vector<I> fresh{me};
            for (const auto* group : {&kept_e, &kept_v}) {
                if (!group->empty()) {
                    fresh.insert(fresh.end(), group->begin() + 1, group->end());
                    fresh.push_back(group->front());
                }
            }
            list[v] = fresh;
            // Equal lists give equal sums, so only variables in the same bucket need comparing.
            hash_of[v] = static_cast<I>(hash % static_cast<std::uint64_t>(n));
            bucket[hash_of[v]].push_back(v);
        }

        degree[me] = degme;
        max_element_degree = std::max(max_element_degree, degme);
        // Every flag set in this step is at most the old counter plus max_element_degree minus a
        // positive size, so raising counter by max_element_degree leaves all of them below the new
        // counter, where they read as unmarked.
        counter += max_element_degree;
        reset();

        for (const I v : pattern) {
            if (size[v] >= 0) {
                continue;
            }
            // The bucket in walking order: most recent first; taking it empties it.
            std::vector<I> walk(bucket[hash_of[v]].rbegin(), bucket[hash_of[v]].rend());
            bucket[hash_of[v]].clear();
            // Each a marks its list after the leading me. Every later b with the same length, the
            // same elen and all entries marked merges into a. Unmerged nodes carry into the next
            // round, and bumping counter voids the marks.
            for (std::size_t ai = 0; ai + 1 < walk.size(); ++ai) {
                const I a = walk[ai];
                for (std::size_t k = 1; k < list[a].size(); ++k) {
                    flag[list[a][k]] = counter;
                }
                std::vector<I> rest(walk.begin(), walk.begin() + static_cast<long>(ai) + 1);
                for (std::size_t bi = ai + 1; bi < walk.size(); ++bi) {
                    const I b = walk[bi];
                    bool same = list[b].size() == list[a].size() && elen[b] == elen[a];
                    for (std::size_t k = 1; same && k < list[b].size(); ++k) {
                        same = flag[list[b][k]] == counter;
                    }
                    if (same) {
                        parent[b] = a;
                        size[a] += size[b];
                        size[b] = 0;
                        elen[b] = -1;
                        list[b].clear();
                    } else {
                        rest.push_back(b);
                    }
                }
                walk = rest;
                ++counter;
            }
        }

        const I nleft = n - eliminated;
        std::vector<I> element;
        for (const I v : pattern) {
            if (size[v] >= 0) {
                continue;
            }
            size[v] = -size[v];
            // For example, degree 3, degme 6, size 2 and nleft 10 give min(7, 8) = 7.
            degree[v] = std::min(degree[v] + degme - size[v], nleft - size[v]);
            degree_stack[degree[v]].push_back(v);
            mindeg = std::min(mindeg, degree[v]);
            element.push_back(v);
        }
        size[me] = npiv;
        list[me] = element;
        // An element with no variables left is a root and is marked dead.
        if (element.empty()) {
            parent[me] = -1;
            flag[me] = 0;
        }
    }

    // Each absorbed node's parent chain is followed to the first node with nonzero size, then
    // every node on the chain is pointed straight at it.
    for (I i = 0; i < n; ++i) {
        if (size[i] == 0 && parent[i] != -1) {
            I e = parent[i];
            while (size[e] == 0) {
                e = parent[e];
            }
            for (I j = i; j != e;) {
                const I up = parent[j];
                parent[j] = e;
                j = up;
            }
        }
    }

    // Postorder: children ascending, the largest front (later among equals) moved last.
    std::vector<std::vector<I>> children(n);
    for (I j = 0; j < n; ++j) {
        if (size[j] > 0 && parent[j] != -1) {
            children[parent[j]].push_back(j);
        }
    }
    for (auto& c : children) {
        if (c.empty()) {
            continue;
        }
        // Using >= picks the later of equal fronts: fronts {3, 5, 5} move the child at index 2 to
        // the end.
        std::size_t big = 0;
        for (std::size_t k = 1; k < c.size(); ++k) {
            if (front[c[k]] >= front[c[big]]) {
                big = k;
            }
        }
        const I child = c[big];
        c.erase(c.begin() + static_cast<long>(big));
        c.push_back(child);
    }
    std::vector<I> post;
    // Roots are live nodes without a parent; the explicit stack replaces recursion.
    for (I r = 0; r < n; ++r) {
        if (size[r] <= 0 || parent[r] != -1) {
            continue;
        }
        // (node, next child index) stack.
        std::vector<std::pair<I, std::size_t>> stack{{r, 0}};
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next < children[node].size()) {
                const I c = children[node][next++];
                stack.emplace_back(c, 0);
            } else {
                post.push_back(node);
                stack.pop_back();
            }
        }
    }

    std::vector<std::uint64_t> result;
    // The nodes absorbed into e come first in ascending index, then e itself.
    for (const I e : post) {
        for (I i = 0; i < n; ++i) {
            if (size[i] == 0 && parent[i] == e) {
                result.push_back(static_cast<std::uint64_t>(i));
            }
        }
        result.push_back(static_cast<std::uint64_t>(e));
    }
    // Absorbed nodes without a parent, which are the dense ones, close the permutation in
    // ascending order.
    for (I i = 0; i < n; ++i) {
        if (size[i] == 0 && parent[i] == -1) {
            result.push_back(static_cast<std::uint64_t>(i));
        }
    }
    return result;
}

} // namespace amd_reference
