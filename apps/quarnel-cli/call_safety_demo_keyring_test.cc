// quarnel call end to end against a misbehaving demo marketplace: a catalogue that
// changes after the quote, calls redirected to another origin, and a paid attempt
// answered with an error. The marketplace's ledger shows what was paid: nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "demo_market_suite.h"
#include "keyring_support.h"
#include "subprocess.h"
#include "terminal_session.h"

namespace quarnel::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view kProfile = "safety-buyer";
constexpr std::string_view kCallPath = "/v1/services/text-stats/call";
constexpr std::string_view kQuestion = "Pay 2500 USDC on eip155:84532 to call Text statistics? [y/N] ";

// The checks in expectNothingPaid are absolute figures, not differences, so they need a fresh
// ledger; a test that makes several runs posts /_demo/reset between them.
class MisbehavingMarket : public DemoMarketSuite {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the system choose the second listener's port, so its address has to be learnt
    // from the answer in trick().
    startMarket({"--second-listen", "127.0.0.1:0"}, std::string(kProfile));
  }

  // Switches the tricks on; the second listener's base URL.
  static std::string trick(const json::object& tricks) {
    const json::value answer = market_->control("POST", "/_demo/tricks", json::serialize(tricks));
    // An answer of another shape gives an empty string instead of throwing; a test that needs the
    // address checks it itself.
    const json::value* second = answer.is_object() ? answer.as_object().if_contains("secondBaseURL")
                                                   : nullptr;
    return second != nullptr && second->is_string() ? std::string(second->as_string()) : "";
  }

  // The limit of 5000 is twice the price of 2500, so a drift to 4000 stays within it and is
  // refused for being a change, not for exceeding the limit. Passing {} leaves out --yes and
  // brings up the question.
  static std::vector<std::string> args(std::vector<std::string> extra = {"--yes"}) {
    std::vector<std::string> words{"--base-url", market_->baseURL(), "--profile",
                                   std::string(kProfile), "call", "text-stats@1",
                                   "--max-amount-atomic", "5000", "--data", R"({"text": "hello"})"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }
  static ProcessResult quarnel() {
    return runProcess(QUARNEL_CLI_BINARY, args(), cleanQuarnelEnvironment());
  }

  // The ledger shows that no payment reached the marketplace and nothing was settled.
  static void expectNothingPaid(std::int64_t paymentHeaders = 0) {
    const json::value ledger = market_->control("GET", "/_demo/ledger");
    ASSERT_TRUE(ledger.is_object());
    EXPECT_EQ(ledger.at("paymentHeadersReceived"), paymentHeaders);
    EXPECT_EQ(ledger.at("paidCalls"), 0);
    EXPECT_TRUE(ledger.at("orders").as_array().empty());
    for (const auto& [address, balance] : ledger.at("balances").as_object()) {
      // The ledger writes balances as strings. The buyer keeps the full 10000000, and every other
      // account listed must hold nothing.
      EXPECT_EQ(balance, address == kTestAddress ? "10000000" : "0") << address;
    }
  }
};

TEST_F(MisbehavingMarket, PaysNothingWhenTheCatalogueChangesAfterTheQuote) {
  const std::string other = "0x9999999999999999999999999999999999999999";
  const std::string is = " \u2260 quoted ";
  const struct {
    json::object drift;
    std::string named;
  } cases[] = {
      {{{"priceUsdcAtomic", "4000"}}, "price 4000" + is + "2500"},
      {{{"receiverWallet", other}},
       "payTo " + other + is + "0xd3E0A8c1b7F2450D9c6e1a4B8f07c3D2e5A19B60"},
      {{{"network", "eip155:8453"}}, "network eip155:8453" + is + "eip155:84532"},
      {{{"tokenAddress", other}},
       "asset " + other + is + "0x036CbD53842c5426634e7929541eC2318f3dCF7e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.drift));
    ASSERT_TRUE(market_->control("POST", "/_demo/reset").is_object());
    json::object drift = c.drift;
    // The next read, made before paying, then meets the changed term, such as a price of 4000
    // against the quoted 2500.
    drift["afterReads"] = 1;  // the quote reads the catalogue as it was
    trick({{"drift", drift}});
    const ProcessResult run = quarnel();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: the catalogue changed since the quote (" + c.named +
                           "); nothing was signed or paid\n");
    expectNothingPaid();
    // Not even the unpaid request that would fetch a payment challenge was sent: the catalogue is
    // compared first.
    EXPECT_EQ(market_->control("GET", "/_demo/ledger").at("unpaidRequests"), 0);
  }

  // At the terminal, the question shows the terms that were then refused.
  ASSERT_TRUE(market_->control("POST", "/_demo/reset").is_object());
  trick({{"drift", {{"afterReads", 1}, {"priceUsdcAtomic", "4000"}}}});
  TerminalSession session(QUARNEL_CLI_BINARY, args({}), cleanQuarnelEnvironment());
  ASSERT_TRUE(session.waitForError(kQuestion)) << session.finish().err;
  session.type("y\n");
  const ProcessResult run = session.finish();
  // The question still shows 2500 and the refusal follows the "y", so agreeing at the terminal
  // does not skip the comparison.
  EXPECT_EQ(run.err, std::string(kQuestion) + "Error: the catalogue changed since the quote (price 4000" +
                         is + "2500); nothing was signed or paid\n");
  expectNothingPaid();
}

TEST_F(MisbehavingMarket, NeverSendsTheCallOrItsPaymentToAnotherOrigin) {
  // A 307 tells the client to repeat the same method and body at the new address, so following it
  // would hand the whole call to the second listener.
  const std::string second = trick({{"redirect", {{"attempt", "unpaid"}, {"status", 307}}}});
  ASSERT_TRUE(second.starts_with("http://127.0.0.1:")) << second;
  // The port is part of an origin, so a second listener counts as another origin even on the same
  // host.
  ASSERT_NE(second, market_->baseURL());
  const ProcessResult unpaid = quarnel();
  EXPECT_EQ(unpaid.exitStatus, 1);
  EXPECT_EQ(unpaid.err, "Error: Post \"" + market_->baseURL() + std::string(kCallPath) +
                            "\": refused to follow a redirect to another origin: \"" + second +
                            std::string(kCallPath) +
                            "\"\nthe call was not sent there; nothing was signed or paid\n");
  expectNothingPaid();
  EXPECT_EQ(market_->control("GET", "/_demo/ledger").at("unpaidRequests"), 0)
      << "the other origin saw no call";

  // A 307 keeps the POST, while clients commonly turn a 302 into a GET. Neither is followed once a
  // payment is attached; the redirect's status is reported as the failure of the paid call.
  for (const int status : {307, 302}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(market_->control("POST", "/_demo/reset").is_object());
    trick({{"redirect", {{"attempt", "paid"}, {"status", status}}}});
    const ProcessResult paid = quarnel();
    EXPECT_EQ(paid.exitStatus, 1);
    EXPECT_TRUE(paid.err.starts_with("Error: paid service call failed (HTTP " +
                                     std::to_string(status) + ")\n"))
        << paid.err;
    expectNothingPaid();
  }
}

TEST_F(MisbehavingMarket, AFailedPaidAttemptShowsTheServicesOwnMessage) {
  // The newline in the message must survive, and the escape byte must come out as the four visible
  // characters \x1b, so that the terminal prints the sequence as text and does not clear the
  // screen.
  trick({{"paidError",
          {{"status", 503},
           {"body", {{"error", "the counting engine is down\nnothing was charged\x1b[2J"}}}}}});
  const ProcessResult run = quarnel();
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.starts_with("Error: paid service call failed (HTTP 503)\n")) << run.err;
  EXPECT_NE(run.err.find("\nthe service said: the counting engine is down\n"
                         "nothing was charged\\x1b[2J\n"),
            std::string::npos)
      << run.err;
  // One payment header did arrive, since the error is the answer to the paid request, yet no
  // order, paid call or balance change followed.
  expectNothingPaid(1);
}

}  // namespace
}  // namespace quarnel::testing
