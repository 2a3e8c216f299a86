#include "payments_command.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "quarnel/testing/subprocess.h"
#include "quarnel/testing/temp_dir.h"

namespace quarnel::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using journal::Entry;
using journal::State;

TEST(PaymentsSince, ReadsWholeNumbersWithAUnit) {
  EXPECT_EQ(cli::parseSince("90m"), std::chrono::minutes(90));
  EXPECT_EQ(cli::parseSince("24h"), std::chrono::hours(24));
  EXPECT_EQ(cli::parseSince("7d"), std::chrono::hours(24 * 7));
  EXPECT_EQ(cli::parseSince("30s"), std::chrono::seconds(30));
  // A century is the longest: beyond about 292 years now() - duration overflows the
  // clock's nanoseconds.
  EXPECT_EQ(cli::parseSince("36500d"), std::chrono::hours(24 * 36500));
  for (const char* bad : {"", "h", "0h", "-1h", "1.5h", "24", "1w", "h24", " 1h", "36501d", "1000000d",
                          "99999999999999999999d"}) {
    auto parsed = cli::parseSince(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().text().starts_with("invalid --since duration ")) << bad;
  }
}

TEST(PaymentsSums, AddAtomicAmountsOfAnyLength) {
  const auto entry = [](State state, std::string asset, std::string amount) {
    Entry e;
    e.State = state;
    e.Asset = std::move(asset);
    e.Network = "eip155:84532";
    e.Amount = std::move(amount);
    return e;
  };
  const std::string maxU64 = "18446744073709551615";
  const cli::SpendSummary s = cli::summarize({
      entry(State::Settled, "0xA", "2500"),
      entry(State::Sent, "0xA", "100"),
      entry(State::Settled, "0xB", "7"),
      entry(State::Failed, "0xA", "50"),
      entry(State::Refused, "0xA", "1000000"),
      entry(State::Settled, "0xA", "2500"),
      entry(State::Settled, "0xC", "999"),
      entry(State::Settled, "0xC", "1"),
      entry(State::Settled, "0xD", maxU64),
      entry(State::Settled, "0xD", maxU64),
      entry(State::Settled, "0xE", "+2500"),  // the signed value of a "+2500" price
      entry(State::Sent, "0xE", "0070"),
      entry(State::Settled, "0xE", "2,500"),
      entry(State::Failed, "0xE", ""),
      entry(State::Refused, "0xE", "lots"),  // paid nothing: not read at all
  });
  const auto sums = [](const std::vector<cli::SpendTotal>& totals) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const cli::SpendTotal& t : totals) out.emplace_back(t.Asset, t.AmountAtomic);
    return out;
  };
  using Sums = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sums(s.Settled), (Sums{{"0xA", "5000"},
                                   {"0xB", "7"},
                                   {"0xC", "1000"},
                                   {"0xD", "36893488147419103230"},
                                   {"0xE", "2500"}}));
  EXPECT_EQ(sums(s.Unresolved), (Sums{{"0xA", "150"}, {"0xE", "70"}}))
      << "sent and failed may have been paid";
  EXPECT_EQ(s.Unreadable,
            (std::vector<std::string>{
                "payment journal attempt  has an amount that does not read: \"2,500\"",
                "payment journal attempt  has an amount that does not read: \"\""}))
      << "an amount that does not read is reported, never counted as zero";
}

// quarnel payments list over a journal written here.
class PaymentsList : public ::testing::Test {
 protected:
  void write(std::string id, std::string time, State state, std::string amount) {
    auto journal = journal::openFileJournal(state_ / "quarnel" / "payments.jsonl");
    ASSERT_TRUE(journal);
    Entry e;
    e.Time = std::move(time);
    e.AttemptID = std::move(id);
    e.ServiceRef = "scan@3";
    e.Amount = std::move(amount);
    e.Asset = "0xToken";
    e.Network = "eip155:84532";
    e.PayTo = "0xSeller";
    e.IdempotencyKey = "req_" + e.AttemptID;
    e.State = state;
    ASSERT_TRUE((*journal)->record(e));
  }

  ProcessResult list(std::vector<std::string> extra = {}) {
    ProcessOptions options;
    options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_JOURNAL"};
    options.setEnv = {{"XDG_STATE_HOME", state_.string()}};
    std::vector<std::string> args{"payments", "list"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProcess(QUARNEL_CLI_BINARY, args, options);
  }

  testing::TempDir tmp_{"quarnel-payments-test."};
  const fs::path state_ = tmp_.path();
};

TEST_F(PaymentsList, ShowsTheLatestStateOfEachAttemptAndTheSums) {
  auto empty = list();
  ASSERT_EQ(empty.exitStatus, 0) << empty.err;
  EXPECT_EQ(json::parse(empty.out).at("attempts"), json::array());

  const std::string now = journal::formatTime(std::chrono::system_clock::now());
  write("old", "2020-01-01T00:00:00.000Z", State::Sent, "2500");
  write("old", "2020-01-01T00:00:01.000Z", State::Settled, "2500");
  write("new", now, State::Sent, "700");

  auto all = list();
  ASSERT_EQ(all.exitStatus, 0) << all.err;
  EXPECT_TRUE(all.out.starts_with("{\n  \"journal\": ")) << all.out;
  const json::value doc = json::parse(all.out);
  EXPECT_EQ(doc.at("journal"), json::value((state_ / "quarnel" / "payments.jsonl").string()));
  ASSERT_EQ(doc.at("attempts").as_array().size(), 2u);
  EXPECT_EQ(doc.at("attempts").at(0).at("state"), "settled");
  EXPECT_EQ(doc.at("attempts").at(1).at("idempotencyKey"), "req_new");
  EXPECT_EQ(doc.at("totals"), json::parse(R"({
      "settled": [{"asset": "0xToken", "network": "eip155:84532", "amountAtomic": "2500"}],
      "unresolved": [{"asset": "0xToken", "network": "eip155:84532", "amountAtomic": "700"}]})"));

  auto recent = list({"--since", "24h"});
  ASSERT_EQ(recent.exitStatus, 0) << recent.err;
  const json::value window = json::parse(recent.out);
  ASSERT_EQ(window.at("attempts").as_array().size(), 1u);
  EXPECT_EQ(window.at("totals").at("settled"), json::array());

  // The longest window reaches back to every attempt.
  auto century = list({"--since", "36500d"});
  ASSERT_EQ(century.exitStatus, 0) << century.err;
  EXPECT_EQ(json::parse(century.out).at("attempts").as_array().size(), 2u);

  auto bad = list({"--since", "soon"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.err,
            "Error: invalid --since duration \"soon\"; use a whole number followed by s, m, h or "
            "d, such as 90m, 24h or 7d\n");
  auto extra = list({"now"});
  EXPECT_EQ(extra.err, "Error: usage: quarnel payments list [--since DURATION] [--journal URL]\n");
}

// An --rpc value that does not read is refused without showing it: it may carry an
// endpoint's key.
TEST_F(PaymentsList, ReconcileNeverShowsAnRpcValueItRefuses) {
  for (const std::string bad :
       {"https://rpc.example/v3/SECRETKEY", "eip155:84532=ftp://u:SECRETKEY@rpc.example"}) {
    ProcessOptions options;
    options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_JOURNAL"};
    options.setEnv = {{"XDG_STATE_HOME", state_.string()}};
    auto refused = runProcess(QUARNEL_CLI_BINARY, {"payments", "reconcile", "--rpc", bad}, options);
    EXPECT_EQ(refused.exitStatus, 1) << bad;
    EXPECT_NE(refused.err.find("invalid --rpc"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("SECRETKEY"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("SECRETKEY"), std::string::npos) << refused.out;
  }
}

// A fleet journal that cannot be reached: an error naming it without its password,
// whether the URL comes from the option or from QUARNEL_JOURNAL (the option wins). A
// password typed on the command line is refused before anything else: ps shows it.
TEST(PaymentsListFleet, AnUnreachableDatabaseIsAnErrorWithoutThePassword) {
  const std::string url = "postgresql://agent:s3cret@/fleet?host=/nonexistent-quarnel&port=1";
  const std::string plain = "postgresql://agent@/fleet?host=/nonexistent-quarnel&port=1";
  const std::string unreachable =
      "Error: payment journal database user=agent dbname=fleet host=/nonexistent-quarnel "
      "port=1 could not be reached: ";
  const std::string inArgument =
      "Error: --journal must not hold a password: a command line can be read by every user of "
      "this machine; keep the password in ~/.pgpass (mode 0600) or PGPASSWORD\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;  // the beginning of standard error
  };
  const Case cases[] = {
      {{"--journal", url}, {}, inArgument},
      {{"--journal", "host=/nonexistent-quarnel\tpassword=s3cret"}, {}, inArgument},
      {{"--journal", plain}, {}, unreachable},
      {{}, {{"QUARNEL_JOURNAL", url}}, unreachable},
      {{"--journal", plain}, {{"QUARNEL_JOURNAL", "postgresql:///other?host=/elsewhere"}}, unreachable},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_JOURNAL"};
    options.setEnv = c.env;
    std::vector<std::string> args{"payments", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = runProcess(QUARNEL_CLI_BINARY, args, options);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quarnel::testing
