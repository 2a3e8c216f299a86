// What a paid call refuses to pay, and what it tells about a failure: terms that
// changed since the caller's quote, redirects away from the call's origin, a policy
// refusal term by term, and the service's own message after a failed paid attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "quarnel/base/base64.h"
#include "http/http.h"
#include "quarnel/testing/local_server.h"
#include "quarnel/testing/paid_market.h"
#include "payment/policy.h"
#include "quarnel/sdk/client.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/failure.h"
#include "quarnel/sdk/known_tokens.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"
#include "x402/x402.h"

namespace quarnel {
namespace {

namespace json = boost::json;
using testing::exactRequirement;
using testing::kCallPath;
using testing::kReceiver;
using testing::kRef;
using testing::kUSDC;
using testing::LocalServer;
using testing::RecordedRequest;
using testing::settledHeader;

// Written in mixed letter case on purpose to show in the expected texts: a refusal repeats the
// address just as the catalogue or the challenge gave it.
constexpr std::string_view kOtherReceiver = "0xAbCd000000000000000000000000000000001234";

// Gives a fresh object on each call, so a test can change a field without touching what another
// call gets.
json::object product() { return testing::glimmetProduct(); }

// A marketplace on one origin: its catalogue, and a call path that asks for the
// payment of `accepts` and answers a paid request with 200 and a settlement report.
class Marketplace {
 public:
  // The handler keeps a pointer to this object, so a Marketplace has to stay where it was built
  // for as long as its server runs.
  Marketplace() {
    serveProducts(product());
    server.handle("POST", std::string(kCallPath), payOrAsk());
  }

  // A later call takes the place of the earlier catalogue, which the tests use to change terms
  // between a quote and a call. The qualifier is needed because this member hides the helper of
  // the same name.
  void serveProducts(const json::object& p) { testing::serveProducts(server, {p}); }

  // The handler can be put on a second path or called from inside another handler. It reads
  // `accepts` when a request arrives, not when it is made, so a test may set new requirements
  // between two calls.
  LocalServer::Handler payOrAsk() {
    return [this](const httplib::Request& req, httplib::Response& res) {
      // The presence of the header is enough here; the signature is not checked. These tests show
      // when and where a payment is sent, not that it would be accepted.
      if (req.has_header("PAYMENT-SIGNATURE")) {
        // callService compares this report with the catalogue entry before it returns a result, so
        // a 200 alone would not show that the call works to its end.
        res.set_header("PAYMENT-RESPONSE", settledHeader());
        res.set_content(R"({"verdict": "safe"})", "application/json");
        return;
      }
      res.status = 402;
      const json::object challenge{{"x402Version", 2}, {"accepts", accepts}};
      res.set_header("PAYMENT-REQUIRED", testing::base64JSON(challenge));
      res.set_content(R"({"error": "payment required"})", "application/json");
    };
  }

  // Every request that carried a payment, on this origin.
  [[nodiscard]] std::vector<RecordedRequest> payments() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      // A request counts by its header, whatever its path and whatever answer it got, so a payment
      // that was redirected or refused is counted too.
      if (r.headers.count("PAYMENT-SIGNATURE") > 0) out.push_back(std::move(r));
    }
    return out;
  }

  LocalServer server;
  json::array accepts{exactRequirement()};
};

// GoogleTest builds a new fixture for each test, so servers, recorded requests and the signer
// count start afresh. Within one test they add up over its calls, unless the test clears them.
class PaidCallSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is the hash of a fixed phrase, so the buyer is the same in each run.
    signer_ = PaymentSigner::fromKeyText(toHex(keccak256("quarnel safety buyer"))).value();
  }
  // Both servers stop before any member is destroyed. Within a Marketplace `accepts` goes before
  // `server`, so a handler still running at that point could read an array that is gone.
  void TearDown() override {
    market.server.stop();
    other.server.stop();
  }

  Client client() {
    auto made = NewClient(market.server.baseURL(), nullptr, std::chrono::seconds(20), "", {},
                          false, [this](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
                            // callService asks for the signer after the quote, limit and input
                            // checks, so a count of zero shows that the call ended before it could
                            // sign.
                            ++signerReads;
                            return signer_;
                          });
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_TRUE(made) << made.error().text();
    return *made;
  }

  // The default limit of 3000 lies above the usual price of 2500, so a call with no arguments is
  // not stopped by the limit.
  Result<CallResult> call(std::string_view limit = "3000",
                          std::optional<Quote> expected = std::nullopt) {
    CallOptions options;
    options.ServiceRef = kRef;
    options.MaxAmountAtomic = limit;
    options.Expected = std::move(expected);
    return client().CallService(Context::background(), options);
  }

  // The quote of the catalogue as it stands now.
  Quote currentQuote() {
    auto q = client().QuoteService(Context::background(), kRef);
    EXPECT_TRUE(q) << q.error().text();
    return *q;
  }

  // Catalogue reads are recorded on the same server as GETs, so counting by method leaves the
  // attempts at the call itself.
  [[nodiscard]] std::size_t posts() const {
    std::size_t n = 0;
    for (const auto& r : market.server.requests()) n += r.method == "POST" ? 1 : 0;
    return n;
  }

  Marketplace market;
  Marketplace other;  // another origin
  std::shared_ptr<PaymentSigner> signer_;
  std::atomic<int> signerReads = 0;
};

// ---- the quoted terms ----------------------------------------------------------------

TEST_F(PaidCallSafety, PaysOnlyTheTermsThatWereQuoted) {
  // Taken once, before any change: the same quote is held against each changed catalogue below.
  const Quote shown = currentQuote();
  ASSERT_EQ(shown.AmountAtomic, "2500");
  const std::string is = " \u2260 quoted ";
  // `key` is the catalogue field to change, `now` its new value and `named` the words the refusal
  // must contain, with the present value first and the quoted one second.
  const struct {
    std::string key;
    json::value now;
    std::string named;
  } changes[] = {
      {"priceUsdcAtomic", "2800", "price 2800" + is + "2500"},
      {"receiverWallet", json::string(kOtherReceiver), "payTo " + std::string(kOtherReceiver) + is +
                                             std::string(kReceiver)},
      {"network", "eip155:1", "network eip155:1" + is + "eip155:8453"},
      {"tokenAddress", "0x1111111111111111111111111111111111111111",
       "asset 0x1111111111111111111111111111111111111111" + is + std::string(kUSDC)},
      {"id", "prod_9", "product prod_9" + is + "prod_1"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.key);
    json::object changed = product();
    changed[c.key] = c.now;
    market.serveProducts(changed);
    // The live challenge follows the changed catalogue, which the policy alone accepts.
    json::object asked = exactRequirement(c.key == "priceUsdcAtomic" ? "2800" : "2500");
    if (c.key == "receiverWallet") asked["payTo"] = json::string(kOtherReceiver);
    market.accepts = {asked};

    // The limit of 3000 would also admit the raised price of 2800, so it is the comparison with
    // the quote that has to stop the call.
    const auto result = call("3000", shown);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrQuoteChanged));
    EXPECT_EQ(result.error().text(), "the catalogue changed since the quote (" + c.named +
                                         "); nothing was signed or paid");
  }
  EXPECT_EQ(signerReads, 0) << "refused before the signer is read";
  // Holds over all five calls: checkQuotedTerms runs straight after the catalogue read, ahead of
  // the signer and of any send.
  EXPECT_EQ(posts(), 0u);

  // Several terms at once are all named; a quote in other letter case is the same.
  json::object changed = product();
  // The price is changed first, yet the message names the network first: the order is that of
  // quoteChanges, not of the edits.
  changed["priceUsdcAtomic"] = "2600";
  changed["network"] = "eip155:84532";
  market.serveProducts(changed);
  const auto both = call("3000", shown);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(),
            "the catalogue changed since the quote (network eip155:84532" + is +
                "eip155:8453, price 2600" + is + "2500); nothing was signed or paid");

  // Catalogue and challenge must go back together, since a paid call compares the live requirement
  // with both the catalogue entry and the quote.
  market.serveProducts(product());
  market.accepts = {exactRequirement()};
  Quote lowered = shown;
  // The lowered quote passes two comparisons, first with the catalogue and then, in
  // quotedTermsPolicy, with the live requirement, so both have to ignore letter case in addresses.
  lowered.Asset = toLower(lowered.Asset);
  lowered.PayTo = toLower(lowered.PayTo);
  const auto paid = call("3000", lowered);
  ASSERT_TRUE(paid) << paid.error().text();
  EXPECT_EQ(market.payments().size(), 1u);

  // Without an expected quote the call pays what its own catalogue read states.
  changed = product();
  changed["priceUsdcAtomic"] = "2800";
  market.serveProducts(changed);
  market.accepts = {exactRequirement("2800")};
  ASSERT_TRUE(call("3000"));
  // The recorded requests were not cleared, so this is the payment above plus this one.
  EXPECT_EQ(market.payments().size(), 2u);
}

TEST(QuotedTermsPolicy, KeepsOnlyTheQuotedTermsAndNamesTheFirstThatDiffers) {
  Quote q;
  q.Scheme = "exact";
  q.Network = "eip155:8453";
  q.Asset = toLower(kUSDC);
  q.AmountAtomic = "2500";
  q.PayTo = kReceiver;
  const PaymentPolicy policy = quotedTermsPolicy(q);
  // Starts from a requirement that fits the quote and applies one change. The quote's asset is in
  // lower case and this one is not, so even the unchanged case tests that letter case is ignored.
  const auto req = [](auto change) {
    PaymentRequirement r{.Scheme = "exact",
                         .Network = "eip155:8453",
                         .Asset = std::string(kUSDC),
                         .Amount = "2500",
                         .PayTo = std::string(kReceiver),
                         .MaxTimeoutSeconds = 60,
                         .Extra = {},
                         .Raw = {}};
    change(r);
    return r;
  };
  // No `refusal` means that the requirement is kept. 02500 is refused although it equals 2500 as a
  // number. A payTo with a control character is quoted and escaped in the text, so printing it
  // cannot drive a terminal.
  const struct {
    PaymentRequirement r;
    std::optional<std::string> refusal;
  } cases[] = {
      {req([](auto&) {}), std::nullopt},
      {req([](auto& r) { r.PayTo = toLower(kReceiver); }), std::nullopt},
      {req([](auto& r) { r.Amount = "02500"; }), "price 02500 \u2260 quoted 2500"},
      {req([](auto& r) { r.Network = "eip155:1"; }), "network eip155:1 \u2260 quoted eip155:8453"},
      {req([](auto& r) { r.Scheme = "upto"; }), "scheme upto \u2260 quoted exact"},
      {req([](auto& r) { r.PayTo = "0x\x1b[2K"; }),
       "payTo \"0x\\x1b[2K\" \u2260 quoted " + std::string(kReceiver)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.refusal(c.r), c.refusal) << c.r.PayTo;
    // The filter and the explanation must agree: a requirement with a refusal text is dropped, one
    // without is kept.
    EXPECT_EQ(policy({c.r}).size(), c.refusal ? 0u : 1u);
  }
}

// ---- redirects -------------------------------------------------------------------------

TEST_F(PaidCallSafety, AnUnpaidAttemptIsNotFollowedToAnotherOrigin) {
  const std::string elsewhere = other.server.url(kCallPath);
  // 307 and 308 keep the method and body, while clients commonly turn the other three into a GET;
  // the refusal must not depend on that difference.
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    market.server.handle("POST", std::string(kCallPath), [&](const auto&, auto& res) {
      res.set_redirect(elsewhere, status);
    });
    const auto result = call();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrRedirectRefused));
    // No paid request had gone out, so afterSending hands the error back without the recovery
    // wrapper.
    EXPECT_FALSE(result.error().is(ErrPaymentMayHaveSettled));
    EXPECT_EQ(describeFailure(result.error()),
              "Post " + quote(market.server.url(kCallPath)) +
                  ": refused to follow a redirect to another origin: " + quote(elsewhere) +
                  "\nthe call was not sent there; nothing was signed or paid");
  }
  EXPECT_TRUE(other.server.requests().empty());
  EXPECT_TRUE(market.payments().empty());
}

TEST_F(PaidCallSafety, ARedirectOnTheOriginIsFollowedAndTheAnswerThatAskedIsPaid) {
  market.server.handle("POST", std::string(kCallPath), [](const auto&, auto& res) {
    // 307 keeps the POST and its body; a relative target stays on the origin, as the call's
    // SameOrigin rule demands.
    res.set_redirect("/v1/moved/call", 307);
  });
  market.server.handle("POST", "/v1/moved/call", market.payOrAsk());
  const auto result = call();
  ASSERT_TRUE(result) << result.error().text();
  const auto paid = market.payments();
  ASSERT_EQ(paid.size(), 1u);
  // The payment goes to the address that answered 402, not back through the redirect. Sent to the
  // first path, it would meet another 307, which is final for a paid attempt.
  EXPECT_EQ(paid[0].path, "/v1/moved/call");
  EXPECT_EQ(paid[0].method, "POST");
}

TEST_F(PaidCallSafety, ARedirectOfThePaidAttemptIsItsFinalAnswer) {
  const auto unpaid = market.payOrAsk();
  const struct {
    int status;
    std::string target;
  } cases[] = {
      {307, other.server.url(kCallPath)},
      {308, other.server.url(kCallPath)},
      {302, other.server.url(kCallPath)},
      {303, std::string(kCallPath) + "?again"},  // same origin, as a GET
      {301, "https://" + market.server.baseURL().substr(7) + std::string(kCallPath)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Needed for the count at the end of the round, which covers one call.
    market.server.clearRequests();
    market.server.handle("POST", std::string(kCallPath), [&](const auto& req, auto& res) {
      if (!req.has_header("PAYMENT-SIGNATURE")) return unpaid(req, res);
      res.set_redirect(c.target, c.status);
    });
    const auto result = call();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrPaymentMayHaveSettled));
    EXPECT_EQ(result.error().text(),
              "paid service call failed (HTTP " + std::to_string(c.status) + ")");
    EXPECT_EQ(market.server.requests().size(), 3u) << "the catalogue and two attempts";
  }
  EXPECT_TRUE(other.server.requests().empty());
}

TEST_F(PaidCallSafety, CatalogueReadsStillFollowRedirectsAnywhere) {
  other.serveProducts(product());
  // The SameOrigin rule is set by callService on its own request; a catalogue read carries no
  // payment and may leave the origin.
  market.server.handle("GET", "/v1/products", [&](const auto&, auto& res) {
    res.set_redirect(other.server.url("/v1/products"), 302);
  });
  const auto products = client().ListProducts(Context::background());
  ASSERT_TRUE(products) << products.error().text();
  ASSERT_EQ(products->size(), 1u);
  EXPECT_EQ(other.server.requests().size(), 1u);
}

TEST(SameURLOrigin, ComparesSchemeHostAndPort) {
  // A missing port counts as the scheme's default, 443 or 80, and letter case is ignored in scheme
  // and host. A relative address such as "/a" has no origin and never matches, so it must be
  // resolved before the comparison.
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"http://h:8/a", "http://h:8/b?c", true},
      {"HTTP://H:8/a", "http://h:8/", true},
      {"https://h/a", "https://h:443/b", true},
      {"http://h/a", "http://h:80/b", true},
      {"https://h/a", "http://h/a", false},
      {"http://h:8/a", "http://h:9/a", false},
      {"http://h/a", "http://g/a", false},
      {"http://h/a", "/a", false},
      {"http://h/a", "ftp://h/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameURLOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

// ---- what a failure report says --------------------------------------------------------

TEST_F(PaidCallSafety, APolicyRefusalNamesTheTermOfEachRequirement) {
  json::object otherPayTo = exactRequirement();
  otherPayTo["payTo"] = json::string(kOtherReceiver);
  json::object otherNetwork = exactRequirement();
  otherNetwork["network"] = "eip155:1";
  json::object cheaper = exactRequirement("02500");
  // One failing term per requirement, in the order the report must keep. 5000 breaks the limit and
  // also differs from the catalogue's 2500; the report names the limit.
  market.accepts = {exactRequirement("5000"), otherPayTo, otherNetwork, cheaper};
  const auto result = call("3000");
  ASSERT_FALSE(result);
  const std::string is = " \u2260 ";
  EXPECT_EQ(describeFailure(result.error()),
            "Post " + quote(market.server.url(kCallPath)) +
                ": cannot fulfill V2 payment requirements: unsupported_scheme: all payment "
                "requirements were filtered out by policies\n"
                "requirement 1 of 4: price 5000 > limit 3000\n"
                "requirement 2 of 4: payTo " + std::string(kOtherReceiver) + is + "catalogue " +
                std::string(kReceiver) + "\n"
                "requirement 3 of 4: network eip155:1" + is + "eip155:8453\n"
                "requirement 4 of 4: price 02500" + is + "catalogue 2500");
  EXPECT_TRUE(market.payments().empty());

  // Only the first ten are listed.
  market.accepts = json::array(12, exactRequirement("9999"));
  const auto many = call("3000");
  ASSERT_FALSE(many);
  const auto lines = failureDetails(many.error());
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[9], "requirement 10 of 12: price 9999 > limit 3000");
  EXPECT_EQ(lines[10], "(2 more requirements not shown)");
}

TEST_F(PaidCallSafety, AFailedPaidAttemptCarriesTheServicesMessage) {
  const auto unpaid = market.payOrAsk();
  std::string longText;
  for (int i = 1; i <= 30; ++i) longText += "line " + std::to_string(i) + "\n";
  // The text comes from `error`, from `message` or from a `message` inside `error`; without these
  // the body is shown as received, and a bare JSON string as its content. Line breaks split it
  // into lines, while other control characters and the direction mark U+202E are escaped. An empty
  // body or object adds no line.
  const struct {
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {R"({"error": "image is too large\nlimit 1 MiB"})",
       {"the service said: image is too large", "limit 1 MiB"}},
      {R"({"message": "bad \u001b[2K\r input\t!"})",
       {"the service said: bad \\x1b[2K\\r input\\t!"}},
      {R"({"error": {"code": 7, "message": "nested"}})", {"the service said: nested"}},
      {R"({"reason": "no known key"})", {R"(the service said: {"reason": "no known key"})"}},
      {R"("right\u202eto left")", {"the service said: right\\u202eto left"}},
      {"", {}},
      {"{}", {}},
      {json::serialize(json::value(longText)),
       [] {
         std::vector<std::string> want{"the service said: line 1"};
         for (int i = 2; i <= 20; ++i) want.push_back("line " + std::to_string(i));
         want.emplace_back("(79 more bytes of the service's answer not shown)");
         return want;
       }()},
      {json::serialize(json::value(std::string(5000, 'x'))),
       {"the service said: " + std::string(2000, 'x'),
        "(3000 more bytes of the service's answer not shown)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    market.server.handle("POST", std::string(kCallPath), [&](const auto& req, auto& res) {
      if (!req.has_header("PAYMENT-SIGNATURE")) return unpaid(req, res);
      res.status = 400;
      res.set_content(c.body, "application/json");
    });
    const auto result = call();
    ASSERT_FALSE(result);
    // The service's words stay out of the error's own text and appear among the details, so the
    // text is the same for each body.
    EXPECT_EQ(result.error().text(), "paid service call failed (HTTP 400)");
    // The lines that tell how to recover are another concern's.
    std::vector<std::string> lines = failureDetails(result.error());
    std::erase_if(lines, [](const std::string& line) {
      return line.starts_with("the payment may already have been made");
    });
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(KnownUSDC, IsTheTableTokenOfTheNetwork) {
  // Network and address have to belong together, in any letter case. An unknown network or an
  // empty address gives false, not an error.
  EXPECT_TRUE(isKnownUSDC("eip155:8453", kUSDC));
  EXPECT_TRUE(isKnownUSDC("eip155:8453", toLower(kUSDC)));
  EXPECT_TRUE(isKnownUSDC("eip155:84532", "0x036CbD53842c5426634e7929541eC2318f3dCF7e"));
  EXPECT_FALSE(isKnownUSDC("eip155:84532", kUSDC));  // another network's USDC
  EXPECT_FALSE(isKnownUSDC("eip155:8453", "0x1111111111111111111111111111111111111111"));
  EXPECT_FALSE(isKnownUSDC("eip155:999999", kUSDC));
  EXPECT_FALSE(isKnownUSDC("eip155:8453", ""));
}

}  // namespace
}  // namespace quarnel
