/*
 * Tests the catalogue reader on the shipped file and on small documents built in memory. The
 * in-memory tests start from one minimal valid product, change single members of it and wrap the
 * result in a product list. They cover what is read, what is refused and how a call path is
 * chosen.
 */
#include "catalog.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quarnel::demo {
namespace {

namespace json = boost::json;

// Looks at the catalogue from both sides: `raw` must contain every listed member, including ones
// the parser skips such as "productType", and the parsed products must hold the expected values.
TEST(Catalog, ShippedCatalogueHasEveryProductField) {
  const auto catalog = loadCatalog(QUARNEL_DEMO_CATALOG);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
  ASSERT_EQ(catalog->products.size(), 3u);

  const json::value document = json::parse(catalog->raw);
  for (const json::value& product : document.at("products").as_array()) {
    for (std::string_view key :
         {"id", "productType", "slug", "name", "description", "method", "providerType",
          "requestEncoding", "requestSchema", "requestTemplate", "responseSchema", "paymentMode",
          "supportedPaymentModes", "network", "tokenAddress", "priceUsdcAtomic",
          "receiverWallet", "callPath", "callPaths", "version"}) {
      EXPECT_TRUE(product.as_object().contains(key)) << product.at("slug") << " lacks " << key;
    }
    // Both schemas travel as JSON text inside a JSON string.
    EXPECT_NO_THROW((void)json::parse(product.at("requestSchema").as_string()));
    EXPECT_NO_THROW((void)json::parse(product.at("responseSchema").as_string()));
  }

  const DemoProduct* stats = catalog->byCallPath("/v1/services/text-stats/call");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->serviceRef(), "text-stats@1");
  // Comes from the digits after "eip155:" in the product's network.
  EXPECT_EQ(stats->chainId, 84532u);
  EXPECT_EQ(stats->priceAtomic, 2500u);
  EXPECT_EQ(stats->tokenAddress, "0x036CbD53842c5426634e7929541eC2318f3dCF7e");
  ASSERT_EQ(stats->parameters.size(), 2u);
  EXPECT_TRUE(stats->parameters[0].required);
  // Options keep the order in which the schema lists them.
  EXPECT_EQ(stats->parameters[1].options, (std::vector<std::string>{"words", "lines", "chars"}));

  const DemoProduct* files = catalog->byCallPath("/v1/services/file-checksum/call");
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->parameters[0].type, "file");
  EXPECT_EQ(files->parameters[0].accept, "image/*,application/pdf,text/plain");
  EXPECT_EQ(files->parameters[0].maxBytes, 1048576);
}

// Leaves out name and description, which the parser does not insist on. The request schema is
// escaped because it is JSON text inside a string.
json::object validProduct() {
  return json::parse(R"({
    "id": "p1", "slug": "echo-json", "version": 1, "network": "eip155:84532",
    "tokenAddress": "0x036CbD53842c5426634e7929541eC2318f3dCF7e",
    "receiverWallet": "0xd3E0A8c1b7F2450D9c6e1a4B8f07c3D2e5A19B60",
    "priceUsdcAtomic": "1000", "callPaths": {"exact": "/call/echo"},
    "requestSchema": "[{\"name\":\"json\",\"type\":\"json\",\"required\":true}]"
  })").as_object();
}

// Takes the products by value, so that callers can pass the same one again while the copies are
// moved into the list.
std::string listOf(std::vector<json::object> products) {
  json::array list;
  for (auto& p : products) list.push_back(std::move(p));
  return json::serialize(json::object{{"products", std::move(list)}});
}

TEST(Catalog, RefusesProductsItCannotServe) {
  struct Case {
    std::string_view what;
    std::function<void(json::object&)> change;
  };
  // Each change breaks a single rule. The price 18446744073709551616 is 2^64, one more than 64
  // bits hold, and "//evil/x" starts with a slash but would lead to another host.
  const Case cases[] = {
      {"unknown slug", [](json::object& p) { p["slug"] = "weather"; }},
      {"version as text", [](json::object& p) { p["version"] = "1"; }},
      {"version zero", [](json::object& p) { p["version"] = 0; }},
      {"network without chain id", [](json::object& p) { p["network"] = "base-sepolia"; }},
      {"receiver not an address", [](json::object& p) { p["receiverWallet"] = "0x12"; }},
      {"price zero", [](json::object& p) { p["priceUsdcAtomic"] = "0"; }},
      {"price with leading zero", [](json::object& p) { p["priceUsdcAtomic"] = "01000"; }},
      {"price beyond 64 bits", [](json::object& p) { p["priceUsdcAtomic"] = "18446744073709551616"; }},
      {"call path on another host", [](json::object& p) { p["callPaths"] = {{"exact", "//evil/x"}}; }},
      {"request schema not a list", [](json::object& p) { p["requestSchema"] = "{}"; }},
      {"required as text", [](json::object& p) { p["requestSchema"] = R"([{"name":"a","required":"yes"}])"; }},
  };
  // The unchanged product must pass first; otherwise the refusals below could come from the base
  // product and prove nothing.
  ASSERT_TRUE(parseCatalog(listOf({validProduct()})).has_value());
  for (const Case& c : cases) {
    // A fresh product for each case keeps one change from carrying over into the next.
    json::object product = validProduct();
    c.change(product);
    EXPECT_FALSE(parseCatalog(listOf({product})).has_value()) << c.what;
  }
  // Both copies have the path "/call/echo". Each is valid alone, so only the check for shared
  // paths can refuse the list.
  EXPECT_FALSE(parseCatalog(listOf({validProduct(), validProduct()})).has_value())
      << "two products at one call path";
  // A JSON object without "products" is an error, not an empty catalogue; the next line covers a
  // file that cannot be opened.
  EXPECT_FALSE(parseCatalog(R"({"items":[]})").has_value());
  EXPECT_FALSE(loadCatalog("/nonexistent/catalog.json").has_value());
}

// Covers the two fallbacks: a blank "exact" gives way to "callPath", and with neither present the
// path is built from the product's id.
TEST(Catalog, CallPathFallsBackAsTheClientResolvesIt) {
  json::object single = validProduct();
  single["callPaths"] = {{"exact", "  "}};
  single["callPath"] = "/single";
  json::object neither = validProduct();
  neither["id"] = "p2";
  // validProduct has no "callPath", so removing "callPaths" leaves only the id "p2" to build the
  // path from.
  neither.erase("callPaths");
  const auto catalog = parseCatalog(listOf({single, neither}));
  ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
  EXPECT_EQ(catalog->products[0].callPath, "/single");
  EXPECT_EQ(catalog->products[1].callPath, "/v1/products/p2/call");
}

}  // namespace
}  // namespace quarnel::demo
