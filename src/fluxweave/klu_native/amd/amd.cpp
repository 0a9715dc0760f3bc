#include "fluxweave/klu_native/amd/amd.hpp"

#include "fluxweave/fault.hpp"

namespace fluxweave::klu_native::amd {

std::optional<std::vector<std::uint64_t>> amd_order(std::uint64_t /*n*/,
                                                    std::span<const std::int64_t> /*col_ptr*/,
                                                    std::span<const std::int64_t> /*row_idx*/) {
    throw InternalFault("amd_order is not built yet");
}

} // namespace fluxweave::klu_native::amd
