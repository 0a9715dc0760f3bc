// Reader of PGM-format JSON network files: one pass over the text straight into the records.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "fluxweave/pgm/records.hpp"

namespace fluxweave::pgm {

// Why a text is not a valid network file: "{reason} at line {L} column {C}".
struct ParseFault {
    std::string message;
};

// Pure function of the text; the first fault ends the reading and nothing partial is returned.
std::variant<PgmInput, ParseFault> parse_pgm_json(std::string_view text);

} // namespace fluxweave::pgm
