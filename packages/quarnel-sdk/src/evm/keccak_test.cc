#include "evm/keccak.h"

#include <gtest/gtest.h>
#include <nettle/sha3.h>

#include <string>

namespace quarnel {
namespace {

TEST(Keccak256, PublishedVectors) {
  EXPECT_EQ(toHex(keccak256("")),
            "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(toHex(keccak256("abc")),
            "0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  EXPECT_EQ(toHex(keccak256("The quick brown fox jumps over the lazy dog")),
            "0x4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15");
}

Hash32 nettleSha3(const std::string& data) {
  sha3_256_ctx ctx;
  sha3_256_init(&ctx);
  sha3_256_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  Hash32 out;
  sha3_256_digest(&ctx, out.size(), out.data());
  return out;
}

// The sponge differs from SHA3-256 only in its padding byte, so with SHA3's padding it
// must agree with nettle's own SHA3-256 at and around every block boundary.
TEST(Keccak256, SpongeMatchesSha3AcrossBlockBoundaries) {
  for (const std::size_t size : {0, 1, 135, 136, 137, 271, 272, 273, 1000}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    EXPECT_EQ(sponge256(data, kSha3Padding), nettleSha3(data)) << "size " << size;
  }
}

TEST(Keccak256, MultiBlockInputDependsOnEveryBlock) {
  const std::string data(300, 'a');
  std::string changed = data;
  changed[299] = 'b';
  EXPECT_NE(keccak256(data), keccak256(changed));
  EXPECT_NE(keccak256(data), keccak256(std::string_view(data).substr(0, 299)));
}

}  // namespace
}  // namespace quarnel
