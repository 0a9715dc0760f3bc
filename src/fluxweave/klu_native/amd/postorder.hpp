// Postorder of the assembly tree that the minimum degree elimination leaves behind.
//
// The tree's nodes are the elements (size > 0); an element's parent is the element that
// absorbed it, or -1 for a root. Children are taken in ascending node order, except that the
// child with the largest front size (the later one among equals) is moved to the end, so that
// its front is assembled last and the stack of pending fronts stays small (Liu's ordering of
// the multifrontal method). Roots are taken in ascending order and every tree is walked
// depth-first with an explicit stack, so a path of any length needs no recursion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fluxweave::klu_native::amd {

// parent, size and front_size hold n entries each (shorter lists are an internal fault).
// Every element's parent is -1 or another element below n (otherwise an internal fault).
// Gives, for every node, its position among the elements in postorder (counted from 0 and
// continued from one tree to the next), or -1 for a node that is not an element.
std::vector<std::int64_t> postorder(std::uint64_t n, std::span<const std::int64_t> parent,
                                    std::span<const std::int64_t> size,
                                    std::span<const std::int64_t> front_size);

} // namespace fluxweave::klu_native::amd
