/*
 * Runs whole paid calls against a local HTTP marketplace and checks the caller's result, the
 * requests that reached the call path and how often the signer was read. The PaidCall fixture
 * serves the catalogue and sends each POST to its unpaid or paid handler, depending on whether the
 * request carries a payment. A test replaces those handlers before it calls, which is how a bad
 * challenge or a bad answer is staged. ObservedCall adds an observer that records the stages of a
 * call and can refuse one of them. Two tests use randomRequestID and encodeRequestBody directly,
 * without a server.
 */
#include "payment/payment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quarnel/base/base64.h"
#include "quarnel/testing/local_server.h"
#include "quarnel/testing/paid_market.h"
#include "quarnel/sdk/eip3009.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/http_trace.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

namespace json = boost::json;
using testing::base64JSON;
using testing::challengeFor;
using testing::exactRequirement;
using testing::kCallPath;
using testing::kReceiver;
using testing::kRef;
using testing::kUSDC;
using testing::LocalServer;
using testing::RecordedRequest;

// A report that passes the settlement checks; tests change one member at a time to break it. The
// unknown key shows that members the client does not know are tolerated.
json::object settled() {
  return {{"success", true},
          {"transaction", "0xfeed"},
          {"network", "eip155:8453"},
          {"payer", "0xbuyer"},
          {"unknownKey", 1}};
}

// A missing header and an empty one both give "", so tests that need to know whether a header was
// sent count it instead.
std::string header(const RecordedRequest& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// The local marketplace: GET /v1/products and the call path of its product, which
// asks for payment unless the request carries one and then answers as told.
class PaidCall : public ::testing::Test {
 protected:
  using Handler = LocalServer::Handler;

  // The defaults form a call that succeeds: the catalogue price, the challenge and the usual limit
  // are all 2500. A test then changes just the part it is about.
  void SetUp() override {
    signer_ = PaymentSigner::fromKeyText(toHex(keccak256("quarnel test buyer"))).value();
    serveProducts({product()});
    unpaid = ask(challengeFor({exactRequirement()}));
    paid = answer(200, R"({"verdict": "safe"})", settled(), "ord_42");
    server.handle("POST", std::string(kCallPath), [this](const auto& req, auto& res) {
      // Chosen when the request arrives, so a handler replaced after SetUp takes effect. The copy
      // keeps the running handler alive if the member is assigned meanwhile.
      const Handler handler = req.has_header("PAYMENT-SIGNATURE") ? paid : unpaid;
      handler(req, res);
    });
  }

  // Held handlers return once the server stops, before the handlers they copied die.
  void TearDown() override { server.stop(); }

  // The token address in lower case, a text field and a file field.
  static json::object product(std::string_view price = "2500") {
    return testing::glimmetProduct(
        {.price = std::string(price),
         .tokenAddress = toLower(kUSDC),
         .requestSchema =
             R"([{"name": "text", "label": "Text", "type": "string", "required": true},
                 {"name": "upload", "label": "Upload", "type": "file"}])"});
  }

  void serveProducts(json::array products) { testing::serveProducts(server, std::move(products)); }

  // The challenge travels in the header alone; the body is an ordinary error object without
  // payment terms.
  static Handler ask(const json::object& required) {
    return [value = base64JSON(required)](const auto&, auto& res) {
      res.status = 402;
      res.set_header("PAYMENT-REQUIRED", value);
      res.set_content(R"({"error": "payment required"})", "application/json");
    };
  }

  // Without a report, or with an empty order ID, the header in question is left out altogether
  // instead of being sent empty.
  static Handler answer(int status, std::string body, std::optional<json::object> report,
                        std::string orderID = "") {
    return [=](const auto&, auto& res) {
      res.status = status;
      if (report) res.set_header("PAYMENT-RESPONSE", base64JSON(*report));
      if (!orderID.empty()) res.set_header("X-Order-ID", orderID);
      res.set_content(body, "application/json");
    };
  }

  // Each use makes a new Client, so nothing a Client keeps carries over from one call to the next.
  // Its signer callback uses the fixture's counter and error.
  Client client() {
    auto made = NewClient(server.baseURL(), nullptr, std::chrono::seconds(20), "", {}, false,
                          [this](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
                            // Counted before the error is looked at, so a failed read counts as
                            // well.
                            ++signerReads;
                            if (signerError) return fail(*signerError);
                            return signer_;
                          });
    EXPECT_TRUE(made) << made.error().text();
    return *made;
  }

  // Runs one call with arguments that succeed by default. The blank key makes the library generate
  // one.
  Result<CallResult> call(std::string_view limit = "2500", std::string_view key = "",
                          std::string_view ref = kRef,
                          json::object params = {{"text", "hello"}},
                          std::map<std::string, std::string> files = {}) {
    return client().CallService(Context::background(), ref, params, files, limit, key);
  }

  // The requests that reached the call path.
  std::vector<RecordedRequest> calls() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == "POST") out.push_back(std::move(r));
    }
    return out;
  }

  // Counts payment headers over the whole life of the server, not for the latest call; a test with
  // several calls must allow for the earlier ones.
  std::size_t payments() const {
    std::size_t n = 0;
    for (const auto& r : calls()) n += r.headers.count("PAYMENT-SIGNATURE");
    return n;
  }

  std::string callURL() const { return server.url(kCallPath); }

  LocalServer server;
  Handler unpaid, paid;
  std::shared_ptr<PaymentSigner> signer_;
  std::atomic<int> signerReads = 0;
  // When set, the signer callback fails with this error instead of returning signer_.
  std::optional<Error> signerError;
};

TEST_F(PaidCall, PaysTheChallengeOnceAndReturnsTheSettledResult) {
  // The limit of 3000 lies above the price, so the payment checked below must be for 2500 and not
  // for the limit. The blanks around the key must be gone when it is sent.
  const auto result = call("3000", "  order-key-0001 ");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->ServiceRef, "glimmet-safety-scan@4");
  EXPECT_EQ(result->ProductID, "prod_1");
  EXPECT_EQ(result->OrderID, "ord_42");
  // Buyer comes from the signer, while Payer further down is whatever the marketplace reported;
  // the two differ here on purpose of the test data.
  EXPECT_EQ(result->Buyer, signer_->addressText());
  EXPECT_EQ(result->Response, R"({"verdict": "safe"})");
  ASSERT_TRUE(result->Settlement);
  EXPECT_TRUE(result->Settlement->Success);
  EXPECT_EQ(result->Settlement->Transaction, "0xfeed");
  EXPECT_EQ(result->Settlement->Payer, "0xbuyer");
  // One read serves both attempts.
  EXPECT_EQ(signerReads, 1);

  const auto sent = calls();
  ASSERT_EQ(sent.size(), 2u);
  const RecordedRequest& first = sent[0];
  const RecordedRequest& second = sent[1];
  // The paid attempt must repeat the unpaid one, with the same body and the same key; only the
  // payment header is added.
  for (const RecordedRequest* r : {&first, &second}) {
    EXPECT_EQ(r->target, kCallPath);
    EXPECT_EQ(r->body, R"({"text":"hello"})");
    EXPECT_EQ(header(*r, "X-Client-Request-ID"), "order-key-0001");
    EXPECT_EQ(header(*r, "User-Agent"), "quarnel-sdk/0.1");
    EXPECT_EQ(header(*r, "Accept"), "application/json");
    EXPECT_EQ(header(*r, "Content-Type"), "application/json");
  }
  EXPECT_EQ(first.headers.count("PAYMENT-SIGNATURE"), 0u);
  ASSERT_EQ(second.headers.count("PAYMENT-SIGNATURE"), 1u);

  // The payment pays the catalogue's terms, signed by the buyer.
  const auto payment =
      json::parse(base64Decode(header(second, "PAYMENT-SIGNATURE")).value()).as_object();
  // The chosen requirement goes back as it came, and so does the challenge's resource.
  EXPECT_EQ(payment.at("accepted"), json::value(exactRequirement()));
  EXPECT_EQ(payment.at("resource"), challengeFor({}).at("resource"));
  const json::object& auth = payment.at("payload").at("authorization").as_object();
  EXPECT_EQ(auth.at("value").as_string(), "2500");
  EXPECT_EQ(auth.at("to").as_string(), kReceiver);
  // The builder's type table is checked against the standard in x402_test.cc.
  const TypedData data = transferWithAuthorizationData(
      TokenDomain{Address::parse(kUSDC).value(), "USD Coin", "2"}, ChainId::parse("8453").value(),
      auth);
  Signature signature{};
  const std::string_view signatureHex = payment.at("payload").at("signature").as_string();
  // The first two characters, "0x", are dropped before decoding.
  ASSERT_TRUE(decodeHex(signatureHex.substr(2), signature));
  EXPECT_EQ(recoverAddress(typedDataDigest(data).value(), signature).value().checksummed(),
            signer_->addressText());
}

TEST_F(PaidCall, ItsJSONFormLeavesOutAnAbsentOrderID) {
  // An empty body with status 200 is accepted as a result and comes back as the JSON text null.
  paid = answer(200, "", settled());
  const auto result = call();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->OrderID, "");
  EXPECT_EQ(result->Response, "null");
  const auto json = encodeJson(*result, JsonLayout::Compact);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("orderId"), std::string::npos) << *json;
}

TEST_F(PaidCall, LocalRefusalsSendNothingAndReadNoKey) {
  // The second product has a price that is not an integer. It must not disturb calls to the first
  // one, and only the case that names broken-price@1 meets it.
  serveProducts({product(), [] {
                   json::object p = product("25.00");
                   p["id"] = "prod_2";
                   p["slug"] = "broken-price";
                   p["version"] = 1;
                   return p;
                 }()});
  struct Case {
    std::string name;
    std::string ref, limit;
    json::object params;
    std::map<std::string, std::string> files;
    std::string want;
  };
  const auto text = json::object{{"text", "hello"}};
  // The first two rows also carry a bad limit, and the expected texts show that the service
  // reference is judged before it. "+0002499" is read as 2499, so sign and zeros do not help a
  // limit past the price of 2500.
  const Case cases[] = {
      {"no version, and a bad limit", "glimmet-safety-scan", "x", text, {},
       "a versioned serviceRef such as slug@3 is required"},
      {"version changed, and a bad limit", "glimmet-safety-scan@3", "0", text, {},
       "service version changed: requested glimmet-safety-scan@3, current glimmet-safety-scan@4"},
      {"limit zero", std::string(kRef), "0", text, {},
       "maxAmountAtomic must be a positive base-10 integer"},
      {"limit negative", std::string(kRef), "-1", text, {},
       "maxAmountAtomic must be a positive base-10 integer"},
      {"limit a fraction", std::string(kRef), "2500.0", text, {},
       "maxAmountAtomic must be a positive base-10 integer"},
      {"price above the limit", std::string(kRef), "2499", text, {},
       "quoted amount 2500 exceeds maxAmountAtomic 2499"},
      {"limit with sign and zeros", std::string(kRef), "+0002499", text, {},
       "quoted amount 2500 exceeds maxAmountAtomic 2499"},
      {"catalogue price not an integer", "broken-price@1", "99999", text, {},
       "catalog price must be a positive base-10 integer"},
      {"required parameter missing", std::string(kRef), "2500", {}, {},
       "required field \"text\" is missing"},
      {"file not a file field", std::string(kRef), "2500", text, {{"text", "/etc/hostname"}},
       "\"text\" is not a file field in this service"},
      {"parameter that JSON cannot carry", std::string(kRef), "2500",
       {{"text", std::numeric_limits<double>::quiet_NaN()}}, {},
       "request parameters cannot be encoded as JSON"},
  };
  for (const auto& c : cases) {
    const auto result = call(c.limit, "", c.ref, c.params, c.files);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.want) << c.name;
  }
  // Not even the unpaid attempt may go out, and the signer callback must not run, for a mistake
  // that can be found locally.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(signerReads, 0);
}

TEST_F(PaidCall, APriceEqualToTheLimitProceeds) {
  ASSERT_TRUE(call("2500"));
  // Blanks, sign and zeros are removed and leave 2500, which equals the price and is therefore
  // enough.
  ASSERT_TRUE(call("  +0002500\n"));
  EXPECT_EQ(payments(), 2u);
}

TEST_F(PaidCall, WithoutAKeyNothingIsSent) {
  // The callback now fails, and the call must pass its error on unchanged. That no POST was
  // recorded shows that the signer is read before the unpaid attempt.
  signerError = Error(ErrSignerNotConfigured, std::string(ErrSignerNotConfigured.name));
  const auto result = call();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrSignerNotConfigured));
  EXPECT_EQ(result.error().text(),
            "signer is not configured; run `quarnel signer import` in a trusted terminal");
  EXPECT_TRUE(calls().empty());
}

TEST_F(PaidCall, IdempotencyKeys) {
  struct Case {
    std::string given, sent;  // sent empty: refused
  };
  // The limits count bytes, not characters: four of these make 8 bytes and pass, while 65 make 130
  // and are refused, although 65 characters would lie within 8 to 128.
  const std::string eAcute = "\u00e9";  // two bytes
  std::string fourAcute, sixtyFiveAcute;
  for (int i = 0; i < 4; ++i) fourAcute += eAcute;
  for (int i = 0; i < 65; ++i) sixtyFiveAcute += eAcute;
  // Length is judged after trimming: "  abc  " has 7 bytes but leaves 3. The ideographic space
  // U+3000 is trimmed like a blank or a tab.
  const Case cases[] = {
      {std::string(7, 'k'), ""},
      {std::string(8, 'k'), std::string(8, 'k')},
      {std::string(128, 'k'), std::string(128, 'k')},
      {std::string(129, 'k'), ""},
      {" \t key-0001 \u3000", "key-0001"},
      {"  abc  ", ""},
      {fourAcute, fourAcute},
      {sixtyFiveAcute, ""},
  };
  for (const auto& c : cases) {
    // The server's record grows from case to case, so the requests of this call are those from
    // index before onwards.
    const std::size_t before = calls().size();
    const int reads = signerReads;
    const auto result = call("2500", c.given);
    EXPECT_EQ(signerReads, reads + 1) << quote(c.given);  // the key is checked after the signer
    if (c.sent.empty()) {
      ASSERT_FALSE(result) << quote(c.given);
      EXPECT_EQ(result.error().text(), "idempotencyKey must contain 8 to 128 characters");
      EXPECT_EQ(calls().size(), before) << quote(c.given);
    } else {
      ASSERT_TRUE(result) << quote(c.given) << ": " << result.error().text();
      const auto sent = calls();
      // One unpaid and one paid request, and both must carry the trimmed key.
      ASSERT_EQ(sent.size(), before + 2);
      EXPECT_EQ(header(sent[before], "X-Client-Request-ID"), c.sent);
      EXPECT_EQ(header(sent[before + 1], "X-Client-Request-ID"), c.sent);
    }
  }
}

TEST_F(PaidCall, ABlankKeyIsReplacedByAFreshRandomOne) {
  std::set<std::string> keys;
  // Keys made of white space count as not given, so they are replaced where "  abc  " would be
  // refused as too short.
  for (const char* blank : {"", "   ", "\n"}) {
    ASSERT_TRUE(call("2500", blank));
    const auto sent = calls();
    const std::string key = header(sent.back(), "X-Client-Request-ID");
    EXPECT_EQ(header(sent[sent.size() - 2], "X-Client-Request-ID"), key);
    // 4 bytes of "req_" and 32 digits make 36; the search for other characters starts behind the
    // prefix.
    ASSERT_EQ(key.size(), 36u) << key;
    EXPECT_TRUE(key.starts_with("req_")) << key;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 4), std::string::npos) << key;
    keys.insert(key);
  }
  // Three calls, three different keys: one that came back would let two orders share an identity.
  EXPECT_EQ(keys.size(), 3u);
}

TEST(RandomRequestID, FailsWithoutARandomSource) {
  const auto id = randomRequestID(
      [](std::span<std::uint8_t>) -> Result<void> { return fail("no entropy"); });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "could not generate an idempotency key");
  const auto fixed = randomRequestID([](std::span<std::uint8_t> out) -> Result<void> {
    // Filling the 16 bytes with 0xf0 to 0xff makes the expected text readable and shows that the
    // digits follow the order of the bytes.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xf0 + i);
    return {};
  });
  EXPECT_EQ(fixed.value(), "req_f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST_F(PaidCall, ChallengesThatMustNotBePaid) {
  // Each of these challenges differs from the payable one in a single term, so the refusal can be
  // traced to that term.
  json::object otherNetwork = exactRequirement();
  otherNetwork["network"] = "eip155:84532";
  json::object otherAsset = exactRequirement();
  otherAsset["asset"] = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
  struct Case {
    std::string name;
    Handler unpaid;
    std::string cause;
  };
  // The network is ruled out before the policy is asked, which gives the first text; price and
  // token are ruled out by the policy. "02500" is refused although it equals 2500 as a number, so
  // an amount must match the catalogue's form too.
  const Case cases[] = {
      {"another network", ask(challengeFor({otherNetwork})),
       "cannot fulfill V2 payment requirements: unsupported_scheme: "
       "no supported payment schemes available"},
      {"a higher price", ask(challengeFor({exactRequirement("2600")})),
       "cannot fulfill V2 payment requirements: unsupported_scheme: "
       "all payment requirements were filtered out by policies"},
      {"the price with a leading zero", ask(challengeFor({exactRequirement("02500")})),
       "cannot fulfill V2 payment requirements: unsupported_scheme: "
       "all payment requirements were filtered out by policies"},
      {"another token", ask(challengeFor({otherAsset})),
       "cannot fulfill V2 payment requirements: unsupported_scheme: "
       "all payment requirements were filtered out by policies"},
      {"version 1 in the body",
       answer(402, R"({"x402Version": 1, "accepts": [{"scheme": "exact", "network": "base",
                        "maxAmountRequired": "2500", "payTo": "0x1", "asset": "0x2"}]})",
              std::nullopt),
       "cannot fulfill V1 payment requirements: unsupported_scheme: "
       "no supported payment schemes available"},
      {"no challenge", answer(402, R"({"error": "pay"})", std::nullopt),
       "failed to detect payment version: could not detect x402 version from response"},
  };
  for (const auto& c : cases) {
    unpaid = c.unpaid;
    const std::size_t before = calls().size();
    const auto result = call();
    ASSERT_FALSE(result) << c.name;
    // The refusal appears as a failure of the request, with the method and address in front of its
    // cause.
    EXPECT_EQ(result.error().text(), "Post " + quote(callURL()) + ": " + c.cause) << c.name;
    // The unpaid attempt was made and nothing followed it.
    EXPECT_EQ(calls().size(), before + 1) << c.name;
  }
  EXPECT_EQ(payments(), 0u);
}

TEST_F(PaidCall, AChallengeInThe402BodyIsPaidLikeOneInTheHeader) {
  // With no report given, answer adds no header at all, so the body is the only place where the
  // terms can be found.
  unpaid = answer(402, json::serialize(challengeFor({exactRequirement()})), std::nullopt);
  const auto result = call();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(payments(), 1u);
}

TEST_F(PaidCall, TheFinalAnswerMustBeASettledSuccess) {
  json::object unsettled = settled();
  unsettled["success"] = false;
  json::object blankTransaction = settled();
  // Blanks must not pass for a transaction identifier.
  blankTransaction["transaction"] = "  ";
  json::object noNetwork = settled();
  noNetwork.erase("network");
  json::object upperNetwork = settled();
  // Networks are compared without regard to letter case, so this one is accepted.
  upperNetwork["network"] = "EIP155:8453";
  json::object otherNetwork = settled();
  otherNetwork["network"] = "eip155:84532";
  json::object wrongKind = settled();
  wrongKind["success"] = "yes";
  const std::string missing = "paid response is missing a valid PAYMENT-RESPONSE header";
  struct Case {
    std::string name;
    Handler paid;
    std::string want;  // empty: accepted
    // Zero stands for an error that is not an APIError.
    int status = 0;    // of the APIError, if one
  };
  // Sends the value as it stands under the given name, which allows reports that answer could not
  // make. The status is left at the server's default for success.
  const auto raw = [](std::string name, std::string value) -> Handler {
    return [=](const auto&, auto& res) {
      res.set_header(name, value);
      res.set_content("{}", "application/json");
    };
  };
  // The rows also fix the order of the checks. A body that is not JSON is reported before the
  // status, so 502 with plain text is "invalid JSON"; a failing status is reported before the
  // report, so 500 fails even with a settled one. A JSON null counts as a report that did not
  // settle, not as a missing one.
  const Case cases[] = {
      {"settled", answer(200, "{}", settled()), ""},
      {"network in other letter case", answer(200, "{}", upperNetwork), ""},
      {"no network", answer(200, "{}", noNetwork), ""},
      {"other network", answer(200, "{}", otherNetwork),
       "settlement network does not match the service quote"},
      {"not a success", answer(200, "{}", unsettled), "x402 payment was not settled"},
      {"blank transaction", answer(200, "{}", blankTransaction), "x402 payment was not settled"},
      {"no report", answer(200, "{}", std::nullopt), missing},
      {"report not base64", raw("PAYMENT-RESPONSE", "{not base64}"), missing},
      {"report of the wrong shape", answer(200, "{}", wrongKind), missing},
      {"report that is JSON null", raw("Payment-Response", base64Encode("null")),
       "x402 payment was not settled"},
      {"only the older header", raw("X-PAYMENT-RESPONSE", base64JSON(settled())), ""},
      {"both headers: the newer decides",
       [](const auto&, auto& res) {
         // The older header holds a good report, but it is not used as a fallback once the newer
         // one is present and unreadable.
         res.set_header("X-PAYMENT-RESPONSE", base64JSON(settled()));
         res.set_header("PAYMENT-RESPONSE", "!");
         res.set_content("{}", "application/json");
       },
       missing},
      {"both headers: a bad older one is ignored",
       [](const auto&, auto& res) {
         res.set_header("PAYMENT-RESPONSE", base64JSON(settled()));
         res.set_header("X-PAYMENT-RESPONSE", "!");
         res.set_content("{}", "application/json");
       },
       ""},
      {"asked to pay again", ask(challengeFor({exactRequirement()})), "paid service call failed (HTTP 402)",
       402},
      {"service error", answer(500, R"({"error": "boom"})", settled()),
       "paid service call failed (HTTP 500)", 500},
      {"success that is not JSON", answer(200, "<html>ok</html>", settled()),
       "API returned invalid JSON with HTTP 200"},
      {"error that is not JSON", answer(502, "Bad Gateway", settled()),
       "API returned invalid JSON with HTTP 502"},
  };
  for (const auto& c : cases) {
    paid = c.paid;
    const std::size_t before = calls().size();
    const auto result = call();
    EXPECT_EQ(calls().size(), before + 2) << c.name;  // never a third attempt
    if (c.want.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.want) << c.name;
    const auto* api = result.error().as<APIError>();
    // An APIError must be there exactly when the row names a status.
    EXPECT_EQ(api != nullptr, c.status != 0) << c.name;
    if (api != nullptr) {
      EXPECT_EQ(api->Status, c.status) << c.name;
    }
  }
}

TEST_F(PaidCall, ASuccessWithoutAnyPaymentIsNotAccepted) {
  // The service answers at once without asking for payment. The call demands a settlement report
  // even so, and since no challenge came, nothing is signed or sent a second time.
  unpaid = answer(200, R"({"free": true})", std::nullopt);
  const auto result = call();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "paid response is missing a valid PAYMENT-RESPONSE header");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(payments(), 0u);
}

TEST_F(PaidCall, TheOrderIDHeaderIsFoundInAnyLetterCase) {
  paid = [](const auto&, auto& res) {
    res.set_header("x-order-id", "ord_lower");
    res.set_header("PAYMENT-RESPONSE", base64JSON(settled()));
    // The body is an array, which shows that a result need not be a JSON object.
    res.set_content("[1]", "application/json");
  };
  const auto result = call();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->OrderID, "ord_lower");
  EXPECT_EQ(result->Response, "[1]");
}

// Holds the request that reaches it (until the server stops) and tells when it came.
LocalServer::Handler holdAndSignal(LocalServer& server, std::shared_ptr<std::promise<void>> came) {
  // The promise is shared, so it lives as long as the handler does. It can be fulfilled once only:
  // a second request to the same handler would throw.
  return [&server, came](const auto&, auto& res) {
    // Signalled before the hold, or the test would wait for a request that is itself waiting.
    came->set_value();
    server.hold(std::chrono::seconds(60));
    res.status = 503;
  };
}

// Cancelling abandons the unpaid attempt; once the paid request is out, the call waits
// for its answer, so the settled order reaches the caller.
TEST_F(PaidCall, CancellingEndsTheExchangeOnlyUntilThePaidRequestIsSent) {
  // The case without payment must come first: the server's record is kept between the rounds, and
  // the count at the end expects 0 and then 1.
  for (const bool whilePaying : {false, true}) {
    auto came = std::make_shared<std::promise<void>>();
    auto arrived = came->get_future();
    auto cancelled = std::make_shared<std::promise<void>>();
    // A shared future can be copied, as the handler that captures it must be.
    auto cancelDone = cancelled->get_future().share();
    unpaid = whilePaying ? ask(challengeFor({exactRequirement()})) : holdAndSignal(server, came);
    paid = [&, came, cancelDone, settle = answer(200, R"({"late": true})", settled(), "ord_late")](
               const auto& req, auto& res) {
      if (!whilePaying) return settle(req, res);
      // Tells the canceller that the paid request is here, then waits until the cancellation is
      // done. The answer therefore always leaves after it, and the outcome does not depend on
      // timing.
      came->set_value();
      cancelDone.wait();
      settle(req, res);
    };
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // CallService blocks this thread, so another has to cancel. It waits for the request first,
    // which keeps the cancellation from arriving before the exchange it is meant to meet.
    std::thread canceller([&arrived, cancelled, cancel = cancel] {
      arrived.wait();
      cancel();
      cancelled->set_value();
    });
    const auto result = client().CallService(ctx, kRef, {{"text", "hi"}}, {}, "2500", "");
    canceller.join();
    if (whilePaying) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->OrderID, "ord_late");
      EXPECT_EQ(result->Response, R"({"late": true})");
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is(ErrContextCanceled)) << result.error().text();
      EXPECT_EQ(result.error().text(), "Post " + quote(callURL()) + ": context canceled");
    }
    EXPECT_EQ(payments(), whilePaying ? 1u : 0u);
  }
}

// A cancellation that comes while the payment is signed stops the call before the paid
// request: nothing is paid, and the error is the context's, not a possible payment.
TEST_F(PaidCall, CancellingBeforeThePaidRequestSendsNoPayment) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  CallOptions options{.ServiceRef = std::string(kRef),
                      .Parameters = {{"text", "hi"}},
                      .Files = {},
                      .MaxAmountAtomic = "2500",
                      .IdempotencyKey = "",
                      .Expected = std::nullopt,
                      .Observer = [cancel = cancel](const CallEvent& event) -> Result<void> {
                        // The observer cancels and still returns success, so what stops the call
                        // is the context and not a refusal by the observer.
                        if (event.Stage == CallStage::PaymentSigned) cancel();
                        return {};
                      }};
  const auto result = client().CallService(ctx, options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrContextCanceled)) << result.error().text();
  EXPECT_FALSE(result.error().is(ErrPaymentMayHaveSettled)) << result.error().text();
  // The payment existed, signed, when the call was cancelled; it must not have left the client.
  EXPECT_EQ(payments(), 0u);
}

TEST(RequestBody, CompactWithSortedKeysAndAttachmentsAsRecords) {
  RequestObject request;
  // The input is out of order at both levels. Keys sort by byte value, which puts "Upper" before
  // "alpha", and nested objects are sorted too, while arrays keep their order.
  request.parameters = json::parse(R"({"zeta": 1, "alpha": {"b": 2, "a": [true, null]},
                                       "Upper": "x", "mid": 2.5})").as_object();
  // Attachments take their place among the parameters by key: "doc" lands between "alpha" and
  // "mid". Inside a record the order is fixed as name, contentType, base64 and is not sorted.
  request.files["doc"] = encodedFile{.Name = "a.pdf", .ContentType = "application/pdf", .Base64 = "JVBE"};
  request.files["zz"] = encodedFile{.Name = "b", .ContentType = "text/plain", .Base64 = ""};
  const auto body = encodeRequestBody(request);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body,
            R"({"Upper":"x","alpha":{"a":[true,null],"b":2},)"
            R"("doc":{"name":"a.pdf","contentType":"application/pdf","base64":"JVBE"},)"
            R"("mid":2.5,"zeta":1,"zz":{"name":"b","contentType":"text/plain","base64":""}})");

  // JSON has no form for infinity, and one such value refuses the whole body.
  request.parameters["bad"] = std::numeric_limits<double>::infinity();
  const auto refused = encodeRequestBody(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "request parameters cannot be encoded as JSON");
}

// The debug trace of a paid call shows the catalogue read, the 402 challenge and the
// paid request with its answer, and never the payment signature itself.
TEST_F(PaidCall, DebugTraceShowsEveryExchangeButNeverThePayment) {
  std::vector<HttpExchangeTrace> traces;
  std::string text;
  // Each exchange is kept both as a record and as formatted text: the records are checked for
  // order and status, the text for what it reveals.
  auto http = NewTracingHTTPClient(std::chrono::seconds(20), [&](const HttpExchangeTrace& t) {
    traces.push_back(t);
    text += FormatHttpTrace(t);
  });
  auto made = NewClient(server.baseURL(), http, {}, "", {}, false,
                        [this](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
                          return signer_;
                        });
  ASSERT_TRUE(made) << made.error().text();
  auto result = made->CallService(Context::background(), kRef, {{"text", "hello"}}, {}, "2500", "");
  ASSERT_TRUE(result) << result.error().text();

  // The catalogue read, the unpaid attempt and the paid one, in that order.
  ASSERT_EQ(traces.size(), 3u) << text;
  EXPECT_EQ(traces[0].Method, "GET");
  EXPECT_EQ(traces[0].URL, server.url("/v1/products"));
  EXPECT_EQ(traces[1].Status, 402);
  EXPECT_EQ(traces[2].Status, 200);
  EXPECT_EQ(traces[2].URL, callURL());
  EXPECT_GT(traces[2].RequestBodyBytes, 0u);

  const auto sent = calls();
  ASSERT_EQ(sent.size(), 2u);
  const std::string signature = header(sent[1], "PAYMENT-SIGNATURE");
  // The length is checked first because the searches below would prove little with a very short
  // value, and the slice taken from its middle needs enough characters behind it.
  ASSERT_GT(signature.size(), 40u);
  EXPECT_FALSE(text.contains(signature)) << text;
  // Nor any sizeable piece of it: the signed payload's base64 must not leak in parts.
  EXPECT_FALSE(text.contains(signature.substr(signature.size() / 2, 24))) << text;
  EXPECT_TRUE(text.contains("  > PAYMENT-SIGNATURE: [redacted]\n")) << text;
  EXPECT_TRUE(text.contains(" -> 402 in ")) << text;
  EXPECT_TRUE(text.contains("  < PAYMENT-REQUIRED: ")) << text;
  EXPECT_TRUE(text.contains("  < PAYMENT-RESPONSE: ")) << text;
  // Both sides are lowered, so the check does not depend on how the header's name is spelled in
  // the trace.
  EXPECT_TRUE(toLower(text).contains("  > x-client-request-id: " +
                                     toLower(header(sent[1], "X-Client-Request-ID"))))
      << text;
}

}  // namespace
}  // namespace quarnel

namespace quarnel {
namespace {

// Records what a call's observer is told, and refuses at one stage when asked.
struct StageLog {
  std::vector<CallEvent> events;
  // Empty by default, and an empty optional equals no stage, so nothing is refused.
  std::optional<CallStage> refuseAt;

  // The returned function points back to this object, so the log must stay in place until the call
  // has ended.
  CallObserver observer() {
    return [this](const CallEvent& event) -> Result<void> {
      // Recorded before the refusal, so a refused stage is still the last one in the log.
      events.push_back(event);
      if (refuseAt == event.Stage) return fail("operator says no");
      return {};
    };
  }
  std::vector<CallStage> stages() const {
    std::vector<CallStage> out;
    for (const auto& e : events) out.push_back(e.Stage);
    return out;
  }
};

// Keeps the marketplace of PaidCall and adds calls that report to a StageLog. The key is fixed,
// because the events and recovery facts are compared with it.
class ObservedCall : public PaidCall {
 protected:
  Result<CallResult> observedCall(StageLog& log, std::string_view key = "observed-key-1") {
    CallOptions options;
    options.ServiceRef = kRef;
    options.Parameters = {{"text", "hello"}};
    options.MaxAmountAtomic = "2500";
    options.IdempotencyKey = key;
    options.Observer = log.observer();
    return client().CallService(Context::background(), options);
  }
};

TEST_F(ObservedCall, ReportsEveryStageOfASettledCallWithItsTerms) {
  StageLog log;
  const auto result = observedCall(log);
  ASSERT_TRUE(result) << result.error().text();
  using enum CallStage;
  // The whole sequence is compared, so a stage that is added, lost or moved fails here.
  EXPECT_EQ(log.stages(), (std::vector{CatalogueRead, ChallengeReceived, Authorizing, PaymentSigned,
                                       PaidRequestSent, Settled}));
  const CallEvent& last = log.events.back();
  EXPECT_EQ(last.ServiceRef, "glimmet-safety-scan@4");
  EXPECT_EQ(last.IdempotencyKey, "observed-key-1");
  EXPECT_EQ(last.Scheme, "exact");
  EXPECT_EQ(last.Network, "eip155:8453");
  EXPECT_EQ(last.Asset, kUSDC);
  EXPECT_EQ(last.PayTo, kReceiver);
  EXPECT_EQ(last.Amount, "2500");
  EXPECT_EQ(last.Transaction, "0xfeed");
  EXPECT_EQ(last.OrderID, "ord_42");
  // Index 1 is ChallengeReceived, when no requirement has been chosen yet.
  EXPECT_TRUE(log.events[1].Amount.empty()) << "terms are told from Authorizing on";
}

TEST_F(ObservedCall, ARefusalBeforeSendingPaysNothingAndIsReturnedAsIs) {
  const struct {
    CallStage stage;
    std::size_t posts;  // requests that reach the call path
    // Expected reads of the signer: none when CatalogueRead is refused, so that stage is told
    // before the signer is asked for.
    int signerReads;
  } cases[] = {
      {CallStage::CatalogueRead, 0, 0},     {CallStage::ChallengeReceived, 1, 1},
      {CallStage::Authorizing, 1, 1},       {CallStage::PaymentSigned, 1, 1},
      {CallStage::PaidRequestSent, 1, 1},
  };
  for (const auto& c : cases) {
    // Record and counter are cleared because the expected numbers hold for one call.
    server.clearRequests();
    signerReads = 0;
    StageLog log;
    log.refuseAt = c.stage;
    const auto result = observedCall(log);
    ASSERT_FALSE(result);
    // The observer's words come back without the "Post ..." prefix that other failures of the
    // exchange get.
    EXPECT_EQ(result.error().text(), "operator says no") << static_cast<int>(c.stage);
    EXPECT_FALSE(result.error().is(ErrPaymentMayHaveSettled));
    EXPECT_EQ(calls().size(), c.posts) << static_cast<int>(c.stage);
    EXPECT_EQ(payments(), 0u) << static_cast<int>(c.stage);
    EXPECT_EQ(signerReads, c.signerReads);
    EXPECT_EQ(log.stages().back(), c.stage);
  }
}

TEST_F(ObservedCall, AFailureAfterSendingCarriesTheRecoveryFacts) {
  const struct {
    Handler paidAnswer;
    std::string text;
    std::string transaction;
  } cases[] = {
      {answer(500, R"({"error": "boom"})", std::nullopt, "ord_7"),
       "paid service call failed (HTTP 500)", ""},
      {answer(200, "not json", settled(), "ord_7"), "API returned invalid JSON with HTTP 200", ""},
      {answer(200, "{}", json::object{{"success", false}, {"transaction", "0xdead"}}, "ord_7"),
       "x402 payment was not settled", "0xdead"},
  };
  for (const auto& c : cases) {
    paid = c.paidAnswer;
    StageLog log;
    const auto result = observedCall(log, "recover-key-01");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.text);
    // The text stays that of the plain failure; the possible payment is told through the error's
    // kind and the facts attached to it.
    ASSERT_TRUE(result.error().is(ErrPaymentMayHaveSettled)) << c.text;
    const auto* facts = result.error().as<PaymentRecovery>();
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->IdempotencyKey, "recover-key-01");
    EXPECT_EQ(facts->Transaction, c.transaction);
    EXPECT_EQ(facts->OrderID, "ord_7");
    // Once the paid request is out, the observer hears of the failure as a last stage with the
    // same error.
    ASSERT_EQ(log.stages().back(), CallStage::Failed);
    ASSERT_TRUE(log.events.back().Failure);
    EXPECT_EQ(log.events.back().Failure->text(), c.text);
  }
  // The service error keeps its identity under the recovery facts.
  paid = answer(503, R"({"error": "down"})", std::nullopt);
  StageLog log;
  const auto result = observedCall(log);
  ASSERT_FALSE(result);
  // The caller can still read the service's status from an error that also carries the recovery
  // facts.
  ASSERT_NE(result.error().as<APIError>(), nullptr);
  EXPECT_EQ(result.error().as<APIError>()->Status, 503);
}

TEST_F(ObservedCall, AFailureBeforeAnyPaymentCarriesNoRecoveryFacts) {
  // The unpaid attempt itself fails here. The text is the same as after a payment, so only the
  // missing recovery mark tells the caller that no money can have moved.
  unpaid = answer(500, R"({"error": "boom"})", std::nullopt);
  StageLog log;
  const auto result = observedCall(log);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "paid service call failed (HTTP 500)");
  EXPECT_FALSE(result.error().is(ErrPaymentMayHaveSettled));
  // No Failed stage is told either: the log ends with the catalogue read, since no challenge
  // arrived.
  EXPECT_EQ(log.stages(), std::vector{CallStage::CatalogueRead});
}

}  // namespace
}  // namespace quarnel
