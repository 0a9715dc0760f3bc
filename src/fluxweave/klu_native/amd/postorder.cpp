#include "fluxweave/klu_native/amd/postorder.hpp"

#include <cstddef>
#include <limits>

#include "fluxweave/fault.hpp"

namespace fluxweave::klu_native::amd {

std::vector<std::int64_t> postorder(std::uint64_t n, std::span<const std::int64_t> parent,
                                    std::span<const std::int64_t> size,
                                    std::span<const std::int64_t> front_size) {
    check(parent.size() >= n && size.size() >= n && front_size.size() >= n,
          "index out of range: postorder lists shorter than the node count");
    const auto nn = static_cast<std::size_t>(n);
    constexpr std::int64_t none = -1;

    // Child lists as first-child / next-sibling links, built from the last node down so that
    // every list is in ascending node order.
    std::vector<std::int64_t> first_child(nn, none);
    std::vector<std::int64_t> sibling(nn, none);
    for (std::size_t j = nn; j-- > 0;) {
        if (size[j] > 0 && parent[j] != none) {
            const std::int64_t p = parent[j];
            check(p >= 0 && static_cast<std::uint64_t>(p) < n &&
                      size[static_cast<std::size_t>(p)] > 0,
                  "index out of range: element parent is not an element");
            const auto pp = static_cast<std::size_t>(p);
            sibling[j] = first_child[pp];
            first_child[pp] = static_cast<std::int64_t>(j);
        }
    }

    // Largest front last; among equal fronts the later child counts as the largest, so equal
    // children keep their ascending order.
    for (std::size_t i = 0; i < nn; ++i) {
        if (size[i] <= 0 || first_child[i] == none) {
            continue;
        }
        std::int64_t largest_front = std::numeric_limits<std::int64_t>::min();
        std::int64_t largest = none;
        std::int64_t before_largest = none;
        std::int64_t last = none;
        for (std::int64_t f = first_child[i]; f != none; f = sibling[static_cast<std::size_t>(f)]) {
            const std::int64_t front = front_size[static_cast<std::size_t>(f)];
            if (front >= largest_front) {
                largest_front = front;
                largest = f;
                before_largest = last;
            }
            last = f;
        }
        const auto big = static_cast<std::size_t>(largest);
        if (sibling[big] != none) {
            if (before_largest == none) {
                first_child[i] = sibling[big];
            } else {
                sibling[static_cast<std::size_t>(before_largest)] = sibling[big];
            }
            sibling[static_cast<std::size_t>(last)] = largest;
            sibling[big] = none;
        }
    }

    // Depth-first walk of every tree; first_child doubles as each node's cursor into its
    // child list, so a node is numbered once its list is used up.
    std::vector<std::int64_t> position(nn, none);
    std::vector<std::int64_t> stack;
    std::int64_t next_position = 0;
    for (std::size_t root = 0; root < nn; ++root) {
        if (size[root] <= 0 || parent[root] != none) {
            continue;
        }
        stack.push_back(static_cast<std::int64_t>(root));
        while (!stack.empty()) {
            const auto node = static_cast<std::size_t>(stack.back());
            const std::int64_t child = first_child[node];
            if (child != none) {
                first_child[node] = sibling[static_cast<std::size_t>(child)];
                stack.push_back(child);
            } else {
                stack.pop_back();
                position[node] = next_position++;
            }
        }
    }
    return position;
}

} // namespace fluxweave::klu_native::amd
