// Fixed-size EVM byte values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarnel/error.h"

namespace quarnel {

using Bytes32 = std::array<std::uint8_t, 32>;
// r (32 bytes, big-endian), s (32 bytes, big-endian), v = 27 + recovery id.
using Signature = std::array<std::uint8_t, 65>;
using Address = std::array<std::uint8_t, 20>;

// "0x" and lower-case hexadecimal digits.
[[nodiscard]] std::string toHex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
[[nodiscard]] std::string toHex(const std::array<std::uint8_t, N>& bytes) {
  return toHex(bytes.data(), N);
}

// Decodes exactly 2 * out.size() hexadecimal digits (no prefix, any letter case) into
// out. Returns false, with out partly written, on a wrong length or a non-digit.
[[nodiscard]] bool decodeHex(std::string_view digits, std::span<std::uint8_t> out);

// Keccak-256 (the original Keccak padding, as Ethereum uses it; not SHA3-256).
[[nodiscard]] Bytes32 keccak256(std::string_view data);
[[nodiscard]] inline Bytes32 keccak256(std::span<const std::uint8_t> data) {
  return keccak256(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Parses 40 hexadecimal digits with or without "0x", in any letter case. The EIP-55
// letter case is not checked.
[[nodiscard]] Result<Address> parseAddress(std::string_view text);
// EIP-55: "0x" and 40 hexadecimal digits in the checksum's mixed case.
[[nodiscard]] std::string checksumAddress(const Address& address);

}  // namespace quarnel
