#include "fluxweave/pgm/node_maps.hpp"

#include <algorithm>
#include <utility>

#include "fluxweave/fault.hpp"

namespace fluxweave::pgm {

NodeMaps::NodeMaps(std::span<const PgmNode> nodes) {
    const std::size_t n = nodes.size();
    // (id, file position), sorted by id and then position: among repeated ids the later record
    // comes last, so the id's final rank carries the rated voltage of its later record.
    std::vector<std::pair<std::uint64_t, std::size_t>> order(n);
    for (std::size_t pos = 0; pos < n; ++pos) {
        order[pos] = {nodes[pos].id, pos};
    }
    std::sort(order.begin(), order.end());

    sorted_ids_.resize(n);
    u_rated_by_rank_.resize(n);
    index_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto [id, pos] = order[k];
        sorted_ids_[k] = id;
        u_rated_by_rank_[k] = nodes[pos].u_rated;
        index_.insert_or_assign(id, static_cast<std::uint64_t>(k));
    }
}

void NodeMaps::check_unique_ids() const {
    if (std::adjacent_find(sorted_ids_.begin(), sorted_ids_.end()) != sorted_ids_.end()) {
        throw InternalFault("node ids are not unique: two nodes cannot share one bus");
    }
}

void NodeMaps::missing_node() {
    throw InternalFault(kMissingNodeFault);
}

} // namespace fluxweave::pgm
