#include "quarnel/evm.h"

#include <gtest/gtest.h>

#include "quarnel/text.h"

namespace quarnel {
namespace {

// The examples of EIP-55: all upper case, all lower case and mixed case.
TEST(ChecksumAddress, Eip55Examples) {
  for (const char* expected : {
           "0x52908400098527886E0F7030069857D2E4169EE7",
           "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
           "0xde709f2102306220921060314715629080e2fb77",
           "0x27b1fdb04752bbc536007a920d24acb045561c26",
           "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
           "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
           "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
           "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
       }) {
    auto address = parseAddress(toLower(expected));
    ASSERT_TRUE(address) << expected;
    EXPECT_EQ(checksumAddress(*address), expected);
  }
}

TEST(ParseAddress, AcceptsFortyDigitsInAnyCaseWithOrWithoutPrefix) {
  const std::string lower = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  const std::string upper = "0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED";
  for (const std::string& text : {lower, lower.substr(2), upper}) {
    auto address = parseAddress(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(toHex(*address), lower);
  }
}

TEST(ParseAddress, RefusesMalformedText) {
  for (const char* text : {
           "", "0x", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1bea",      // 38 digits
           "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed00",            // 42 digits
           "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaeg",              // not hex
           "0X5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",              // upper-case prefix
           " 0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
       }) {
    auto address = parseAddress(text);
    ASSERT_FALSE(address) << text;
    EXPECT_EQ(address.error().text(), "invalid address " + quote(text));
  }
}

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

}  // namespace
}  // namespace quarnel
