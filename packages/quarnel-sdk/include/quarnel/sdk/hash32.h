// A 32-byte EVM value: a Keccak-256 digest, an EIP-712 hash or encoded word, or a
// 32-byte nonce. Raw bytes, big-endian where read as a number.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "quarnel/base/error.h"
#include "quarnel/sdk/fixed_bytes.h"

namespace quarnel {

// The container members give the bytes in order, for code that hashes into them.
// A plain value: copies are independent; any number of threads may read one at once.
class Hash32 : public FixedBytes<32> {
 public:
  // All zero.
  constexpr Hash32() = default;
  // The value of these 32 bytes.
  constexpr explicit Hash32(const std::array<std::uint8_t, kSize>& bytes) : FixedBytes(bytes) {}

  // Parses a lower-case "0x" and exactly 64 hexadecimal digits in any letter case.
  // Error: "invalid 32-byte value <quoted text>".
  // Thread safety: a pure function.
  [[nodiscard]] static Result<Hash32> parse(std::string_view text);
};

// A recoverable secp256k1 ECDSA signature as Ethereum writes it (65 bytes):
// r (32 bytes, big-endian), s (32 bytes, big-endian), v = 27 + recovery id.
using Signature = std::array<std::uint8_t, 65>;

}  // namespace quarnel
