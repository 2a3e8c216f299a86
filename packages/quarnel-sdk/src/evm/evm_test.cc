#include "quarnel/sdk/evm.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(toHex(bytes), "0x009fa0ff");
  std::array<std::uint8_t, 4> decoded{};
  EXPECT_TRUE(decodeHex("009FA0fF", decoded));
  EXPECT_EQ(decoded, bytes);
  EXPECT_FALSE(decodeHex("009fa0f", decoded));
  EXPECT_FALSE(decodeHex("009fa0fff", decoded));
  EXPECT_FALSE(decodeHex("009fa0fg", decoded));
  EXPECT_FALSE(decodeHex("0x9fa0ff", decoded));
}

TEST(Hash32, ParsesPrefixedSixtyFourDigitsOnly) {
  const std::string lower = "0x" + std::string(62, '0') + "ab";
  const auto value = Hash32::parse("0x" + std::string(62, '0') + "AB");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)[31], 0xab);
  EXPECT_EQ(value->hex(), lower);
  EXPECT_EQ(Hash32::parse(lower).value(), *value);
  for (const std::string& bad : {lower.substr(2), lower + "0", lower.substr(0, 65), "0X" + lower.substr(2)}) {
    ASSERT_FALSE(Hash32::parse(bad)) << bad;
    EXPECT_EQ(Hash32::parse(bad).error().text(), "invalid 32-byte value \"" + bad + "\"");
  }
}

}  // namespace
}  // namespace quarnel
