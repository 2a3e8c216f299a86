// Test support for the independent signature check in tests/e2e: reads, on standard
// input, {"key": <private key of a throwaway test account>, "challenges": [<x402
// version 2 challenge>, ...]} and writes {"headers": [...]}, one entry per challenge:
// the "PAYMENT-SIGNATURE" value that pays its first requirement, or {"error": text}.
// The catalogue entry is taken from that requirement, so the strict policy admits it.
#include <iostream>
#include <iterator>
#include <string>

#include <boost/json/serialize.hpp>

#include "quarnel/base/base64.h"
#include "quarnel/json/decode.h"
#include "quarnel/sdk/signer.h"
#include "x402/x402.h"

namespace {

namespace json = boost::json;

std::string text(const json::value& value) { return std::string(value.as_string()); }

json::value payFirst(const std::shared_ptr<const quarnel::PaymentSigner>& signer,
                     const json::object& challenge) {
  const json::object& first = challenge.at("accepts").at(0).as_object();
  quarnel::Product product;
  product.Network = text(first.at("network"));
  product.TokenAddress = text(first.at("asset"));
  product.ReceiverWallet = text(first.at("payTo"));
  product.PriceUSDCAtomic = text(first.at("amount"));
  const auto max =
      quarnel::AtomicAmount::parse(product.PriceUSDCAtomic).value_or(quarnel::AtomicAmount());
  const quarnel::PaymentClient client(product.Network, signer,
                                      {quarnel::strictPaymentPolicy(product, max)});
  quarnel::HttpHeaders headers;
  headers.set(quarnel::kPaymentRequiredHeader, quarnel::base64Encode(json::serialize(challenge)));
  const auto header = client.answerChallenge(headers, "");
  if (!header) return json::object{{"error", header.error().text()}};
  return json::value(*header);
}

}  // namespace

int main() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  const auto request = quarnel::parseJson(input);
  if (!request || !request->is_object()) {
    std::cerr << "input is not a JSON object\n";
    return 2;
  }
  try {
    const auto signer =
        quarnel::PaymentSigner::fromKeyText(text(request->at("key")));
    if (!signer) {
      std::cerr << "the key is not a signing key\n";
      return 2;
    }
    json::array headers;
    for (const json::value& challenge : request->at("challenges").as_array()) {
      headers.push_back(payFirst(*signer, challenge.as_object()));
    }
    std::cout << json::serialize(json::object{{"headers", std::move(headers)}}) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "bad input: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
