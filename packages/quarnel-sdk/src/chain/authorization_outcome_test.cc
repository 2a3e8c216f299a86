/*
 * Runs ReadAuthorizationOutcome against a local HTTP server that plays a blockchain node, and
 * checks the outcome or error it reports for a signed payment authorisation. A test sets fields of
 * FakeChain, then calls read(); the server's handler answers each JSON-RPC request from those
 * fields and records its body in calls. The tests compare the outcome, block and transaction, or
 * parts of the error text, and some search the recorded bodies for the block and arguments that
 * were asked about. The last test checks RedactRpcURL alone, without a server.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "quarnel/sdk/chain.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/testing/local_server.h"

namespace quarnel {
namespace {

namespace json = boost::json;
using testing::LocalServer;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
constexpr std::string_view kPayer = "0x1111111111111111111111111111111111111111";
constexpr std::string_view kPayTo = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";
// 32 bytes as 64 hex digits after "0x", the width of a bytes32 log topic, so it can stand in a log
// unpadded.
const std::string kNonce = "0x" + std::string(62, '0') + "ab";
const std::string kTx = "0x" + std::string(64, 'e');

// Skips the first two characters, which must be "0x", and lowers the rest, because encoded call
// data carries no checksum capitals. A text shorter than two characters makes substr throw.
std::string lowerHex(std::string_view address) {
  std::string s(address.substr(2));
  // The cast comes first because tolower is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// An indexed address fills a 32-byte log topic: 24 zero digits and the 40 of the address make 64.
std::string topicOf(std::string_view address) { return "0x" + std::string(24, '0') + lowerHex(address); }
// One 32-byte ABI word, padded on the left: 5000 is 0x1388, so the result is 60 zeros and "1388"
// after "0x". The buffer holds 64 digits and the terminator.
std::string wordOf(unsigned long long n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", n);
  return "0x" + std::string(buf);
}

// A JSON-RPC endpoint on 127.0.0.1 that answers from a small model of one chain; each
// test bends one answer.
class FakeChain {
 public:
  FakeChain() {
    // The path holds a word that must not turn up in error texts, which the failure test checks.
    server_.handle("POST", "/key-secret", [this](const httplib::Request& req, httplib::Response& res) {
      const json::object call = json::parse(req.body).as_object();
      const std::string method(call.at("method").as_string());
      // Held until the answer is written, a delay included, so requests are served one at a time.
      const std::lock_guard lock(mu_);
      // Recorded before an answer is chosen, so a request that gets a spoiled answer counts too.
      calls.push_back(req.body);
      // A raw answer replaces the status and the whole body, so it can be something that is not
      // JSON-RPC at all.
      if (auto raw = rawAnswers.find(method); raw != rawAnswers.end()) {
        if (raw->second.delay > 0ms) std::this_thread::sleep_for(raw->second.delay);
        res.status = raw->second.status;
        res.set_content(raw->second.body, "application/json");
        return;
      }
      res.set_content(json::serialize(json::object{
                          {"jsonrpc", "2.0"}, {"id", call.at("id")},
                          {"result", answer(method, call.at("params").as_array())}}),
                      "application/json");
    });
  }

  std::string url() const { return server_.url("/key-secret"); }

  // The "result" for one method. Only the receipt lookup reads params: eth_call and eth_getLogs
  // give the same answer whatever was asked, so a test that cares about the arguments must look in
  // calls. An unknown method gets null.
  json::value answer(const std::string& method, const json::array& params) {
    if (method == "eth_chainId") return json::value(chainId);
    if (method == "eth_getBlockByNumber") {
      return json::object{{"number", wordQuantity(latestBlock)}, {"timestamp", wordQuantity(latestTime)}};
    }
    if (method == "eth_call") return json::value(callResult);
    if (method == "eth_getLogs") return logs;
    if (method == "eth_getTransactionReceipt") {
      // An unknown hash gives null, as a real node answers for a transaction without a receipt.
      auto it = receipts.find(std::string(params.at(0).as_string()));
      return it == receipts.end() ? json::value(nullptr) : it->second;
    }
    return nullptr;
  }

  // The JSON-RPC form of a number, without padding: 100 becomes "0x64" and 0 becomes "0x0". wordOf
  // gives the padded form used inside call data and logs.
  static std::string wordQuantity(unsigned long long n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", n);
    return buf;
  }

  // A successful settlement of `value` from the payer in `hash`.
  static json::object receipt(const std::string& hash, unsigned long long value,
                              bool authorizationLog = true) {
    json::array logs;
    // Without this log the receipt still shows the money moving, but not that kNonce was used.
    if (authorizationLog) {
      logs.push_back(json::object{
          {"address", std::string(kToken)},
          {"topics", json::array{keccak256("AuthorizationUsed(address,bytes32)").hex(),
                                 topicOf(kPayer), kNonce}},
          {"data", "0x"}});
    }
    // Payer and payee are indexed and so stand in the topics; the value is not, and travels as a
    // word in the data.
    logs.push_back(json::object{
        {"address", std::string(kToken)},
        {"topics", json::array{keccak256("Transfer(address,address,uint256)").hex(),
                               topicOf(kPayer), topicOf(kPayTo)}},
        {"data", wordOf(value)}});
    // Status "0x1" means success, and block "0x2a" is 42, which differs from the latest block so a
    // test can tell the two apart.
    return json::object{{"transactionHash", hash}, {"status", "0x1"}, {"blockNumber", "0x2a"},
                        {"logs", std::move(logs)}};
  }

  // Tests fill this by position, as in {502, "bad gateway", 0ms}, so the order of the fields
  // matters.
  struct Raw {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  std::mutex mu_;
  std::string chainId = "0x14a34";  // 84532
  // The clock starts 3600 seconds before the ValidBefore of authorization().
  unsigned long long latestBlock = 100, latestTime = 1'700'000'000;
  // The word for false: by default the authorisation has not been used.
  std::string callResult = wordOf(0);
  json::array logs;
  // Keyed by the hash asked for, which may differ from the transactionHash inside the receipt; one
  // failure case depends on that.
  std::map<std::string, json::value> receipts;
  std::map<std::string, Raw> rawAnswers;
  // In order of arrival. Tests index it, so calls[2] has to remain the contract query of the first
  // read.
  std::vector<std::string> calls;

 private:
  // Declared last and so destroyed first, while the fields its handler uses still exist.
  LocalServer server_;
};

// Agrees with the default chain: 84532 is 0x14a34, and 5000 is the value the good receipts
// transfer. The empty Transaction means that no hash was reported.
SignedAuthorization authorization() {
  return SignedAuthorization{.Network = "eip155:84532",
                             .Token = std::string(kToken),
                             .Payer = std::string(kPayer),
                             .PayTo = std::string(kPayTo),
                             .Amount = "5000",
                             .Nonce = kNonce,
                             .ValidBefore = "1700003600",
                             .TransferMethod = "eip3009",
                             .Transaction = ""};
}

Result<ChainFinding> read(const FakeChain& chain, const SignedAuthorization& a = authorization(),
                          std::chrono::nanoseconds limit = 5s) {
  return ReadAuthorizationOutcome(Context::background(), chain.url(), a, limit);
}

TEST(ChainOutcome, UnusedIsValidUntilItsTimeThenExpired) {
  FakeChain chain;
  auto unused = read(chain);
  ASSERT_TRUE(unused) << unused.error().text();
  EXPECT_EQ(unused->Outcome, ChainOutcome::Unused);
  EXPECT_EQ(unused->ValidBefore, "1700003600");
  // The authorisation is asked about at the block whose time was read.
  EXPECT_NE(chain.calls[2].find(R"("0x64")"), std::string::npos) << chain.calls[2];
  // The arguments follow each other without a separator: the payer's 40 digits end the first word
  // and the nonce's 64 digits are the second.
  EXPECT_NE(chain.calls[2].find(lowerHex(kPayer) + kNonce.substr(2)), std::string::npos);

  // The bound is exclusive here: at 1700003599 the authorisation still counts as unused, and at
  // 1700003600, equal to ValidBefore, it has expired.
  chain.latestTime = 1'700'003'599;
  EXPECT_EQ(read(chain)->Outcome, ChainOutcome::Unused) << "one second left";
  chain.latestTime = 1'700'003'600;
  auto expired = read(chain);
  ASSERT_TRUE(expired) << expired.error().text();
  EXPECT_EQ(expired->Outcome, ChainOutcome::Expired);
  EXPECT_EQ(expired->Block, "100");
}

TEST(ChainOutcome, UsedIsSettledWithTheTransactionThatUsedIt) {
  FakeChain chain;
  chain.callResult = wordOf(1);
  chain.latestTime = 1'800'000'000;  // expiry does not matter once it is used
  chain.logs.push_back(json::object{{"transactionHash", kTx}});
  chain.receipts[kTx] = FakeChain::receipt(kTx, 5000);
  auto found = read(chain);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->Outcome, ChainOutcome::Settled);
  EXPECT_EQ(found->Transaction, kTx);
  // The block of the settling transaction, 0x2a, not the latest block 100.
  EXPECT_EQ(found->Block, "42");

  // A reported hash is read first; one that did not use it falls back on the log search.
  const std::string other = "0x" + std::string(64, 'd');
  chain.receipts[other] = FakeChain::receipt(other, 5000, /*authorizationLog=*/false);
  SignedAuthorization reported = authorization();
  reported.Transaction = other;
  auto fallback = read(chain, reported);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->Transaction, kTx);
}

// Every endpoint that fails or lies leaves no outcome, and the error says why without
// showing the URL's secret.
TEST(ChainOutcome, AnEndpointThatFailsOrLiesTellsNoOutcome) {
  const std::string otherTx = "0x" + std::string(64, '7');
  // The text in why must occur somewhere in the error; name labels the case when a check fails.
  struct Case {
    std::string name;
    std::function<void(FakeChain&)> bend;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"receipt of another transaction",
       [&](FakeChain& c) { c.receipts[kTx] = FakeChain::receipt(otherTx, 5000); },
       "receipt of another transaction than " + kTx},
      {"transfer of another value", [](FakeChain& c) { c.receipts[kTx] = FakeChain::receipt(kTx, 4999); },
       "transferred 4999, not the signed amount 5000"},
      {"malformed JSON", [](FakeChain& c) { c.rawAnswers["eth_getLogs"] = {200, "{\"result\": [", 0ms}; },
       "eth_getLogs: the answer is not JSON"},
      {"HTTP error", [](FakeChain& c) { c.rawAnswers["eth_call"] = {502, "bad gateway", 0ms}; },
       "eth_call: HTTP 502"},
      {"time-out", [](FakeChain& c) { c.rawAnswers["eth_chainId"] = {200, "{}", 1500ms}; },
       "eth_chainId: context deadline exceeded"},
      {"JSON-RPC error",
       [](FakeChain& c) {
         c.rawAnswers["eth_getBlockByNumber"] = {
             200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"overloaded"}})", 0ms};
       },
       "eth_getBlockByNumber: error -32000: overloaded"},
      {"another chain", [](FakeChain& c) { c.chainId = "0x1"; }, "serves chain 1, not chain 84532"},
      {"not a boolean", [](FakeChain& c) { c.callResult = wordOf(2); },
       "answered neither true nor false"},
      {"used but no transaction", [](FakeChain& c) { c.logs.clear(); },
       "no transaction that used it was found in blocks 0 to 100"},
  };
  // A new chain for each case, so that one bend cannot leak into the next. Unbent, this chain
  // would read as settled.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeChain chain;
    chain.callResult = wordOf(1);
    chain.logs.push_back(json::object{{"transactionHash", kTx}});
    chain.receipts[kTx] = FakeChain::receipt(kTx, 5000);
    // Comes after the good answers are in place, since a bend overwrites or clears them.
    test.bend(chain);
    // 700 ms lies below the 1500 ms delay of the time-out case, while the other cases answer
    // without delay.
    auto found = read(chain, authorization(), 700ms);
    ASSERT_FALSE(found) << "outcome " << static_cast<int>(found->Outcome);
    const std::string& text = found.error().text();
    EXPECT_NE(text.find(test.why), std::string::npos) << text;
    // rfind with position 0 matches only at the start. The text stops before the port, which the
    // test does not fix.
    EXPECT_EQ(text.rfind("rpc endpoint http://127.0.0.1:", 0), 0u) << text;
    EXPECT_EQ(text.find("key-secret"), std::string::npos) << text;
  }
}

TEST(ChainOutcome, Permit2ReadsTheNonceBitOfItsWord) {
  FakeChain chain;
  SignedAuthorization a = authorization();
  a.TransferMethod = "permit2";
  // The nonce is 773: 773 / 256 gives word 3, and the remainder 5 is the bit.
  a.Nonce = std::to_string(256 * 3 + 5);  // word 3, bit 5
  // The word is 16, not zero, yet bit 5 is clear; reading the whole word as a boolean would
  // wrongly call this nonce used.
  chain.callResult = wordOf(1ull << 4);   // another nonce of the word is used
  auto unused = read(chain, a);
  ASSERT_TRUE(unused) << unused.error().text();
  EXPECT_EQ(unused->Outcome, ChainOutcome::Unused);
  const std::string& call = chain.calls[2];
  EXPECT_NE(call.find(lowerHex(kPermit2Address)), std::string::npos) << call;
  // Digits 2 to 9 of the hash text are the four-byte function selector. The payer, padded to a
  // word, and the word index 3 follow it.
  EXPECT_NE(call.find(keccak256("nonceBitmap(address,uint256)").hex().substr(2, 8) +
                      std::string(24, '0') + lowerHex(kPayer) + wordOf(3).substr(2)),
            std::string::npos)
      << call;

  chain.latestTime = 1'700'003'600;  // the deadline itself is still usable
  EXPECT_EQ(read(chain, a)->Outcome, ChainOutcome::Unused);
  chain.latestTime = 1'700'003'601;
  EXPECT_EQ(read(chain, a)->Outcome, ChainOutcome::Expired);

  // The word is now 48, with bit 5 set, so the nonce is used. No hash was reported, and for this
  // method that is an error even though the deadline has passed.
  chain.callResult = wordOf((1ull << 5) | (1ull << 4));
  auto unknown = read(chain, a);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("transaction that used it is not known"), std::string::npos);
  a.Transaction = kTx;
  // For permit2 the transfer log of the reported transaction is enough, with no AuthorizationUsed
  // log.
  chain.receipts[kTx] = FakeChain::receipt(kTx, 5000, /*authorizationLog=*/false);
  auto settled = read(chain, a);
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_EQ(settled->Outcome, ChainOutcome::Settled);
}

TEST(ChainOutcome, AnIncompleteRecordIsNotAskedAbout) {
  FakeChain chain;
  SignedAuthorization a = authorization();
  a.Nonce.clear();
  auto found = read(chain, a);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().text().find("does not hold the signed authorisation"), std::string::npos);
  // The record is refused before the first request, so the endpoint sees nothing.
  EXPECT_TRUE(chain.calls.empty());
}

TEST(RpcURL, ShowsNoCredentials) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://base-sepolia.example/v2/abc123", "https://base-sepolia.example/***"},
      {"https://user:pw@rpc.example:8545/", "https://rpc.example:8545/***"},
      {"http://127.0.0.1:8545", "http://127.0.0.1:8545"},
      {"http://127.0.0.1:8545/", "http://127.0.0.1:8545"},
      {"https://rpc.example/?apikey=s3cret", "https://rpc.example/***"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(RedactRpcURL(url), shown) << url;
}

}  // namespace
}  // namespace quarnel
