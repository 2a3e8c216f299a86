/*
 * Builds the JSON of a mock marketplace: its catalog, a payment requirement, the 402 challenge
 * that lists such requirements, and the header that reports a settlement.
 */
#include "quarnel/testing/paid_market.h"

#include <utility>

#include <boost/json/serialize.hpp>

#include "quarnel/base/base64.h"
#include "quarnel/testing/catalog_fixture.h"

namespace quarnel::testing {

namespace json = boost::json;

json::object glimmetProduct(const ProductTerms& terms) {
  // Boost.JSON turns a braced list into an object when each element is a pair that starts with a
  // string; that is why callPaths becomes an object and not an array.
  return {{"id", "prod_1"},
          {"slug", "glimmet-safety-scan"},
          {"name", "Glimmet Safety Scan"},
          {"version", 4},
          {"network", "eip155:8453"},
          {"tokenAddress", terms.tokenAddress},
          {"priceUsdcAtomic", terms.price},
          {"receiverWallet", kReceiver},
          {"callPaths", {{"exact", kCallPath}}},
          {"requestSchema", terms.requestSchema}};
}

void serveProducts(LocalServer& server, json::array products) {
  serveCatalog(server, json::serialize(json::object{{"products", std::move(products)}}));
}

// Network and receiver equal those in glimmetProduct, while the amount is the caller's, so a test
// can make the challenge agree with the catalog's price or differ from it.
json::object exactRequirement(std::string_view amount) {
  return {{"scheme", "exact"}, {"network", "eip155:8453"}, {"asset", kUSDC},
          {"amount", amount},  {"payTo", kReceiver},       {"maxTimeoutSeconds", 60},
          {"extra", {{"name", "USD Coin"}, {"version", "2"}}}};
}

json::object challengeFor(json::array accepts) {
  return {{"x402Version", 2},
          {"resource", {{"url", "http://marketplace/call"}}},
          {"accepts", std::move(accepts)}};
}

std::string base64JSON(const json::value& value) { return base64Encode(json::serialize(value)); }

std::string settledHeader() {
  return base64JSON(
      json::object{{"success", true}, {"transaction", "0xfeed"}, {"network", "eip155:8453"}});
}

}  // namespace quarnel::testing
