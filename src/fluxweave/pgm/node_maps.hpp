// The node maps shared by the conversion steps: node id -> bus index and rated voltage. Only
// looked up, never iterated, so no result depends on the hash order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fluxweave/pgm/id_table.hpp"
#include "fluxweave/pgm/records.hpp"

namespace fluxweave::pgm {

// The fault of a lookup that cannot miss: the conversion looks every node it needs up with
// find() first and reports a missing one as a ConvertFault, so a miss in at() is a broken
// invariant.
inline constexpr const char* kMissingNodeFault = "no entry found for key";

// The bus of a node together with the node's rated voltage (V).
struct NodeRef {
    std::uint64_t bus = 0;
    double u_rated = 0.0;
};

// (id, file position) of every node, sorted by id and then position: the one sort of the
// conversion. Among repeated ids the later record comes last.
std::vector<std::pair<std::uint64_t, std::size_t>> nodes_by_id(std::span<const PgmNode> nodes);

class NodeMaps {
public:
    // A repeated id maps to its last rank and keeps the rated voltage of its later record,
    // leaving a rank that no id maps to (see repeated_id).
    explicit NodeMaps(std::span<const PgmNode> nodes);

    // For ids known to exist. Throws InternalFault(kMissingNodeFault) when no node has this id.
    NodeRef at(std::uint64_t id) const {
        const NodeRef* ref = index_.find(id);
        if (ref == nullptr) [[unlikely]] {
            missing_node();
        }
        return *ref;
    }

    std::uint64_t bus(std::uint64_t id) const { return at(id).bus; }

    // Nullptr when no node has this id.
    const NodeRef* find(std::uint64_t id) const { return index_.find(id); }

    std::size_t node_count() const { return u_rated_by_rank_.size(); }

    // Rated voltage of the node of rank k (k below node_count()).
    double u_rated_of_rank(std::size_t k) const { return u_rated_by_rank_[k]; }

    // The smallest id that two or more nodes share, or nothing when the ids are unique. Such
    // input cannot have one bus per node id.
    std::optional<std::uint64_t> repeated_id() const { return repeated_id_; }

private:
    [[noreturn]] static void missing_node();

    IdTable<NodeRef> index_;
    std::vector<double> u_rated_by_rank_;
    std::optional<std::uint64_t> repeated_id_;
};

} // namespace fluxweave::pgm
