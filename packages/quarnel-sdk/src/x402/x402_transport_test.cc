/*
 * Drives PaymentTransport over a scripted base transport, so each test decides what the service
 * answers and then inspects exactly what was sent. A challenge() response offers the terms that
 * paymentClient() is set up to accept, and callRequest() supplies the call to be paid for. The
 * tests check that a 402 is paid once, that other answers and transport failures come back
 * untouched, and that a refused challenge leads to no second request. The number of recorded
 * requests matters as much as the answer, since a repeated send could mean a repeated payment.
 */
#include "x402/x402_transport.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "quarnel/base/base64.h"
#include "quarnel/sdk/evm.h"

namespace quarnel {
namespace {

namespace json = boost::json;

constexpr std::string_view kUSDC = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
constexpr std::string_view kReceiver = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";

// A transport that records what it is asked to send and answers from a script.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::deque<Result<HttpResponse>> answers)
      : answers_(std::move(answers)) {}

  Result<HttpResponse> roundTrip(const Context&, const HttpRequest& request) override {
    // The request is recorded before the script is consulted, so even a send that finds the script
    // empty is counted by sent().
    const std::lock_guard lock(mutex_);
    sent_.push_back(request);
    if (answers_.empty()) return fail("no more answers");
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  // Returns a copy made under the lock, so a test can index the requests without holding the
  // mutex.
  std::vector<HttpRequest> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Result<HttpResponse>> answers_;
  std::vector<HttpRequest> sent_;
};

HttpResponse response(int status, std::string body = "{}") {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The terms travel only in the base64 header; the body is an unrelated error object. Changing the
// amount alone is enough to turn an acceptable offer into one that the policy filters out.
HttpResponse challenge(std::string_view amount = "2500") {
  const json::object requirement{{"scheme", "exact"},   {"network", "eip155:8453"},
                                 {"asset", kUSDC},      {"amount", amount},
                                 {"payTo", kReceiver},  {"maxTimeoutSeconds", 60}};
  const json::object required{{"x402Version", 2}, {"accepts", json::array{requirement}}};
  HttpResponse r = response(402, R"({"error": "pay first"})");
  r.headers.set("PAYMENT-REQUIRED", base64Encode(json::serialize(required)));
  return r;
}

// The key is the hash of a fixed phrase, so every run signs as the same buyer. The policy is given
// 2500, which lets the default challenge through and refuses one for 2600.
std::shared_ptr<const PaymentClient> paymentClient() {
  Product product;
  product.Network = "eip155:8453";
  product.TokenAddress = std::string(kUSDC);
  product.ReceiverWallet = std::string(kReceiver);
  product.PriceUSDCAtomic = "2500";
  auto signer = PaymentSigner::fromKeyText(toHex(keccak256("quarnel test buyer"))).value();
  return std::make_shared<const PaymentClient>(product.Network, signer,
                                               std::vector{strictPaymentPolicy(product, 2500)});
}

// Nothing connects to this URL, because the scripted transport answers instead. It still matters
// as text: the refusal test expects it inside the error message.
HttpRequest callRequest() {
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:1/v1/products/p/call";
  request.body = R"({"text":"hello"})";
  request.headers.set("Content-Type", "application/json");
  request.headers.set("X-Client-Request-ID", "req_0123456789");
  return request;
}

TEST(PaymentTransport, AnswersA402OnceWithTheSameRequestAndAPayment) {
  struct Case {
    std::string name;
    int finalStatus;
  };
  // The answer to the paid attempt is final, whatever it is: a second 402 is not paid.
  for (const auto& c : {Case{"settled", 200}, Case{"refused again", 402}, Case{"failed", 500}}) {
    // The script holds exactly two answers. If the layer paid a second 402, the third send would
    // get "no more answers" and the ASSERT_TRUE below would fail.
    auto base = std::make_shared<ScriptedTransport>(
        std::deque<Result<HttpResponse>>{challenge(), c.finalStatus == 402 ? challenge()
                                                                            : response(c.finalStatus)});
    PaymentTransport layer(base, paymentClient());
    const auto answer = layer.roundTrip(Context::background(), callRequest());
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
    EXPECT_EQ(answer->status, c.finalStatus) << c.name;

    const auto sent = base->sent();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_FALSE(sent[0].headers.has("PAYMENT-SIGNATURE"));
    const auto payment = sent[1].headers.get("PAYMENT-SIGNATURE");
    ASSERT_TRUE(payment) << c.name;
    EXPECT_TRUE(base64Decode(*payment)) << c.name;
    EXPECT_EQ(sent[1].method, sent[0].method);
    EXPECT_EQ(sent[1].url, sent[0].url);
    EXPECT_EQ(sent[1].body, sent[0].body);
    // Taking the payment header off a copy and comparing the rest shows that paying adds that one
    // header and changes no other, so the client request ID stays the same on both attempts.
    HttpHeaders unpaid = sent[1].headers;
    unpaid.remove("PAYMENT-SIGNATURE");
    EXPECT_EQ(unpaid.fields(), sent[0].headers.fields()) << c.name;
  }
}

TEST(PaymentTransport, OtherAnswersAndTransportFailuresPassThrough) {
  for (const int status : {200, 201, 301, 400, 401, 403, 404, 500}) {
    auto base = std::make_shared<ScriptedTransport>(
        std::deque<Result<HttpResponse>>{response(status, "passed")});
    PaymentTransport layer(base, paymentClient());
    const auto answer = layer.roundTrip(Context::background(), callRequest());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, "passed");
    EXPECT_EQ(base->sent().size(), 1u);
  }
  auto base = std::make_shared<ScriptedTransport>(
      std::deque<Result<HttpResponse>>{std::unexpected(Error("connection refused"))});
  PaymentTransport layer(base, paymentClient());
  const auto answer = layer.roundTrip(Context::background(), callRequest());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "connection refused");
}

TEST(PaymentTransport, ARefusedChallengeIsNeitherPaidNorSentAgain) {
  // The header still holds a payable offer of 2500, so only the truncation flag can cause this
  // refusal.
  HttpResponse cut = challenge();
  cut.bodyTruncated = true;
  struct Case {
    std::string name;
    HttpResponse first;
    std::string want;
  };
  const Case cases[] = {
      {"price above the catalogue", challenge("2600"),
       "cannot fulfill V2 payment requirements: unsupported_scheme: "
       "all payment requirements were filtered out by policies"},
      {"no challenge", response(402, "pay up"),
       "failed to detect payment version: could not detect x402 version from response"},
      {"body cut at the read limit", cut,
       "failed to read response body: body is larger than 16777217 bytes"},
  };
  for (const auto& c : cases) {
    // The 200 behind the refused answer is there to expose a resend: the call would then succeed
    // and two requests would be recorded.
    auto base = std::make_shared<ScriptedTransport>(
        std::deque<Result<HttpResponse>>{c.first, response(200)});
    // Sending through HttpClient rather than calling the layer directly also covers the method and
    // URL prefix that ends up before the layer's own error text.
    const HttpClient http = HttpClient(std::chrono::seconds(5)).withTransport(
        std::make_shared<PaymentTransport>(base, paymentClient()));
    const auto answer = http.send(Context::background(), callRequest());
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().text(),
              "Post \"http://127.0.0.1:1/v1/products/p/call\": " + c.want) << c.name;
    ASSERT_EQ(base->sent().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace quarnel
