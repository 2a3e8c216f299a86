/*
 * Tests amounts as pairs of an exact text and a numeric value. Parsing must keep the text as given
 * while exposing canonical digits, and comparison must look at the value alone. Arithmetic must
 * give canonical texts, stop at zero when subtracting, and not be bound to 64 bits.
 */
#include "quarnel/sdk/amount.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/base/text.h"

namespace quarnel {
namespace {

TEST(AtomicAmount, ParsesExactTextKeepingItAndItsCanonicalDigits) {
  struct Case {
    std::string in;
    bool ok;
    std::string digits;
  };
  // 10^80 is above 2^256, so this case shows that parsing sets no limit at the width of a uint256.
  const std::string big = "1" + std::string(80, '0');
  // In the accepted cases digits drops the sign and leading zeros. The refused ones include a
  // second sign, surrounding spaces and a digit outside ASCII.
  const Case cases[] = {
      {"0", true, "0"},      {"-000", true, "0"},  {"+10", true, "10"},  {"0070", true, "70"},
      {big, true, big},      {"-0070", false, ""}, {"-1", false, ""},    {" 1", false, ""},
      {"1 ", false, ""},     {"", false, ""},      {"-", false, ""},     {"+", false, ""},
      {"1.5", false, ""},    {"0x10", false, ""},  {"+-1", false, ""},   {"\uff11", false, ""},
  };
  for (const auto& c : cases) {
    const auto amount = AtomicAmount::parse(c.in);
    ASSERT_EQ(amount.has_value(), c.ok) << quote(c.in);
    if (!amount) {
      EXPECT_EQ(amount.error().text(), "invalid amount " + quote(c.in));
      // A refused text has no amount to look into, so the checks below must be skipped.
      continue;
    }
    EXPECT_EQ(amount->text(), c.in);
    EXPECT_EQ(amount->digits(), c.digits) << quote(c.in);
    EXPECT_EQ(amount->value().str(), c.digits) << quote(c.in);
    EXPECT_EQ(amount->isZero(), c.digits == "0") << quote(c.in);
  }
}

// Values compare by value whatever their texts; the texts stay apart.
TEST(AtomicAmount, ComparesByValueNotByText) {
  struct Case {
    std::string a, b;
    int order;  // sign of a - b
  };
  // "0099" is a longer text than "100" but a smaller value, so comparing raw lengths would fail
  // here. The last pair is 10^40 against 10^40 - 1, which differ in length by one digit.
  const Case cases[] = {
      {"10", "010", 0},     {"+7", "7", 0},      {"-0", "0", 0},         {"9", "10", -1},
      {"0099", "100", -1},  {"2500", "2499", 1}, {"1" + std::string(40, '0'), "9" + std::string(39, '9'), 1},
  };
  for (const auto& c : cases) {
    const AtomicAmount a = AtomicAmount::parse(c.a).value();
    const AtomicAmount b = AtomicAmount::parse(c.b).value();
    EXPECT_EQ(a == b, c.order == 0) << c.a << " vs " << c.b;
    EXPECT_EQ(a < b, c.order < 0) << c.a << " vs " << c.b;
    EXPECT_EQ(a > b, c.order > 0) << c.a << " vs " << c.b;
    // The order found from the digits must agree with the order of the numbers themselves.
    EXPECT_EQ(a.value() < b.value(), c.order < 0) << c.a << " vs " << c.b;
  }
  EXPECT_NE(AtomicAmount::parse("010").value().text(), AtomicAmount::parse("10").value().text());
}

TEST(AtomicAmount, FromNumbers) {
  EXPECT_EQ(AtomicAmount().text(), "0");
  EXPECT_EQ(AtomicAmount(2500).text(), "2500");
  // 2^200 does not fit in 64 bits, so it can enter only through of, not through the constructor
  // used for 2500.
  const AtomicInteger huge = AtomicInteger(1) << 200;
  EXPECT_EQ(AtomicAmount::of(huge).value(), huge);
  EXPECT_GT(AtomicAmount::of(huge), AtomicAmount(UINT64_MAX));
}

TEST(AtomicAmount, SumsAndDifferencesAreCanonicalAndUnbounded) {
  struct Case {
    std::string a, b, sum, difference;  // difference: a - b, or 0
  };
  // This is 2^64 - 1: adding 1 would wrap to 0 in 64-bit arithmetic.
  const std::string big = "18446744073709551615";
  for (const Case& c : std::vector<Case>{{"+2500", "0070", "2570", "2430"},
                                         {big, "1", "18446744073709551616", "18446744073709551614"},
                                         {"999", "1", "1000", "998"},
                                         {"5", "7", "12", "0"},
                                         {"-0", "0", "0", "0"}}) {
    const AtomicAmount a = AtomicAmount::parse(c.a).value();
    const AtomicAmount b = AtomicAmount::parse(c.b).value();
    EXPECT_EQ((a + b).text(), c.sum) << c.a << " + " << c.b;
    // For 5 and 7 the difference is "0" and not "-2"; for "-0" and "0" the sign of the input does
    // not reach the result.
    EXPECT_EQ(a.minusOrZero(b).text(), c.difference) << c.a << " - " << c.b;
  }
}

}  // namespace
}  // namespace quarnel
