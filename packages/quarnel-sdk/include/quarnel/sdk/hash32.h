// A 32-byte EVM value: a Keccak-256 digest, an EIP-712 hash or encoded word, or a
// 32-byte nonce. Raw bytes, big-endian where read as a number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarnel/base/error.h"

namespace quarnel {

// The container members give the bytes in order, for code that hashes into them.
// A plain value: copies are independent; any number of threads may read one at once.
class Hash32 {
 public:
  static constexpr std::size_t kSize = 32;

  // All zero.
  constexpr Hash32() = default;
  // The value of these 32 bytes.
  constexpr explicit Hash32(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Parses a lower-case "0x" and exactly 64 hexadecimal digits in any letter case.
  // Error: "invalid 32-byte value <quoted text>".
  // Thread safety: a pure function.
  [[nodiscard]] static Result<Hash32> parse(std::string_view text);

  [[nodiscard]] constexpr const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  [[nodiscard]] constexpr std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] constexpr const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return kSize; }
  [[nodiscard]] constexpr std::uint8_t* begin() { return bytes_.data(); }
  [[nodiscard]] constexpr std::uint8_t* end() { return bytes_.data() + kSize; }
  [[nodiscard]] constexpr const std::uint8_t* begin() const { return bytes_.data(); }
  [[nodiscard]] constexpr const std::uint8_t* end() const { return bytes_.data() + kSize; }
  [[nodiscard]] constexpr std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  [[nodiscard]] constexpr std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  // "0x" and 64 lower-case hexadecimal digits.
  [[nodiscard]] std::string hex() const;

  // Byte for byte (not constant time: a digest and a nonce are not secrets).
  friend constexpr bool operator==(const Hash32&, const Hash32&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// A recoverable secp256k1 ECDSA signature as Ethereum writes it (65 bytes):
// r (32 bytes, big-endian), s (32 bytes, big-endian), v = 27 + recovery id.
using Signature = std::array<std::uint8_t, 65>;

}  // namespace quarnel
