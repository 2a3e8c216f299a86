#include "quarnel/journal/reconcile.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarnel::journal {
namespace {

Entry unknown(std::string id, State state = State::Sent) {
  Entry e;
  e.Time = "2026-01-02T03:04:05.000Z";
  e.AttemptID = std::move(id);
  e.ServiceRef = "scan@3";
  e.Amount = "5000";
  e.Asset = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
  e.Network = "eip155:84532";
  e.PayTo = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";
  e.IdempotencyKey = "req_" + e.AttemptID;
  e.State = state;
  e.Payer = "0x1111111111111111111111111111111111111111";
  e.Nonce = "0x" + std::string(64, 'a');
  e.ValidBefore = "1767323045";
  e.TransferMethod = "eip3009";
  return e;
}

TEST(Reconcile, RecordsWhatTheChainProvesAndSaysWhyElse) {
  std::vector<Entry> attempts = {unknown("settles"), unknown("expires", State::Failed),
                                 unknown("unused"),  unknown("lies"),
                                 unknown("elsewhere"), unknown("known", State::Settled),
                                 unknown("unwritable")};
  attempts[4].Network = "eip155:8453";
  Entry alreadyUnused = unknown("unused-again");
  alreadyUnused.ChainState = "unused";
  attempts.push_back(alreadyUnused);

  std::vector<std::string> asked;
  const OutcomeReader read = [&](const SignedAuthorization& a,
                                 const std::string& url) -> Result<ChainFinding> {
    EXPECT_EQ(url, "http://127.0.0.1:8545");
    asked.push_back(a.Nonce + a.Payer);
    const std::string id = a.Transaction;  // the test puts the attempt id there
    if (id == "settles") return ChainFinding{ChainOutcome::Settled, "0xfeed", "42", ""};
    if (id == "expires") return ChainFinding{ChainOutcome::Expired, "", "50", ""};
    if (id == "lies") return fail("rpc endpoint http://127.0.0.1:8545: transaction 0xfeed transferred 1");
    return ChainFinding{ChainOutcome::Unused, "", "50", "1767323045"};
  };
  for (Entry& e : attempts) e.Transaction = e.AttemptID;
  std::vector<Entry> recorded;
  const auto record = [&](const Entry& e) -> Result<void> {
    if (e.AttemptID == "unwritable") return fail("payment journal /j: write: No space left on device");
    recorded.push_back(e);
    return {};
  };

  const auto results =
      reconcileAttempts(attempts, {{"eip155:84532", "http://127.0.0.1:8545"}}, read, record);
  ASSERT_EQ(results.size(), 7u) << "the settled attempt is not looked at";
  std::map<std::string, const ReconcileResult*> by;
  for (const auto& r : results) by[r.Before.AttemptID] = &r;

  ASSERT_TRUE(by["settles"]->After);
  EXPECT_EQ(by["settles"]->After->State, State::Settled);
  EXPECT_EQ(by["settles"]->After->Transaction, "0xfeed");
  EXPECT_EQ(by["settles"]->After->Block, "42");
  EXPECT_EQ(by["settles"]->After->ChainState, "settled");
  ASSERT_TRUE(by["expires"]->After);
  EXPECT_EQ(by["expires"]->After->State, State::Expired);
  ASSERT_TRUE(by["unused"]->After);
  EXPECT_EQ(by["unused"]->After->State, State::Sent) << "still counted as spent";
  EXPECT_EQ(by["unused"]->After->ChainState, "unused");
  EXPECT_EQ(by["unused"]->After->Nonce, attempts[2].Nonce) << "the record keeps its authorisation";

  EXPECT_FALSE(by["lies"]->After);
  EXPECT_NE(by["lies"]->Why.find("transferred 1"), std::string::npos);
  EXPECT_FALSE(by["elsewhere"]->After);
  EXPECT_EQ(by["elsewhere"]->Why,
            "no RPC endpoint for eip155:8453 (--rpc eip155:8453=URL or QUARNEL_RPC_EIP155_8453)");
  EXPECT_FALSE(by["unwritable"]->After);
  EXPECT_NE(by["unwritable"]->Why.find("No space left"), std::string::npos);
  EXPECT_FALSE(by["unused-again"]->After) << "nothing new to record";
  EXPECT_EQ(by["unused-again"]->Why, "still unused on chain, valid until 1767323045");

  ASSERT_EQ(recorded.size(), 3u);
}

TEST(Reconcile, EndpointsComeFromOptionsThenTheEnvironment) {
  ::setenv("QUARNEL_RPC_EIP155_84532", "  http://env.example/k  ", 1);
  ::setenv("QUARNEL_RPC_EIP155_8453", "http://base.example/k", 1);
  auto endpoints = rpcEndpoints({"eip155:8453=http://option.example/k"}, {"eip155:84532", "eip155:8453"});
  ::unsetenv("QUARNEL_RPC_EIP155_84532");
  ::unsetenv("QUARNEL_RPC_EIP155_8453");
  ASSERT_TRUE(endpoints) << endpoints.error().text();
  EXPECT_EQ(endpoints->at("eip155:84532"), "http://env.example/k");
  EXPECT_EQ(endpoints->at("eip155:8453"), "http://option.example/k") << "an option wins";

  for (const std::string_view bad : {"eip155:1", "=http://x", "eip155:1=ftp://x", "eip155:1="}) {
    auto parsed = parseRpcOption(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().text().find("use NETWORK=URL"), std::string::npos);
    EXPECT_EQ(parsed.error().text().find("x\""), std::string::npos) << "the URL is never shown";
  }
  // An endpoint's key in a value that does not read is not shown either.
  for (const std::string_view bad :
       {"https://rpc.example/v3/SECRETKEY", "eip155:1=wss://u:SECRETKEY@rpc.example"}) {
    auto parsed = parseRpcOption(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text().find("SECRETKEY"), std::string::npos) << parsed.error().text();
  }
}

}  // namespace
}  // namespace quarnel::journal
