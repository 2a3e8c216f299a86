// Keccak-256 as Ethereum uses it: the Keccak-f[1600] sponge of nettle with a rate of
// 136 bytes and the original multi-rate padding (0x01 ... 0x80), not SHA3-256's 0x06.
#include <nettle/sha3.h>

#include <cstring>

#include "evm/keccak.h"

namespace quarnel {
namespace {

constexpr std::size_t kRate = 136;  // (1600 - 2 * 256) / 8

// XORs up to one block into the state; lane i holds bytes 8i..8i+7 little-endian.
void absorb(sha3_state& state, const std::uint8_t* block, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    state.a[i / 8] ^= static_cast<std::uint64_t>(block[i]) << (8 * (i % 8));
  }
}

}  // namespace

Hash32 sponge256(std::string_view data, std::uint8_t firstPadByte) {
  sha3_state state{};
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t left = data.size();
  while (left >= kRate) {
    absorb(state, p, kRate);
    sha3_permute(&state);
    p += kRate;
    left -= kRate;
  }
  std::uint8_t last[kRate] = {};
  if (left > 0) std::memcpy(last, p, left);  // p may be null for empty input
  last[left] ^= firstPadByte;
  last[kRate - 1] ^= 0x80;
  absorb(state, last, kRate);
  sha3_permute(&state);

  Hash32 out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(state.a[i / 8] >> (8 * (i % 8)));
  }
  return out;
}

Hash32 keccak256(std::string_view data) { return sponge256(data, kKeccakPadding); }

}  // namespace quarnel
