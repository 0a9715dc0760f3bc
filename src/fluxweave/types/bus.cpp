#include "fluxweave/types/bus.hpp"

namespace fluxweave::types {

std::pair<double, double> effective_injection(const Bus& bus) {
    const double v = bus.voltage_mag;
    double p = bus.p_spec;
    double q = bus.q_spec;
    for (const ZipTerm& term : bus.zip_terms) {
        double a = term.p;
        double c = term.q;
        switch (term.kind) {
        case ZipKind::ConstantPower:
            break;
        case ZipKind::ConstantCurrent:
            a = term.p * v;
            c = term.q * v;
            break;
        case ZipKind::ConstantImpedance:
            a = (term.p * v) * v;
            c = (term.q * v) * v;
            break;
        }
        p = p + a;
        q = q + c;
    }
    return {p, q};
}

} // namespace fluxweave::types
