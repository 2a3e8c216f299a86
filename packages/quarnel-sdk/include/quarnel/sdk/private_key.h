// A secp256k1 private key: the 32-byte scalar d, 0 < d < n, held in memory of its own
// (locked, left out of core dumps) and wiped when the key is destroyed or moved from.
#pragma once

#include <cstdint>
#include <string_view>

#include "quarnel/base/error.h"
#include "quarnel/sdk/secret_buffer.h"

namespace quarnel {

// Not copyable, so that the scalar exists once; any number of threads may read one at
// once.
class PrivateKey {
 public:
  // Key text: optional "0x" (lower-case x, only when longer than one character),
  // then exactly 64 hexadecimal digits of a scalar 0 < d < n, n the secp256k1 group
  // order. The digits are decoded straight into the key's own memory, so the only
  // other copy is the caller's text. Errors (whose text never holds the key):
  // "cannot allocate memory for the private key", "private key must be 64
  // hexadecimal digits", "private key is zero or not below the secp256k1 group order".
  // Thread safety: a pure function.
  [[nodiscard]] static Result<PrivateKey> parse(std::string_view text);

  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  // The moved-from key holds nothing (scalar() is null).
  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;
  ~PrivateKey() = default;  // the SecretBuffer wipes the scalar

  // The 32 bytes of d, big-endian; empty (nullptr) after a move.
  [[nodiscard]] const std::uint8_t* scalar() const {
    return key_.size() == 32 ? key_.bytes() : nullptr;
  }

 private:
  PrivateKey() : key_(32) {}
  SecretBuffer key_;
};

}  // namespace quarnel
