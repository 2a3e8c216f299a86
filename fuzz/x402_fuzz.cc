// The x402 layer on what a service sends: the 402 challenge (the "PAYMENT-REQUIRED"
// header and the body), the settlement report ("PAYMENT-RESPONSE"), base64, and the
// requirement fields (amounts of any length, addresses, networks, "extra").
//
// The invariant that matters most: a payment is signed only for a requirement that
// the strict policy admits, i.e. one that names exactly the catalogue's price (within
// the caller's limit), network, token and receiver. A signer with a fixed test key
// answers every challenge; whatever it signed is checked against the catalogue entry.
//
// Input: one flag byte, then the header and the body separated by "#BODY#", then
// (after "#SETTLE#") a settlement header. Flag bit 0: a header is sent; bit 1: the
// header text is JSON that the target encodes in base64 first; bits 2-3: the caller's
// limit is the price minus one, the price, or ten times the price.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quarnel/base/base64.h"
#include "fuzz_support.h"
#include "payment/policy.h"
#include "quarnel/json/decode.h"
#include "quarnel/sdk/network.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"
#include "quarnel/sdk/types.h"
#include "x402/x402.h"

namespace quarnel::fuzz {
namespace {

// A throwaway key for tests; it holds nothing.
constexpr std::string_view kTestKey =
    "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

const Product& catalogueEntry() {
  static const Product product = [] {
    Product p;
    p.ID = "prod_7c1e04b9";
    p.Slug = "text-stats";
    p.Network = "eip155:84532";
    p.TokenAddress = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
    p.PriceUSDCAtomic = "2500";
    p.ReceiverWallet = "0xd3E0A8c1b7F2450D9c6e1a4B8f07c3D2e5A19B60";
    p.Version = 1;
    return p;
  }();
  return product;
}

const std::shared_ptr<const PaymentSigner>& testSigner() {
  static const std::shared_ptr<const PaymentSigner> signer = [] {
    auto s = PaymentSigner::fromKeyText(kTestKey);
    require(s.has_value(), "the test key is refused");
    return std::shared_ptr<const PaymentSigner>(std::move(*s));
  }();
  return signer;
}

PaymentEnvironment fixedEnvironment() {
  return PaymentEnvironment{
      .unixNow = [] { return std::int64_t{1'750'000'000}; },
      .random = [](std::span<std::uint8_t> out) -> Result<void> {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return {};
      }};
}

std::string textAt(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

const boost::json::object& objectAt(const boost::json::object& object, std::string_view key) {
  static const boost::json::object none;
  const auto* v = object.if_contains(key);
  return v != nullptr && v->is_object() ? v->get_object() : none;
}

// A signed payment header must pay the catalogue's terms and nothing else.
void checkSignedPayment(std::string_view header, const AtomicAmount& limit) {
  const Product& product = catalogueEntry();
  auto json = base64Decode(header);
  require(json.has_value(), "a payment header is not base64", header);
  auto payment = parseJson(*json);
  require(payment.has_value() && payment->is_object(), "a payment is not a JSON object", *json);
  const auto& accepted = objectAt(payment->get_object(), "accepted");
  const auto& payload = objectAt(payment->get_object(), "payload");

  // The echoed requirement, read by its exact keys as a service reads it: each term it
  // states is the catalogue's (a term given only under another letter case is absent).
  const auto states = [&accepted](std::string_view key) { return accepted.contains(key); };
  require(!states("scheme") || textAt(accepted, "scheme") == "exact",
          "paid a scheme other than exact", *json);
  require(!states("network") || textAt(accepted, "network") == product.Network,
          "paid on another network", *json);
  require(!states("asset") || equalFold(textAt(accepted, "asset"), product.TokenAddress),
          "paid another token", *json);
  require(!states("payTo") || equalFold(textAt(accepted, "payTo"), product.ReceiverWallet),
          "paid another receiver", *json);
  require(!states("amount") || textAt(accepted, "amount") == product.PriceUSDCAtomic,
          "paid another amount than the price", *json);
  require(AtomicAmount::parse(product.PriceUSDCAtomic).value() <= limit, "paid beyond the limit",
          *json);

  // What was signed: the authorisation in the payload.
  if (const auto& authorization = objectAt(payload, "authorization"); !authorization.empty()) {
    require(textAt(authorization, "value") == product.PriceUSDCAtomic, "signed another value",
            *json);
    require(equalFold(textAt(authorization, "to"), product.ReceiverWallet),
            "signed for another receiver", *json);
    require(equalFold(textAt(authorization, "from"), testSigner()->addressText()),
            "signed from another address", *json);
  } else {
    const auto& permit = objectAt(payload, "permit2Authorization");
    const auto& permitted = objectAt(permit, "permitted");
    require(!permit.empty(), "a payment without an authorisation", *json);
    require(textAt(permitted, "amount") == product.PriceUSDCAtomic, "permitted another amount",
            *json);
    require(equalFold(textAt(permitted, "token"), product.TokenAddress),
            "permitted another token", *json);
    require(equalFold(textAt(objectAt(permit, "witness"), "to"), product.ReceiverWallet),
            "witnessed another receiver", *json);
  }
  require(!textAt(payload, "signature").empty(), "a payment without a signature", *json);
}

void checkChallenge(std::uint8_t flags, std::string_view header, std::string_view body) {
  const std::uint64_t price = 2500;
  const AtomicAmount limit = (flags & 0x0c) == 0 ? price - 1 : (flags & 0x0c) == 4 ? price : price * 10;
  HttpHeaders headers;
  if (flags & 1) {
    headers.set(kPaymentRequiredHeader, (flags & 2) ? base64Encode(header) : std::string(header));
  }
  const PaymentClient client(catalogueEntry().Network, testSigner(),
                             {strictPaymentPolicy(catalogueEntry(), limit)}, fixedEnvironment());
  auto answer = client.answerChallenge(headers, body);
  if (answer) checkSignedPayment(*answer, limit);

  // The requirement fields one by one, as the payment layer reads them.
  const std::string_view json = (flags & 1) ? header : body;
  auto challenge = decodePaymentRequired(json);
  if (!challenge) return;
  for (const PaymentRequirement& requirement : challenge->Accepts) {
    (void)resolveTokenDomain(requirement);
    (void)usesPermit2(requirement);
    if (auto network = Network::parse(requirement.Network)) {
      const std::string& chain = network->chainId().decimal();
      require(!chain.empty() && (chain.size() == 1 || chain[0] != '0'),
              "a chain id with leading zeros", chain);
    }
    if (auto amount = AtomicAmount::parse(requirement.Amount)) {
      require(amount->text() == requirement.Amount && amount->value().str() == amount->digits(),
              "an amount's text and value disagree", requirement.Amount);
    }
    (void)positiveAtomic(requirement.Amount, "amount");
  }
}

void checkSettlement(std::string_view header) {
  const std::string encoded = base64Encode(header);
  auto decoded = base64Decode(encoded);
  require(decoded.has_value() && *decoded == header, "base64 does not round-trip");
  auto json = base64Decode(header);
  if (json) {
    require(base64Decode(base64Encode(*json)) == *json, "decoded base64 does not round-trip");
    (void)decodeSettlement(*json);
  }
  (void)decodeSettlement(header);
}

}  // namespace
}  // namespace quarnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::fuzz;
  if (size == 0) return 0;
  const auto flags = data[0];
  const auto rest = asText(data + 1, size - 1);
  const auto parts = splitInput(rest, "#SETTLE#", 2);
  const auto challenge = splitInput(parts[0], "#BODY#", 2);
  checkChallenge(flags, challenge[0], challenge.size() > 1 ? challenge[1] : std::string_view{});
  if (parts.size() > 1) checkSettlement(parts[1]);
  return 0;
}
