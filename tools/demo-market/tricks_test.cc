/*
 * Checks the trick settings from JSON text to their effect on a product. The first test feeds
 * parseTricks one body with many switches on, an empty one, and a table of bodies it must refuse.
 * The second passes parsed drift terms to driftedProduct and driftedCatalogue, which must agree on
 * the new terms, since a buyer meets one in the challenge and the other in the listing.
 */
#include "tricks.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quarnel::demo {
namespace {

TEST(Tricks, ReadsWhatIsSwitchedOnAndRefusesTheRest) {
  const auto all = parseTricks(R"({"drift": {"afterReads": 2, "priceUsdcAtomic": "4000",
      "network": "eip155:8453"}, "redirect": {"attempt": "paid", "status": 302},
      "paidError": {"status": 503, "body": {"error": "down"}},
      "delay": {"unpaidMs": 5, "paidMs": 1500}})");
  ASSERT_TRUE(all) << all.error().text();
  // The bound is strict: with afterReads 2 the second read still shows the old terms, and the
  // third is the first to drift.
  EXPECT_FALSE(all->drifted(2));
  EXPECT_TRUE(all->drifted(3));
  EXPECT_EQ(all->price, "4000");
  EXPECT_EQ(all->network, "eip155:8453");
  EXPECT_FALSE(all->payTo);
  EXPECT_EQ(all->redirect, RedirectedAttempt::Paid);
  EXPECT_EQ(all->redirectStatus, 302);
  EXPECT_EQ(all->paidErrorStatus, 503);
  // The body is compared as text, so the space after the colon in the input must be gone here.
  EXPECT_EQ(all->paidErrorBody, R"({"error":"down"})");
  EXPECT_EQ(all->unpaidDelayMs, 5);
  EXPECT_EQ(all->paidDelayMs, 1500);

  const auto none = parseTricks("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->drifted(100));
  EXPECT_EQ(none->redirect, RedirectedAttempt::None);
  EXPECT_EQ(none->paidErrorStatus, 0);
  EXPECT_EQ(none->paidDelayMs, 0);

  // Messages are matched in full, so rewording one in the parser means changing its row here.
  const struct {
    std::string body, error;
  } refused[] = {
      {"[]", "tricks must be a JSON object"},
      {R"({"drift": 1})", "drift must be an object"},
      {R"({"drift": {"priceUsdcAtomic": "-4"}})", "drift priceUsdcAtomic must be a positive integer"},
      {R"({"drift": {"network": 8453}})", "network must be a text"},
      {R"({"redirect": {"attempt": "both"}})", "redirect attempt must be unpaid or paid"},
      {R"({"redirect": {"attempt": "paid", "status": 200}})", "redirect status must be 3xx"},
      {R"({"paidError": {"status": 200}})", "paidError status must be 4xx or 5xx"},
      {R"({"delay": {"paidMs": -1}})", "delay must be 0 to 600000 milliseconds"},
      {R"({"delay": {"unpaidMs": "9"}})", "unpaidMs must be an integer"},
  };
  for (const auto& c : refused) {
    const auto tricks = parseTricks(c.body);
    // Must stop the test on an accepted body, because error() is read next.
    ASSERT_FALSE(tricks) << c.body;
    EXPECT_EQ(tricks.error().text(), c.error) << c.body;
  }
}

TEST(Tricks, DriftChangesTheListedAndTheChallengedTerms) {
  auto catalog = parseCatalog(R"({"products": [{"id": "p1", "slug": "text-stats", "version": 1,
      "name": "T", "network": "eip155:84532", "priceUsdcAtomic": "2500",
      "tokenAddress": "0x036CbD53842c5426634e7929541eC2318f3dCF7e",
      "receiverWallet": "0xd3E0A8c1b7F2450D9c6e1a4B8f07c3D2e5A19B60",
      "callPath": "/v1/services/text-stats/call",
      "requestSchema": "[{\"name\":\"text\",\"type\":\"string\",\"required\":true}]"}]})");
  ASSERT_TRUE(catalog) << catalog.error().text();
  const auto tricks = parseTricks(
      R"({"drift": {"priceUsdcAtomic": "4000", "network": "eip155:8453",
          "receiverWallet": "0x9999999999999999999999999999999999999999"}})");
  ASSERT_TRUE(tricks);
  const DemoProduct product = driftedProduct(catalog->products.at(0), *tricks);
  EXPECT_EQ(product.price, "4000");
  // The text and numeric forms must move together: "4000" gives 4000, and "eip155:8453" gives
  // chain 8453.
  EXPECT_EQ(product.priceAtomic, 4000u);
  EXPECT_EQ(product.network, "eip155:8453");
  EXPECT_EQ(product.chainId, 8453u);
  EXPECT_EQ(product.receiverWallet, "0x9999999999999999999999999999999999999999");
  // The drift names no tokenAddress, so the catalogue's own value stays.
  EXPECT_EQ(product.tokenAddress, "0x036CbD53842c5426634e7929541eC2318f3dCF7e");

  // Parsed before comparing, so member order and spacing do not matter.
  const auto listed = boost::json::parse(driftedCatalogue(*catalog, *tricks));
  const auto& entry = listed.at("products").at(0).as_object();
  EXPECT_EQ(entry.at("priceUsdcAtomic"), "4000");
  EXPECT_EQ(entry.at("network"), "eip155:8453");
  EXPECT_EQ(entry.at("receiverWallet"), "0x9999999999999999999999999999999999999999");
  EXPECT_EQ(entry.at("id"), "p1");
}

}  // namespace
}  // namespace quarnel::demo
