// The node maps shared by the conversion steps: node id -> bus index and node id -> rated
// voltage. Only looked up, never iterated, so no result depends on the hash order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fluxweave/pgm/records.hpp"

namespace fluxweave::pgm {

// The fault of every lookup of a node that the conversion needs and the input lacks.
inline constexpr const char* kMissingNodeFault = "no entry found for key";

// The bus of a node together with the node's rated voltage (V).
struct NodeRef {
    std::uint64_t bus = 0;
    double u_rated = 0.0;
};

class NodeMaps {
public:
    // Ranks the ids (one sort); a repeated id maps to its last rank and keeps the rated voltage
    // of its later record, leaving a rank that no id maps to (see check_unique_ids).
    explicit NodeMaps(std::span<const PgmNode> nodes);

    // Throws InternalFault(kMissingNodeFault) when no node has this id.
    NodeRef at(std::uint64_t id) const {
        const auto it = index_.find(id);
        if (it == index_.end()) [[unlikely]] {
            missing_node();
        }
        return {it->second, u_rated_by_rank_[it->second]};
    }

    std::uint64_t bus(std::uint64_t id) const { return at(id).bus; }

    // Nullptr when no node has this id.
    const std::uint64_t* find_bus(std::uint64_t id) const {
        const auto it = index_.find(id);
        return it == index_.end() ? nullptr : &it->second;
    }

    std::size_t node_count() const { return sorted_ids_.size(); }

    // The node ids in ascending order, repeats included; entry k is the id of bus k when the
    // ids are unique.
    std::span<const std::uint64_t> sorted_ids() const { return sorted_ids_; }

    // Rated voltage of the node of rank k (k below node_count()).
    double u_rated_of_rank(std::size_t k) const { return u_rated_by_rank_[k]; }

    // Throws InternalFault when two nodes share an id: one bus per node id is then impossible.
    void check_unique_ids() const;

    std::unordered_map<std::uint64_t, std::uint64_t> take_index() && { return std::move(index_); }

private:
    [[noreturn]] static void missing_node();

    std::unordered_map<std::uint64_t, std::uint64_t> index_;
    std::vector<std::uint64_t> sorted_ids_;
    std::vector<double> u_rated_by_rank_;
};

} // namespace fluxweave::pgm
