#include "quarnel/sdk/private_key.h"

#include <algorithm>
#include <array>
#include <span>

#include "quarnel/sdk/evm.h"

namespace quarnel {

namespace {

// n, the order of the secp256k1 group (SEC 2, section 2.4.1), big-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// 0 < d < n, comparing big-endian bytes.
bool isScalar(const std::uint8_t* d) {
  const bool zero = std::all_of(d, d + 32, [](std::uint8_t b) { return b == 0; });
  return !zero && std::lexicographical_compare(d, d + 32, kGroupOrder.begin(), kGroupOrder.end());
}

}  // namespace

Result<PrivateKey> PrivateKey::parse(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits.starts_with("0x")) digits.remove_prefix(2);
  PrivateKey key;
  if (key.key_.capacity() < 32) return fail("cannot allocate memory for the private key");
  key.key_.resize(32);
  if (!decodeHex(digits, std::span<std::uint8_t>(key.key_.bytes(), 32))) {
    return fail("private key must be 64 hexadecimal digits");
  }
  if (!isScalar(key.key_.bytes())) {
    return fail("private key is zero or not below the secp256k1 group order");
  }
  return key;
}

}  // namespace quarnel
