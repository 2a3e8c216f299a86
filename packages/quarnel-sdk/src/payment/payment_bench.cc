// The local cost of one paid call apart from the network: reading the challenge,
// choosing under the strict policy, hashing the typed data, signing, and encoding the
// payment header; first as a whole, then stage by stage.
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>

#include <string>

#include "quarnel/base/base64.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/json/writer.h"
#include "x402/x402.h"

namespace quarnel {
namespace {

namespace json = boost::json;

constexpr std::string_view kUSDC = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
constexpr std::string_view kReceiver = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";

// These terms equal those in challenge(): network, token, receiver and the price of 2500. The
// strict policy is built from them, so a value changed here alone would leave the benchmarks
// without a requirement to pay.
Product product() {
  Product p;
  p.Network = "eip155:8453";
  p.TokenAddress = std::string(kUSDC);
  p.ReceiverWallet = std::string(kReceiver);
  p.PriceUSDCAtomic = "2500";
  return p;
}

json::object challenge(bool permit2) {
  json::object requirement{{"scheme", "exact"},  {"network", "eip155:8453"},
                           {"asset", kUSDC},     {"amount", "2500"},
                           {"payTo", kReceiver}, {"maxTimeoutSeconds", 60},
                           {"extra", {{"name", "USD Coin"}, {"version", "2"}}}};
  // The rest of the requirement stays the same, so the two runs of BM_AnswerChallenge differ in
  // the transfer method alone.
  if (permit2) requirement["extra"].as_object()["assetTransferMethod"] = "permit2";
  return {{"x402Version", 2},
          {"resource", {{"url", "https://api.example/v1/products/p/call"}}},
          {"accepts", json::array{requirement}}};
}

std::shared_ptr<const PaymentSigner> signer() {
  // The key is the hash of a fixed phrase, so each run signs with the same buyer.
  return PaymentSigner::fromKeyText(toHex(keccak256("quarnel benchmark buyer"))).value();
}

HttpHeaders challengeHeaders(bool permit2) {
  HttpHeaders headers;
  headers.set(kPaymentRequiredHeader, base64Encode(json::serialize(challenge(permit2))));
  return headers;
}

void BM_AnswerChallenge(benchmark::State& state) {
  const bool permit2 = state.range(0) != 0;
  // Client and headers are built before the loop, which leaves answerChallenge as the timed work.
  const PaymentClient client(product().Network, signer(), {strictPaymentPolicy(product(), 2500)});
  const HttpHeaders headers = challengeHeaders(permit2);
  for (auto _ : state) {
    auto header = client.answerChallenge(headers, "");
    // Without this check the time of a refused challenge would pass for the time of a payment.
    if (!header) state.SkipWithError(header.error().text().c_str());
    benchmark::DoNotOptimize(header);
  }
  state.SetLabel(permit2 ? "Permit2" : "EIP-3009");
}
// Argument 0 runs the EIP-3009 challenge and argument 1 the Permit2 one.
BENCHMARK(BM_AnswerChallenge)->Arg(0)->Arg(1);

void BM_DecodeChallenge(benchmark::State& state) {
  // A copy is taken because the HttpHeaders it is read from is a temporary that ends with this
  // statement.
  const std::string header = *challengeHeaders(false).get(kPaymentRequiredHeader);
  for (auto _ : state) {
    auto decoded = decodePaymentRequiredHeader(header);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeChallenge);

void BM_SelectUnderPolicy(benchmark::State& state) {
  const PaymentClient client(product().Network, signer(), {strictPaymentPolicy(product(), 2500)});
  // The challenge is decoded once here, so that the loop measures the choice and not the decoding.
  const auto accepts =
      decodePaymentRequiredHeader(*challengeHeaders(false).get(kPaymentRequiredHeader))->Accepts;
  for (auto _ : state) {
    auto chosen = client.select(accepts);
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_SelectUnderPolicy);

void BM_TypedDataDigest(benchmark::State& state) {
  const auto accepts =
      decodePaymentRequiredHeader(*challengeHeaders(false).get(kPaymentRequiredHeader))->Accepts;
  // The typed data is made once and the loop hashes the same message each time; building the
  // payload is not part of the figure.
  const auto data =
      eip3009Payload(accepts.at(0), *signer(), systemPaymentEnvironment())->typedData;
  for (auto _ : state) {
    auto digest = typedDataDigest(data);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_TypedDataDigest);

void BM_SignDigest(benchmark::State& state) {
  const auto key = signer();
  // The digest is fixed and needs no real payment behind it, since signDigest is handed nothing
  // but the 32 bytes.
  const Hash32 digest = keccak256("one payment");
  for (auto _ : state) {
    auto signature = key->signDigest(digest);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_SignDigest);

void BM_EncodePaymentHeader(benchmark::State& state) {
  const PaymentClient client(product().Network, signer(), {strictPaymentPolicy(product(), 2500)});
  // Choosing and signing happen here, before timing starts. What remains for the loop is the JSON
  // text and its base64 form.
  const auto payment =
      client.createPayment(*decodePaymentRequiredHeader(
          *challengeHeaders(false).get(kPaymentRequiredHeader)));
  for (auto _ : state) {
    // A new writer is made in each round, so its construction counts towards the result.
    JsonWriter writer(JsonLayout::Compact);
    writer.generic(*payment);
    auto header = base64Encode(writer.finish().value());
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_EncodePaymentHeader);

}  // namespace
}  // namespace quarnel
