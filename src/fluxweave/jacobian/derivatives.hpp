// The eight polar Jacobian values, one function per entry kind, with their order of evaluation
// fixed: the scalar pattern's fill and the block iteration's blocks both compute every value
// here, so the two backends see the same numbers bit for bit.
//
// Inputs: G + jB = Y_ij; V_i, V_j the magnitudes; P_i, Q_i the network injections of bus i at
// the present voltages; s = sin t, c = cos t for t = theta_i - theta_j (one joint evaluation).
// The derivation is at the top of pattern.cpp.
#pragma once

namespace fluxweave::jacobian::derivative {

inline double p_theta_diag(double q_i, double vi, double b) {
    return -q_i - (vi * vi) * b;
}
inline double p_vm_diag(double p_i, double vi, double g) {
    return g * vi + p_i / vi;
}
inline double q_theta_diag(double p_i, double vi, double g) {
    return p_i - (vi * vi) * g;
}
inline double q_vm_diag(double q_i, double vi, double b) {
    return q_i / vi - b * vi;
}
inline double p_theta_off(double g, double b, double s, double c, double vi, double vj) {
    return (g * s - b * c) * (vi * vj);
}
inline double p_vm_off(double g, double b, double s, double c, double vi) {
    return vi * (b * s + g * c);
}
inline double q_theta_off(double g, double b, double s, double c, double vi, double vj) {
    return (b * s + g * c) * ((-vi) * vj);
}
inline double q_vm_off(double g, double b, double s, double c, double vi) {
    return (g * s - b * c) * vi;
}

} // namespace fluxweave::jacobian::derivative
