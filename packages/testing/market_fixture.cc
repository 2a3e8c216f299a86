/*
 * Builds signed x402 payments from a server's payment requirement and drives a demo server over
 * HTTP. An unpaid post draws a 402 whose header yields the requirement; authorizationFor or
 * permitFor turns it into terms with a fresh nonce, transferPayment or permitPayment signs them,
 * and the resulting header text goes into a second post. Terms are made apart from signing, so a
 * test can alter a field and have the altered value signed.
 */
#include "quarnel/testing/market_fixture.h"

#include <atomic>
#include <ctime>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quarnel/base/base64.h"
#include "quarnel/sdk/eip3009.h"
#include "quarnel/sdk/eip712.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/permit2.h"

namespace quarnel::testing {

namespace json = boost::json;

std::shared_ptr<PaymentSigner> signerFor(std::string_view key) {
  auto signer = PaymentSigner::fromKeyText(key);
  if (!signer) throw std::runtime_error(signer.error().text());
  return *signer;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Hashes a counter shared by the whole process: the first call hashes "nonce 1", the next "nonce
// 2". The atomic keeps calls from several threads from getting the same number.
std::string freshNonce() {
  static std::atomic<int> counter = 0;
  return toHex(keccak256("nonce " + std::to_string(++counter)));
}

std::string text(const json::value& v) { return std::string(v.as_string()); }

json::object decodeJSONHeader(const std::string& value) {
  const auto bytes = base64Decode(value);
  if (!bytes) throw std::runtime_error("header is not base64: " + value);
  return json::parse(*bytes).as_object();
}

// The fields are positional: from, to, value, validAfter, validBefore, nonce. A validAfter of 0
// makes the authorization valid at once, and it lapses an hour from now.
Authorization authorizationFor(const PaymentSigner& signer, const json::object& requirement) {
  return {signer.addressText(),
          std::string(requirement.at("payTo").as_string()),
          std::string(requirement.at("amount").as_string()),
          "0",
          std::to_string(now() + 3600),
          freshNonce()};
}

std::string paymentHeader(const json::object& accepted, const json::object& payload) {
  return base64Encode(json::serialize(
      json::object{{"x402Version", 2}, {"payload", payload}, {"accepted", accepted}}));
}

std::string transferPayment(const PaymentSigner& signer, const json::object& requirement,
                            const Authorization& a) {
  // Name and version are part of the signed EIP-712 domain, so they are taken from the
  // requirement's extra; at() throws when one is absent.
  const TokenDomain token{.address = Address::parse(requirement.at("asset").as_string()).value(),
                          .name = std::string(requirement.at("extra").at("name").as_string()),
                          .version = std::string(requirement.at("extra").at("version").as_string())};
  json::object authorization{{"from", a.from},   {"to", a.to},
                             {"value", a.value}, {"validAfter", a.validAfter},
                             {"validBefore", a.validBefore}, {"nonce", a.nonce}};
  // Signed first and moved into the payload afterwards, so the signature covers the very object
  // that is sent. The chain is 84532 whatever network the requirement names.
  const auto signature = signer.signTypedData(
      transferWithAuthorizationData(token, ChainId::parse("84532").value(), authorization));
  if (!signature) throw std::runtime_error(signature.error().text());
  return paymentHeader(requirement, {{"authorization", std::move(authorization)},
                                     {"signature", toHex(*signature)}});
}

// The nonce is a decimal counting up from 1001, unlike freshNonce's hashes, and the deadline is
// 300 seconds away. The spender is the Permit2 proxy; the payee goes into the witness instead.
Permit permitFor(const json::object& requirement) {
  static std::atomic<int> counter = 0;
  return {std::string(requirement.at("asset").as_string()),
          std::string(requirement.at("amount").as_string()),
          std::string(kPermit2ProxyAddress),
          std::to_string(1000 + ++counter),
          std::to_string(now() + 300),
          std::string(requirement.at("payTo").as_string()),
          "0"};
}

std::string permitPayment(const PaymentSigner& signer, const json::object& requirement,
                          const Permit& p) {
  // permitted and witness each serve twice, in the signed data and in the payload, so the two
  // cannot drift apart.
  const json::object permitted{{"token", p.token}, {"amount", p.amount}};
  const json::object witness{{"to", p.to}, {"validAfter", p.validAfter}};
  const TypedData data = permitWitnessTransferFromData(
      ChainId::parse("84532").value(),
      {{"permitted", permitted}, {"spender", p.spender}, {"nonce", p.nonce},
       {"deadline", p.deadline}, {"witness", witness}});
  const auto signature = signer.signTypedData(data);
  if (!signature) throw std::runtime_error(signature.error().text());
  json::object authorization{{"from", signer.addressText()}, {"permitted", permitted},
                             {"spender", p.spender},     {"nonce", p.nonce},
                             {"deadline", p.deadline},   {"witness", witness}};
  return paymentHeader(requirement, {{"permit2Authorization", std::move(authorization)},
                                     {"signature", toHex(*signature)}});
}

void MarketTest::SetUp() {
  auto catalog = demo::loadCatalog(QUARNEL_DEMO_CATALOG);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
  start(std::move(*catalog));
}

// A test can call this again to swap the catalog. The old client goes before the server it talks
// to, and the new one is made last because its URL is known only once the server has started.
void MarketTest::start(demo::Catalog catalog) {
  client_.reset();
  server_.reset();
  auto server = demo::DemoServer::start(std::move(catalog), {"127.0.0.1", 0});
  ASSERT_TRUE(server.has_value()) << server.error().text();
  server_ = std::move(*server);
  client_ = std::make_unique<httplib::Client>(server_->baseURL());
}

httplib::Result MarketTest::post(std::string_view path, std::string_view body,
                                 const std::string& payment, const std::string& requestId) {
  httplib::Headers headers;
  if (!payment.empty()) headers.emplace("PAYMENT-SIGNATURE", payment);
  if (!requestId.empty()) headers.emplace("X-Client-Request-ID", requestId);
  return client_->Post(std::string(path), headers, std::string(body), "application/json");
}

// Posts without a payment to provoke the challenge, and returns the first entry of accepts; later
// entries are ignored.
json::object MarketTest::requirement(std::string_view path) {
  const auto res = post(path, "{}");
  if (!res || res->status != 402) throw std::runtime_error("expected a 402 challenge");
  return decodeJSONHeader(res->get_header_value("PAYMENT-REQUIRED"))
      .at("accepts").at(0).as_object();
}

json::object MarketTest::ledger() {
  const auto res = client_->Get("/_demo/ledger");
  if (!res || res->status != 200) throw std::runtime_error("ledger unavailable");
  return json::parse(res->body).as_object();
}

void MarketTest::setMode(std::string_view mode) {
  const auto res = client_->Post("/_demo/mode", json::serialize(json::object{{"mode", mode}}),
                                 "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

}  // namespace quarnel::testing
