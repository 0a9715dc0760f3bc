// Any byte string gives records or a fault message: never a crash, a hang, a leak or an
// out-of-bounds access. Faults must carry the position suffix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "fluxweave/pgm/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = fluxweave::pgm::parse_pgm_json(text);
    if (const auto* fault = std::get_if<fluxweave::pgm::ParseFault>(&result)) {
        if (fault->message.find(" at line ") == std::string_view::npos) {
            std::abort();
        }
    }
    return 0;
}
