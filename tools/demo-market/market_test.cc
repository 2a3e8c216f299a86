// Drives the demo marketplace over HTTP on a loopback port, paying with our own
// payment signer as a buyer would.
#include "market.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quarnel/base/base64.h"
#include "quarnel/testing/market_fixture.h"

namespace quarnel::demo {
namespace {

using namespace quarnel::testing;
namespace json = boost::json;

// The product list must be the catalogue's raw text, byte for byte, so a server that parsed and
// reprinted the JSON would fail here. The other requests tell apart the ways in which a path can
// be wrong.
TEST_F(MarketTest, ServesTheCatalogueAndAnswersUnknownPaths) {
  const auto catalog = loadCatalog(QUARNEL_DEMO_CATALOG);
  const auto products = client_->Get("/v1/products");
  ASSERT_TRUE(products);
  EXPECT_EQ(products->status, 200);
  EXPECT_EQ(products->body, catalog->raw);
  EXPECT_EQ(products->get_header_value("Content-Type"), "application/json");

  const auto order = client_->Get("/v1/orders/ord_000001");
  ASSERT_TRUE(order);
  EXPECT_EQ(order->status, 404);
  // Both sides are parsed, so spacing in the error body does not matter.
  EXPECT_EQ(json::parse(order->body), json::parse(R"({"error":"order not found"})"));

  EXPECT_EQ(client_->Get("/v1/nothing-here")->status, 404);
  // The path of a paid service exists but takes no GET, which gives 405 where an unknown path
  // gives 404.
  EXPECT_EQ(client_->Get(std::string(kStats))->status, 405);
  // "%zz" is not a hexadecimal escape, so the id cannot be decoded and the request is bad, rather
  // than an order that was not found.
  EXPECT_EQ(client_->Get("/v1/orders/bad%zzescape")->status, 400);
}

TEST_F(MarketTest, UnpaidCallIsAnsweredWithTheCatalogueTerms) {
  const auto res = post(kStats, kStatsBody);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 402);
  ASSERT_TRUE(res->has_header("PAYMENT-REQUIRED"));
  const json::object challenge = decodeJSONHeader(res->get_header_value("PAYMENT-REQUIRED"));
  EXPECT_EQ(challenge.at("x402Version"), 2);
  EXPECT_EQ(text(challenge.at("resource").at("url")), server_->baseURL() + std::string(kStats));
  EXPECT_EQ(challenge.at("resource").at("mimeType"), "application/json");
  ASSERT_EQ(challenge.at("accepts").as_array().size(), 1u);
  // The whole requirement is compared, so an added field fails too. This matters because a buyer
  // has to send the same object back as "accepted" for a payment to be taken.
  EXPECT_EQ(challenge.at("accepts").at(0), json::parse(R"({
      "scheme": "exact", "network": "eip155:84532",
      "asset": "0x036CbD53842c5426634e7929541eC2318f3dCF7e", "amount": "2500",
      "payTo": "0xd3E0A8c1b7F2450D9c6e1a4B8f07c3D2e5A19B60", "maxTimeoutSeconds": 300,
      "extra": {"name": "USDC", "version": "2"}})"));
  EXPECT_TRUE(json::parse(res->body).as_object().contains("error"));

  const json::object book = ledger();
  // A call without a payment header counts as unpaid only. The balances stay empty because an
  // account gets no entry before a payment settles.
  EXPECT_EQ(book.at("unpaidRequests"), 1);
  EXPECT_EQ(book.at("paymentHeadersReceived"), 0);
  EXPECT_TRUE(book.at("balances").as_object().empty());
}

// Follows one payment through the service result, the settlement report, the ledger and the stored
// order, and checks that they agree on payer, amount and transaction.
TEST_F(MarketTest, ValidPaymentRunsTheServiceAndMovesExactlyThePrice) {
  const json::object req = requirement();
  const auto res = post(kStats, kStatsBody, transferPayment(*buyer_, req, authorizationFor(*buyer_, req)));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), json::parse(R"({"words":3,"lines":1,"chars":16,"mode":"words"})"));

  const json::object settlement = decodeJSONHeader(res->get_header_value("PAYMENT-RESPONSE"));
  EXPECT_EQ(settlement.at("success"), true);
  EXPECT_EQ(settlement.at("network"), "eip155:84532");
  EXPECT_EQ(text(settlement.at("payer")), buyer_->addressText());
  EXPECT_EQ(settlement.at("amount"), "2500");
  const std::string transaction(settlement.at("transaction").as_string());
  // "0x" and 64 hexadecimal digits, that is 32 bytes, make 66 characters.
  EXPECT_EQ(transaction.size(), 66u);
  EXPECT_TRUE(transaction.starts_with("0x"));

  const std::string orderId = res->get_header_value("X-Order-ID");
  ASSERT_FALSE(orderId.empty());
  const json::object book = ledger();
  // What the buyer loses, 10000000 - 9997500 = 2500, is what the receiver gains, and no third
  // account appears.
  EXPECT_EQ(book.at("balances"), (json::object{{buyer_->addressText(), "9997500"},
                                               {std::string(kReceiver), "2500"}}));
  EXPECT_EQ(book.at("paidCalls"), 1);
  EXPECT_EQ(book.at("paymentHeadersReceived"), 1);

  // The order reads back, also when its id arrives percent-encoded.
  for (const std::string& path : {"/v1/orders/" + orderId, "/v1/orders/ord%5F" + orderId.substr(4)}) {
    // In the second path substr(4) cuts off "ord_" and %5F puts the underscore back: ord_000001
    // would be asked for as ord%5F000001. Both paths must lead to the same order.
    const auto order = client_->Get(path);
    ASSERT_TRUE(order);
    ASSERT_EQ(order->status, 200) << path;
    const json::object o = json::parse(order->body).as_object();
    EXPECT_EQ(text(o.at("id")), orderId);
    EXPECT_EQ(o.at("serviceRef"), "text-stats@1");
    EXPECT_EQ(o.at("productId"), "prod_7c1e04b9");
    EXPECT_EQ(text(o.at("buyer")), buyer_->addressText());
    EXPECT_EQ(o.at("amount"), "2500");
    EXPECT_EQ(o.at("network"), "eip155:84532");
    EXPECT_EQ(text(o.at("transaction")), transaction);
    EXPECT_EQ(o.at("status"), "settled");
    EXPECT_TRUE(o.contains("createdAt"));
  }
}

// Spoils one thing at a time in a payment that would otherwise settle, and expects the matching
// reason, a new challenge and an unchanged ledger.
TEST_F(MarketTest, RefusedPaymentsAreChallengedAgainAndChargeNothing) {
  const json::object req = requirement();
  // This authorisation is settled first, so that the first case below can present a nonce that is
  // really spent.
  const Authorization spent = authorizationFor(*buyer_, req);
  ASSERT_EQ(post(kStats, kStatsBody, transferPayment(*buyer_, req, spent))->status, 200);
  const auto other = signerFor(kOtherKey);

  struct Case {
    std::string_view what;
    // A function rather than a ready payment, so that the authorisation and its times are made
    // when the case runs, not when the table is built.
    std::function<std::string()> payment;
    std::string_view error;
  };
  // Makes a case that changes a new authorisation and only then signs it. The signature therefore
  // fits the changed fields, and the refusal can come only from the field itself. The change is
  // captured by value because the parameter is gone once this lambda has returned.
  const auto with = [&](std::function<void(Authorization&)> change) {
    return [&, change] {
      Authorization a = authorizationFor(*buyer_, req);
      change(a);
      return transferPayment(*buyer_, req, a);
    };
  };
  const Case cases[] = {
      {"reused nonce", [&] { return transferPayment(*buyer_, req, spent); },
       "authorization nonce was already used"},
      {"wrong amount", with([](Authorization& a) { a.value = "2499"; }),
       "authorization value does not match the required amount"},
      {"wrong receiver", with([](Authorization& a) { a.to = "0x7b2c9e41a05F6D38E1c4B9A27f0E3D5C8A6b1f42"; }),
       "authorization pays another receiver"},
      {"expired", with([](Authorization& a) { a.validBefore = std::to_string(now() - 60); }),
       "authorization has expired"},
      {"not yet valid", with([](Authorization& a) { a.validAfter = std::to_string(now() + 600); }),
       "authorization is not valid yet"},
      {"signed by another key",
       [&] {
         Authorization a = authorizationFor(*buyer_, req);  // names the buyer as "from"
         return transferPayment(*other, req, a);
       },
       "signature does not match the payer"},
      {"accepted altered",
       [&] {
         // The cheaper terms are signed consistently: amount and authorisation both say 1. Only
         // the comparison of "accepted" with the offered 2500 can catch this.
         json::object cheaper = req;
         cheaper["amount"] = "1";
         return transferPayment(*buyer_, cheaper, authorizationFor(*buyer_, cheaper));
       },
       "accepted does not match the offered payment requirement"},
      {"not base64", [] { return std::string("not base64!"); }, "payment header is not valid base64"},
      {"version 1",
       [&] {
         // There is no payload here, and none is needed: the version is checked before anything
         // else in the decoded object.
         return base64Encode(json::serialize(json::object{{"x402Version", 1}, {"accepted", req}}));
       },
       "x402Version must be 2"},
  };
  for (const Case& c : cases) {
    // The ledger already holds the order of the spent authorisation, so each case compares with
    // the state just before it instead of with an empty book.
    const json::object before = ledger();
    const auto res = post(kStats, kStatsBody, c.payment());
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 402) << c.what;
    EXPECT_TRUE(res->has_header("PAYMENT-REQUIRED")) << c.what;
    EXPECT_FALSE(res->has_header("PAYMENT-RESPONSE")) << c.what;
    EXPECT_EQ(text(json::parse(res->body).at("error")), c.error) << c.what;
    // The reason must be given twice, in the body and inside the encoded challenge, so that a
    // buyer who reads only one of them still learns it.
    EXPECT_EQ(text(decodeJSONHeader(res->get_header_value("PAYMENT-REQUIRED")).at("error")), c.error)
        << c.what;
    const json::object after = ledger();
    EXPECT_EQ(after.at("balances"), before.at("balances")) << c.what;
    EXPECT_EQ(after.at("orders"), before.at("orders")) << c.what;
  }
}

// A buyer who retries with the same request id signs a new authorisation, yet must get the first
// answer back and keep the second payment unspent.
TEST_F(MarketTest, RepeatedRequestIdReturnsTheSameOrderAndChargesOnce) {
  const json::object req = requirement();
  const auto pay = [&] { return transferPayment(*buyer_, req, authorizationFor(*buyer_, req)); };
  const auto first = post(kStats, kStatsBody, pay(), "req_0123456789abcdef");
  const auto second = post(kStats, kStatsBody, pay(), "req_0123456789abcdef");
  ASSERT_EQ(first->status, 200);
  ASSERT_EQ(second->status, 200);
  EXPECT_EQ(second->get_header_value("X-Order-ID"), first->get_header_value("X-Order-ID"));
  // The transaction is derived from the payment header, and the two headers differ. Equal reports
  // therefore show that the first answer was repeated and not made anew.
  EXPECT_EQ(second->get_header_value("PAYMENT-RESPONSE"), first->get_header_value("PAYMENT-RESPONSE"));
  EXPECT_EQ(second->body, first->body);
  EXPECT_EQ(ledger().at("balances").at(buyer_->addressText()), "9997500");

  // The same id with another body is a conflict; another buyer's id is its own.
  const auto conflict = post(kStats, R"({"text":"other"})", pay(), "req_0123456789abcdef");
  // The conflicting call carries a valid payment too; the balance check further down shows that it
  // was not charged.
  EXPECT_EQ(conflict->status, 409);
  const auto other = signerFor(kOtherKey);
  const auto theirs = post(kStats, kStatsBody, transferPayment(*other, req, authorizationFor(*other, req)),
                           "req_0123456789abcdef");
  ASSERT_EQ(theirs->status, 200);
  EXPECT_NE(theirs->get_header_value("X-Order-ID"), first->get_header_value("X-Order-ID"));
  const json::object book = ledger();
  EXPECT_EQ(book.at("balances").at(buyer_->addressText()), "9997500");
  EXPECT_EQ(book.at("balances").at(other->addressText()), "9997500");
  // Four paid requests were sent, but only the first one and the other buyer's settled. The repeat
  // and the conflict do not count as paid calls.
  EXPECT_EQ(book.at("paidCalls"), 2);
}

// The service input has to be checked before the ledger takes the authorisation. In the other
// order a buyer would pay for a call that cannot run and could not send the same authorisation
// again.
TEST_F(MarketTest, InvalidInputIsRefusedBeforeTheNonceIsSpent) {
  const json::object req = requirement();
  const Authorization a = authorizationFor(*buyer_, req);
  const auto bad = post(kStats, R"({"mode":"words"})", transferPayment(*buyer_, req, a));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(bad->body).at("error"), "required field \"text\" is missing");
  EXPECT_TRUE(ledger().at("balances").as_object().empty());
  // The authorisation was not used, so the corrected call may still spend it.
  EXPECT_EQ(post(kStats, kStatsBody, transferPayment(*buyer_, req, a))->status, 200);
}

TEST_F(MarketTest, FileChecksumTakesAnAttachment) {
  const std::string path = "/v1/services/file-checksum/call";
  // The terms are asked for on this service's own path, because it has another price than the text
  // statistics and "accepted" must match the product being called.
  const json::object req = requirement(path);
  const json::object body{{"file", {{"name", "note.txt"}, {"contentType", "text/plain"},
                                    {"base64", base64Encode("abc")}}}};
  const auto res = post(path, json::serialize(body),
                        transferPayment(*buyer_, req, authorizationFor(*buyer_, req)));
  ASSERT_EQ(res->status, 200) << res->body;
  // This is the SHA-256 of the three bytes "abc", so the service must decode the attachment first;
  // hashing its base64 text would give another value.
  EXPECT_EQ(json::parse(res->body).at("sha256"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This product costs 5000: 10000000 - 5000 = 9995000.
  EXPECT_EQ(ledger().at("balances").at(buyer_->addressText()), "9995000");
}

// The requirement decides which kind of authorisation is taken. Here a transfer authorisation must
// fail although its "accepted" object matches, and a permit must settle once only.
TEST_F(MarketTest, Permit2ModeTakesOnlyPermit2Authorisations) {
  setMode("permit2");
  // Read after the mode is set, since the mode changes "extra"; terms fetched earlier would no
  // longer match.
  const json::object req = requirement();
  EXPECT_EQ(req.at("extra").at("assetTransferMethod"), "permit2");

  const auto eip3009 = post(kStats, kStatsBody, transferPayment(*buyer_, req, authorizationFor(*buyer_, req)));
  EXPECT_EQ(eip3009->status, 402);
  // The spender is changed before signing, so the signature is good and the refusal comes from the
  // spender check alone.
  Permit wrongSpender = permitFor(req);
  wrongSpender.spender = std::string(kReceiver);
  const auto misdirected = post(kStats, kStatsBody, permitPayment(*buyer_, req, wrongSpender));
  EXPECT_EQ(misdirected->status, 402);
  EXPECT_EQ(json::parse(misdirected->body).at("error"), "permit2 spender is not the x402 proxy");

  const Permit permit = permitFor(req);
  const auto paid = post(kStats, kStatsBody, permitPayment(*buyer_, req, permit));
  ASSERT_EQ(paid->status, 200) << paid->body;
  EXPECT_EQ(ledger().at("balances").at(buyer_->addressText()), "9997500");
  // The same permit has the same nonce and so the same replay key; the unchanged balance shows
  // that it was not charged twice.
  const auto replay = post(kStats, kStatsBody, permitPayment(*buyer_, req, permit));
  EXPECT_EQ(replay->status, 402);
  EXPECT_EQ(ledger().at("balances").at(buyer_->addressText()), "9997500");
}

// In these modes the buyer sends a payment that would settle in normal mode. Whatever comes back,
// the ledger must show no charge, no order and no paid call.
TEST_F(MarketTest, MisbehavingAnswersChargeNothing) {
  struct Case {
    std::string_view mode;
    std::function<void(const httplib::Response&)> check;
  };
  const Case cases[] = {
      {"repeat-402", [](const httplib::Response& r) {
         EXPECT_EQ(r.status, 402);
         EXPECT_TRUE(r.has_header("PAYMENT-REQUIRED"));
       }},
      {"no-settlement", [](const httplib::Response& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_FALSE(r.has_header("PAYMENT-RESPONSE"));
         EXPECT_EQ(json::parse(r.body).at("words"), 3);
       }},
      {"unsettled", [](const httplib::Response& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(decodeJSONHeader(r.get_header_value("PAYMENT-RESPONSE")).at("success"), false);
       }},
      {"non-json", [](const httplib::Response& r) {
         EXPECT_EQ(r.status, 200);
         // With an error code the parser reports the failure instead of throwing, so the failure
         // itself can be expected.
         boost::system::error_code ec;
         (void)json::parse(r.body, ec);
         EXPECT_TRUE(ec) << "the body parsed as JSON";
       }},
      {"oversized", [](const httplib::Response& r) {
         EXPECT_EQ(r.status, 200);
         // 17 x 1024 x 1024 is 17825792 bytes. The body must still be valid JSON, so that its size
         // is the only thing wrong with it.
         EXPECT_EQ(r.body.size(), 17u * 1024 * 1024);
         EXPECT_NO_THROW((void)json::parse(r.body));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    setMode(c.mode);
    const json::object req = requirement();
    const auto res = post(kStats, kStatsBody, transferPayment(*buyer_, req, authorizationFor(*buyer_, req)));
    ASSERT_TRUE(res);
    c.check(*res);
    EXPECT_FALSE(res->has_header("X-Order-ID"));
    const json::object book = ledger();
    // The modes run one after another in a single test, so an entry left by an earlier mode would
    // show up here as well.
    EXPECT_TRUE(book.at("balances").as_object().empty());
    EXPECT_TRUE(book.at("orders").as_array().empty());
    EXPECT_EQ(book.at("paidCalls"), 0);
  }
}

// Each setMode replaces the mode before it, so the price is back to 2500 in the body challenge
// after 2600 under overprice.
TEST_F(MarketTest, ChallengeModesChangeWhatIsAsked) {
  setMode("other-network");
  EXPECT_EQ(requirement().at("network"), "eip155:8453");
  setMode("overprice");
  // The catalogue price of 2500 plus 100.
  EXPECT_EQ(requirement().at("amount"), "2600");

  setMode("body-challenge");
  const auto body = post(kStats, kStatsBody);
  EXPECT_EQ(body->status, 402);
  // The header must be missing here. If it were sent as well, a buyer who reads only headers would
  // not notice the mode.
  EXPECT_FALSE(body->has_header("PAYMENT-REQUIRED"));
  const json::value challenge = json::parse(body->body);
  EXPECT_EQ(challenge.at("x402Version"), 2);
  EXPECT_EQ(challenge.at("accepts").at(0).at("amount"), "2500");

  setMode("v1-challenge");
  const auto v1 = post(kStats, kStatsBody);
  EXPECT_EQ(v1->status, 402);
  EXPECT_FALSE(v1->has_header("PAYMENT-REQUIRED"));
  EXPECT_EQ(json::parse(v1->body).at("x402Version"), 1);
  // Version 1 calls the price maxAmountRequired where version 2 says amount; the sum itself stays
  // at the catalogue price.
  EXPECT_EQ(json::parse(v1->body).at("accepts").at(0).at("maxAmountRequired"), "2500");
}

// An unknown mode name must be refused. The paid call then gives the reset something to clear: a
// balance, an order, a counter and a mode other than normal.
TEST_F(MarketTest, ControlPathsSetModesAndReset) {
  const auto unknown = client_->Post("/_demo/mode", R"({"mode":"chaos"})", "application/json");
  EXPECT_EQ(unknown->status, 400);
  setMode("overprice");
  const json::object req = requirement();  // asks 2600: a buyer who pays it anyway is charged it
  ASSERT_EQ(post(kStats, kStatsBody, transferPayment(*buyer_, req, authorizationFor(*buyer_, req)))->status, 200);
  // 10000000 - 2600 = 9997400: the payment is checked against the raised terms and charged at
  // them, not at the catalogue price.
  EXPECT_EQ(ledger().at("balances").at(buyer_->addressText()), "9997400");

  const auto reset = client_->Post("/_demo/reset", "", "application/json");
  ASSERT_EQ(reset->status, 200);
  const json::object book = ledger();
  // A reset ends the misbehaviour as well as emptying the ledger; the last check sees the
  // catalogue price asked again.
  EXPECT_EQ(book.at("mode"), "normal");
  EXPECT_TRUE(book.at("balances").as_object().empty());
  EXPECT_TRUE(book.at("orders").as_array().empty());
  EXPECT_EQ(book.at("paymentHeadersReceived"), 0);
  EXPECT_EQ(book.at("unpaidRequests"), 0);
  EXPECT_EQ(requirement().at("amount"), "2500");
}

TEST_F(MarketTest, BuyerWithoutEnoughFundsIsRefused) {
  auto text = loadCatalog(QUARNEL_DEMO_CATALOG)->raw;
  const std::string price = "\"priceUsdcAtomic\": \"2500\"";
  // The price becomes 10000001, one unit more than a buyer starts with. The search text must match
  // the catalogue's spacing exactly: when it is not found, replace throws, so the test cannot go
  // on with the old price.
  text.replace(text.find(price), price.size(), "\"priceUsdcAtomic\": \"10000001\"");
  auto catalog = parseCatalog(text);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
  // The calls below have to meet the altered catalogue, so the marketplace is started with it
  // before the terms are asked for.
  start(std::move(*catalog));

  const json::object req = requirement();
  const auto res = post(kStats, kStatsBody, transferPayment(*buyer_, req, authorizationFor(*buyer_, req)));
  EXPECT_EQ(res->status, 402);
  EXPECT_EQ(json::parse(res->body).at("error"), "insufficient funds");
  // The payment passes the signature and amount checks and fails only at the ledger, which must
  // then leave no entry for either side.
  EXPECT_TRUE(ledger().at("balances").as_object().empty());
}

// Port 0 is a valid form, and an IPv6 address needs brackets, since without them the last colon
// could belong to the address. 65536 is one above the highest port, and "80x" must not be read as
// 80.
TEST(ListenAddress, Forms) {
  struct Case {
    std::string_view text;
    std::string host;
    int port;  // -1: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8402", "127.0.0.1", 8402},
      {"localhost:0", "localhost", 0},
      {"[::1]:9000", "::1", 9000},
      {"::1:9000", "", -1},
      {"127.0.0.1", "", -1},
      {":8402", "", -1},
      {"127.0.0.1:65536", "", -1},
      {"127.0.0.1:80x", "", -1},
  };
  for (const Case& c : cases) {
    const auto got = parseListenAddress(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(got.has_value()) << c.text;
      // A refused text has no host or port, so the case ends before they are read.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace quarnel::demo
