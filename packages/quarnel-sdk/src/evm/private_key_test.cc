#include "quarnel/sdk/private_key.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace quarnel {
namespace {

static_assert(!std::is_copy_constructible_v<PrivateKey> && !std::is_copy_assignable_v<PrivateKey>);
static_assert(std::is_nothrow_move_constructible_v<PrivateKey>);

// n, the secp256k1 group order, in hexadecimal.
const std::string kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

TEST(PrivateKey, AcceptsScalarsBelowTheGroupOrderOnly) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string one = std::string(63, '0') + "1";
  const std::string belowOrder = kOrder.substr(0, 63) + "0";  // n - 1
  const std::string digits = "must be 64 hexadecimal digits";
  const std::string range = "is zero or not below the secp256k1 group order";
  const Case cases[] = {
      {one, ""},
      {"0x" + one, ""},
      {belowOrder, ""},
      {"0x" + std::string(64, 'F').replace(0, 2, "7f"), ""},
      {std::string(64, '0'), range},
      {kOrder, range},
      {std::string(64, 'f'), range},
      {"0X" + one, digits},  // only a lower-case x is a prefix
      {one.substr(1), digits},
      {one + "0", digits},
      {std::string(63, '0') + "g", digits},
      {"0x", digits},
      {"", digits},
  };
  for (const auto& c : cases) {
    const auto key = PrivateKey::parse(c.text);
    ASSERT_EQ(key.has_value(), c.error.empty()) << c.text;
    if (!key) {
      EXPECT_EQ(key.error().text(), "private key " + c.error) << c.text;
      EXPECT_EQ(key.error().text().find(c.text.size() > 2 ? c.text.substr(2) : "\x01"),
                std::string::npos);
    }
  }
}

TEST(PrivateKey, HoldsTheBigEndianScalarAndMovesIt) {
  auto key = PrivateKey::parse("0x" + std::string(62, '0') + "2a").value();
  ASSERT_NE(key.scalar(), nullptr);
  EXPECT_EQ(key.scalar()[0], 0);
  EXPECT_EQ(key.scalar()[31], 0x2a);
  PrivateKey moved = std::move(key);
  ASSERT_NE(moved.scalar(), nullptr);
  EXPECT_EQ(moved.scalar()[31], 0x2a);
  EXPECT_EQ(key.scalar(), nullptr);  // NOLINT(bugprone-use-after-move): moved from on purpose
}

}  // namespace
}  // namespace quarnel
