// Paid calls on one Client at the same time, as the MCP server makes them: each builds
// its own signer, payment client and layer, and they share only the base transport.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quarnel/base/base64.h"
#include "quarnel/testing/local_server.h"
#include "quarnel/sdk/client.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/signer.h"

namespace quarnel {
namespace {

namespace json = boost::json;

constexpr std::string_view kUSDC = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
constexpr std::string_view kReceiver = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";

// Eight threads call through one Client, each with its own key and parameter. The answers show
// whether calls were mixed up, and the server's record shows how often each was sent and paid.
TEST(PaidCallsConcurrently, EachCallIsPaidOnceUnderItsOwnKey) {
  testing::LocalServer server;
  const json::object product{{"id", "prod_1"},
                             {"slug", "scan"},
                             {"version", 1},
                             {"network", "eip155:8453"},
                             {"tokenAddress", kUSDC},
                             {"priceUsdcAtomic", "2500"},
                             {"receiverWallet", kReceiver},
                             {"callPaths", {{"exact", "/call"}}}};
  const std::string products = json::serialize(json::object{{"products", json::array{product}}});
  server.handle("GET", "/v1/products", [&](const auto&, auto& res) {
    res.set_content(products, "application/json");
  });
  const json::object required{
      {"x402Version", 2},
      {"accepts", json::array{json::object{{"scheme", "exact"},
                                           {"network", "eip155:8453"},
                                           {"asset", kUSDC},
                                           {"amount", "2500"},
                                           {"payTo", kReceiver},
                                           {"maxTimeoutSeconds", 60}}}}};
  const std::string challenge = base64Encode(json::serialize(required));
  const std::string report = base64Encode(R"({"success":true,"transaction":"0x1","network":""})");
  server.handle("POST", "/call", [&](const httplib::Request& req, httplib::Response& res) {
    // The payment header alone decides the answer: without it the request gets the challenge, with
    // it the settled result.
    if (!req.has_header("PAYMENT-SIGNATURE")) {
      res.status = 402;
      res.set_header("PAYMENT-REQUIRED", challenge);
      return;
    }
    res.set_header("PAYMENT-RESPONSE", report);
    res.set_content(req.body, "application/json");  // echoes the caller's parameters
  });

  const auto signer = PaymentSigner::fromKeyText(toHex(keccak256("concurrent buyer"))).value();
  // The callback hands the same signer object to each call, so the threads sign with one key at
  // the same time and the nonces must keep their payments apart.
  const auto client = NewClient(server.baseURL(), nullptr, std::chrono::seconds(30), "", {}, false,
                                [&](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
                                  return signer;
                                })
                          .value();

  constexpr int kCalls = 8;
  // Sized before the threads start, so that each thread writes its own element and the vector
  // never reallocates under them; no lock is needed.
  std::vector<std::string> outcomes(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      const std::string key = "concurrent-key-" + std::to_string(i);
      const auto result = client.CallService(Context::background(), "scan@1", {{"n", i}}, {},
                                             "2500", key);
      // An error is stored as text, so that the comparison after the join fails and shows its
      // cause.
      outcomes[i] = result ? result->Response : "error: " + result.error().text();
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < kCalls; ++i) {
    // Call 3 sends {"n":3} and the server echoes it, so an answer delivered to the wrong call
    // would show here.
    EXPECT_EQ(outcomes[i], "{\"n\":" + std::to_string(i) + "}");
  }
  std::map<std::string, std::vector<std::string>> byKey;  // payment header per attempt
  std::set<std::string> nonces;
  // The calls interleave in the server's record. Grouping by key restores the order of attempts
  // within one call, and an attempt without payment is kept as an empty string.
  for (const auto& r : server.requests()) {
    if (r.method != "POST") continue;
    const auto key = r.headers.find("X-Client-Request-ID");
    ASSERT_NE(key, r.headers.end());
    const auto payment = r.headers.find("PAYMENT-SIGNATURE");
    byKey[key->second].push_back(payment == r.headers.end() ? "" : payment->second);
    if (payment != r.headers.end()) {
      const auto decoded = json::parse(base64Decode(payment->second).value());
      // A nonce used twice would collapse into one entry of the set, and the count at the end
      // would fall below 8.
      nonces.insert(json::serialize(decoded.at("payload").at("authorization").at("nonce")));
    }
  }
  ASSERT_EQ(byKey.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [key, attempts] : byKey) {
    // Two attempts per key, the first unpaid and the second paid: a retry would make a third, and
    // a key shared by two calls would make four.
    ASSERT_EQ(attempts.size(), 2u) << key;
    EXPECT_EQ(attempts[0], "") << key;
    EXPECT_NE(attempts[1], "") << key;
  }
  EXPECT_EQ(nonces.size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace quarnel
