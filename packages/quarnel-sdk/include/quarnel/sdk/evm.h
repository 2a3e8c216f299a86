// Hexadecimal text and Keccak-256, the primitives under the EVM value types.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarnel/sdk/address.h"
#include "quarnel/base/error.h"
#include "quarnel/sdk/hash32.h"

namespace quarnel {

// Thread safety: every function here is pure.

// "0x" and two lower-case hexadecimal digits per byte ("0x" alone for no bytes).
// Precondition: data points to `size` readable bytes.
[[nodiscard]] std::string toHex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
[[nodiscard]] std::string toHex(const std::array<std::uint8_t, N>& bytes) {
  return toHex(bytes.data(), N);
}
[[nodiscard]] inline std::string toHex(const Hash32& value) { return value.hex(); }

// Decodes exactly 2 * out.size() hexadecimal digits (no prefix, any letter case) into
// out. Returns false, with out partly written, on a wrong length or a non-digit.
[[nodiscard]] bool decodeHex(std::string_view digits, std::span<std::uint8_t> out);

// Keccak-256 (the original Keccak padding, as Ethereum uses it; not SHA3-256 of FIPS
// 202, which pads differently).
[[nodiscard]] Hash32 keccak256(std::string_view data);
[[nodiscard]] inline Hash32 keccak256(std::span<const std::uint8_t> data) {
  return keccak256(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace quarnel
