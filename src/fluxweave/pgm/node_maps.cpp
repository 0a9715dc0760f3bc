/*
 * Builds the node lookups from the node records: nodes_by_id sorts (id, position) pairs, and the
 * constructor walks them in order, giving each its rank as bus, recording rated voltage per rank
 * and noting repeated ids.
 */
#include "fluxweave/pgm/node_maps.hpp"

#include <algorithm>
#include <utility>

#include "fluxweave/fault.hpp"

namespace fluxweave::pgm {

std::vector<std::pair<std::uint64_t, std::size_t>> nodes_by_id(std::span<const PgmNode> nodes) {
    std::vector<std::pair<std::uint64_t, std::size_t>> order(nodes.size());
    for (std::size_t pos = 0; pos < nodes.size(); ++pos) {
        order[pos] = {nodes[pos].id, pos};
    }
    std::sort(order.begin(), order.end());
    return order;
}

NodeMaps::NodeMaps(std::span<const PgmNode> nodes) : index_(nodes.size()) {
    const auto order = nodes_by_id(nodes);
    u_rated_by_rank_.resize(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto [id, pos] = order[k];
        u_rated_by_rank_[k] = nodes[pos].u_rated;
        // For repeated ids, for example id 7 at ranks 3 and 4, the later insert wins, so 7 maps to
        // rank 4.
        index_.insert_or_assign(id, NodeRef{k, nodes[pos].u_rated});
        // Sorting puts equal ids side by side, so the first match found is the smallest repeated
        // id.
        if (k > 0 && order[k - 1].first == id && !repeated_id_) {
            repeated_id_ = id;
        }
    }
}

void NodeMaps::missing_node() {
    throw InternalFault(kMissingNodeFault);
}

} // namespace fluxweave::pgm
