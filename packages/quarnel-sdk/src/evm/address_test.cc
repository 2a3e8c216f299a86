/*
 * Tests the two directions of an address: from text to bytes and back to text. The EIP-55 examples
 * go through both and must come out with their exact letter case. The other tests fix which texts
 * are accepted, that equality goes by the bytes, and that a refusal quotes the text it was given.
 */
#include "quarnel/sdk/address.h"

#include <gtest/gtest.h>

#include <string>

#include "quarnel/base/text.h"

namespace quarnel {
namespace {

// The examples of EIP-55: all upper case, all lower case and mixed case.
TEST(Address, ChecksummedAsEip55Examples) {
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
    // The input is put in lower case first, so the capitals in the result can come only from
    // checksummed and not from the example itself.
    auto address = Address::parse(toLower(expected));
    ASSERT_TRUE(address) << expected;
    EXPECT_EQ(address->checksummed(), expected);
    EXPECT_EQ(address->lowerHex(), toLower(expected));
  }
}

// Every accepted form names the same 20 bytes, so the addresses compare equal whatever
// the letter case of their texts.
TEST(Address, AcceptsFortyDigitsInAnyCaseWithOrWithoutPrefix) {
  const std::string lower = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  const Address expected = Address::parse(lower).value();
  EXPECT_EQ(expected.bytes()[0], 0x5a);
  EXPECT_EQ(expected.bytes()[19], 0xed);
  for (const std::string& text : {lower.substr(2), std::string("0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"),
                                  std::string("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed")}) {
    auto address = Address::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(*address, expected) << text;
  }
  // One digit apart, in the last place, is enough to make two addresses differ.
  EXPECT_NE(Address::parse("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaee").value(), expected);
  // A default-constructed address is the zero address, not a separate "unset" state.
  EXPECT_EQ(Address(), Address::parse("0x" + std::string(40, '0')).value());
}

TEST(Address, RefusesMalformedText) {
  // The parser neither trims spaces nor accepts "0X", and a bare prefix counts as zero digits. The
  // comments beside the cases count digits after the prefix.
  for (const char* text : {
           "", "0x", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1bea",      // 38 digits
           "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed00",            // 42 digits
           "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaeg",              // not hex
           "0X5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",              // upper-case prefix
           " 0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
       }) {
    auto address = Address::parse(text);
    ASSERT_FALSE(address) << text;
    EXPECT_EQ(address.error().text(), "invalid address " + quote(text));
  }
}

}  // namespace
}  // namespace quarnel
