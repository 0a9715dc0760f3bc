// Shared by the conversion tests: the model's names, the special values, small input builders
// and comparisons down to the bit.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fluxweave/network/shunt.hpp"
#include "fluxweave/pgm/convert_fault.hpp"
#include "fluxweave/pgm/records.hpp"
#include "fluxweave/types/branch.hpp"
#include "fluxweave/types/bus.hpp"

namespace fluxweave::pgm::records_test {

using fluxweave::network::ShuntAdm;
using fluxweave::types::Bus;
using fluxweave::types::BusType;
using fluxweave::types::Line;
using fluxweave::types::Transformer;
using fluxweave::types::ZipKind;
using fluxweave::types::ZipTerm;
using C = std::complex<double>;

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kPi = std::numbers::pi;

inline PgmInput with_nodes(std::vector<PgmNode> nodes) {
    PgmInput input;
    input.data.node = std::move(nodes);
    return input;
}

// The value of a conversion result; a fault fails the test and gives an empty value.
template <class T> T value_of(std::variant<T, ConvertFault> result) {
    if (const auto* fault = std::get_if<ConvertFault>(&result)) {
        ADD_FAILURE() << "unexpected conversion fault: " << fault->message;
        return T{};
    }
    return std::get<T>(std::move(result));
}

inline void expect_near(C got, C want, double tol, const std::string& what) {
    EXPECT_NEAR(got.real(), want.real(), tol) << what;
    EXPECT_NEAR(got.imag(), want.imag(), tol) << what;
}

// The same double down to the sign of a zero; any NaN matches any NaN (the payload is not part
// of the model).
inline bool same_bits(double got, double want) {
    if (std::isnan(got) || std::isnan(want)) {
        return std::isnan(got) && std::isnan(want);
    }
    return std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want);
}

inline void expect_bits(double got, double want, const std::string& what) {
    EXPECT_TRUE(same_bits(got, want))
        << what << ": got " << got << " (0x" << std::hex << std::bit_cast<std::uint64_t>(got)
        << "), want " << want << " (0x" << std::bit_cast<std::uint64_t>(want) << ")" << std::dec;
}

inline void expect_bits(C got, C want, const std::string& what) {
    expect_bits(got.real(), want.real(), what + " (real)");
    expect_bits(got.imag(), want.imag(), what + " (imag)");
}

} // namespace fluxweave::pgm::records_test
