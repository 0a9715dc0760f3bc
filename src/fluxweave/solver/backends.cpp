/*
 * Turns a load-time backend name into its code by walking backend_table, after first refusing the
 * two optional-feature names with their own ValueError text.
 */
#include "fluxweave/solver/backends.hpp"

namespace fluxweave::solver {

std::variant<Backend, std::string> parse_backend(std::string_view name) {
    // These names are not in backend_table, so they must be caught before the walk, which would
    // otherwise report them as unknown.
    if (name == "klu") {
        return std::string("the 'klu' backend needs an optional feature that this build was made "
                           "without");
    }
    if (name == "pardiso") {
        return std::string("the 'pardiso' backend needs an optional feature (and its library at "
                           "build time) that this build was made without");
    }
    for (const BackendEntry& entry : backend_table) {
        if (entry.name == name) {
            if (!entry.available) {
                return "the '" + std::string(name) + "' backend is not included in this build";
            }
            return entry.code;
        }
    }
    return "unknown backend '" + std::string(name) +
           "', expected 'scalar', 'block', 'klu', 'klu_native', or 'pardiso'";
}

} // namespace fluxweave::solver
