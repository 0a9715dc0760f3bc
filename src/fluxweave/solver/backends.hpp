// The one table of linear-solver backends: load-time name, code, and whether this build can
// solve with it. The loader maps names through it and the persistent solver admits only the
// codes it marks available, so a new backend touches this table and its own branch of the run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace fluxweave::solver {

enum class Backend : std::uint8_t { Scalar = 0, Block = 1, KluNative = 2 };

struct BackendEntry {
    std::string_view name;
    Backend code;
    bool available;
};

inline constexpr std::array<BackendEntry, 3> backend_table{{
    {"scalar", Backend::Scalar, true},
    {"block", Backend::Block, true},
    {"klu_native", Backend::KluNative, true},
}};

constexpr bool is_available(Backend backend) {
    for (const BackendEntry& entry : backend_table) {
        if (entry.code == backend) {
            return entry.available;
        }
    }
    return false;
}

// The backend code for a name, or the ValueError text that refuses it: a name of an optional
// feature this build lacks, a known backend that is not available, or an unknown name.
std::variant<Backend, std::string> parse_backend(std::string_view name);

} // namespace fluxweave::solver
