// The Keccak-f[1600] sponge behind keccak256, with the padding's first byte as a
// parameter: 0x01 for the original Keccak (Ethereum), 0x06 for SHA3-256.
#pragma once

#include <cstdint>
#include <string_view>

#include "quarnel/sdk/evm.h"

namespace quarnel {

inline constexpr std::uint8_t kKeccakPadding = 0x01;
inline constexpr std::uint8_t kSha3Padding = 0x06;

// A 256-bit sponge: rate 136 bytes, padding `firstPadByte` ... 0x80.
[[nodiscard]] Hash32 sponge256(std::string_view data, std::uint8_t firstPadByte);

}  // namespace quarnel
