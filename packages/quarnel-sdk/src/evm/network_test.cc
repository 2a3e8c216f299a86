#include "quarnel/sdk/network.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel {
namespace {

TEST(Network, ReadsEip155IdsKeepingTheirText) {
  struct Case {
    std::string in;
    std::string chainId;  // empty: refused
  };
  const std::string big(90, '7');
  const Case cases[] = {
      {"eip155:8453", "8453"}, {"eip155:1", "1"},     {"eip155:0", "0"},
      {"eip155:08453", "8453"}, {"eip155:" + big, big},
      {"eip155:", ""},         {"eip155:+1", ""},     {"eip155:-1", ""},
      {"eip155:1 ", ""},       {"EIP155:1", ""},      {"solana:5eykt4", ""},
      {"eip155:*", ""},        {"", ""},
  };
  for (const auto& c : cases) {
    const auto network = Network::parse(c.in);
    ASSERT_EQ(network.has_value(), !c.chainId.empty()) << c.in;
    if (!network) {
      EXPECT_EQ(network.error().text(),
                "unsupported network: " + c.in + " (expected eip155:CHAIN_ID)");
      continue;
    }
    EXPECT_EQ(network->text(), c.in);
    EXPECT_EQ(network->chainId().decimal(), c.chainId);
  }
  // The same chain under two texts is two networks to the policy, one chain to EIP-712.
  const Network a = Network::parse("eip155:8453").value();
  const Network b = Network::parse("eip155:08453").value();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.chainId(), b.chainId());
}

TEST(ChainId, RefusesAnythingButDigits) {
  EXPECT_EQ(ChainId::parse("007").value().decimal(), "7");
  for (const char* bad : {"", "-1", "+1", "0x1", "1e3"}) {
    ASSERT_FALSE(ChainId::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarnel
