// Keccak-256 and the hexadecimal text of the EVM value types.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarnel/sdk/address.h"
#include "quarnel/base/error.h"
#include "quarnel/sdk/fixed_bytes.h"
#include "quarnel/sdk/hash32.h"

namespace quarnel {

// Thread safety: every function here is pure.

[[nodiscard]] inline std::string toHex(const Hash32& value) { return value.hex(); }

// Keccak-256 (the original Keccak padding, as Ethereum uses it; not SHA3-256 of FIPS
// 202, which pads differently).
[[nodiscard]] Hash32 keccak256(std::string_view data);
[[nodiscard]] inline Hash32 keccak256(std::span<const std::uint8_t> data) {
  return keccak256(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace quarnel
