// The operator guards over an in-memory journal and a hand-moved clock: what each guard
// lets through and what it refuses, with the refusal's first line.
#include "guards.h"
#include "memory_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace quarnel::guards {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using journal::Entry;
using journal::State;
using testing::MemoryJournal;

const system_clock::time_point kStart = *parseTime("2025-03-01T12:00:00Z");

struct Fixture {
  std::shared_ptr<MemoryJournal> journal = std::make_shared<MemoryJournal>();
  std::shared_ptr<std::atomic<system_clock::time_point>> now =
      std::make_shared<std::atomic<system_clock::time_point>>(kStart);
  std::unique_ptr<Guards> guards;
  int next = 0;

  explicit Fixture(Config config)
      : guards(std::make_unique<Guards>(std::move(config), journal, [n = now] { return n->load(); })) {}

  Entry entry(std::string ref, std::string amount, State state = State::Sent) {
    Entry e;
    e.Time = formatTime(now->load());
    e.AttemptID = "a" + std::to_string(++next);
    e.ServiceRef = std::move(ref);
    e.Amount = std::move(amount);
    e.Asset = "0xusdc";
    e.Network = "eip155:84532";
    e.PayTo = "0xAbC";
    e.State = state;
    return e;
  }
  // A past attempt as the journal holds it once it ended.
  void past(std::string ref, std::string amount, State state) {
    ASSERT_TRUE(journal->record(entry(std::move(ref), std::move(amount), state)));
  }
  void advance(std::chrono::seconds by) { now->store(now->load() + by); }
};

Terms terms(std::string ref, std::string amount, std::string payTo = "0xAbC") {
  return Terms{std::move(ref), std::move(amount), "0xusdc", "eip155:84532", std::move(payTo)};
}

std::string refusal(const Result<void>& result) {
  if (result) return "";
  EXPECT_TRUE(result.error().is(ErrGuardRefused)) << result.error().text();
  return result.error().text();
}

TEST(GuardOptions, WindowsAndAmountsAreReadStrictly) {
  // The durations themselves are read by parseDuration; a window keeps the text as the
  // operator wrote it, without the white space around it.
  Result<Window> window = parseWindow(" 90m\t");
  ASSERT_TRUE(window) << window.error().text();
  EXPECT_EQ(window->Text, "90m");
  EXPECT_EQ(window->Length, 90min);
  for (const char* bad : {"", " ", "0h", "1 h", "36501d"}) EXPECT_FALSE(parseWindow(bad)) << bad;
  struct Amount {
    std::string text;
    std::string want;  // empty: refused
  };
  for (const Amount& c : std::vector<Amount>{{"2500", "2500"},
                                             {"007", "7"},
                                             {"123456789012345678901234567890", "123456789012345678901234567890"},
                                             {"0", ""}, {"000", ""}, {"-5", ""}, {"1e3", ""},
                                             {"0x10", ""}, {"", ""}, {"12 5", ""}}) {
    Result<std::string> a = parseAtomic(c.text);
    EXPECT_EQ(a ? *a : std::string(), c.want) << c.text;
  }
}

TEST(GuardArithmetic, UnboundedSumsAndComparisons) {
  EXPECT_EQ(addAtomic("18446744073709551615", "1"), "18446744073709551616");
  EXPECT_EQ(addAtomic("0", "0"), "0");
  EXPECT_EQ(addAtomic("999", "1"), "1000");
  EXPECT_EQ(subtractAtomic("18446744073709551616", "1"), "18446744073709551615");
  EXPECT_EQ(subtractAtomic("1000", "1"), "999");
  EXPECT_EQ(subtractAtomic("5", "7"), "0");
  EXPECT_EQ(compareAtomic("99999999999999999999", "100000000000000000000"), -1);
  EXPECT_EQ(compareAtomic("0042", "42"), 0);
  EXPECT_EQ(compareAtomic("43", "42"), 1);
}

TEST(GuardTimes, ReadsRfc3339AndRefusesTheRest) {
  EXPECT_EQ(parseTime("2025-03-01T13:30:00+01:30"), kStart);
  EXPECT_EQ(parseTime("2025-03-01T12:00:00.250Z"), kStart + 250ms);
  EXPECT_EQ(formatTime(kStart + 250ms), "2025-03-01T12:00:00Z");
  for (const char* bad : {"", "2025-03-01", "2025-02-30T00:00:00Z", "2025-03-01T12:00:00",
                          "2025-03-01T25:00:00Z", "2025-03-01 12:00:00Z"}) {
    EXPECT_FALSE(parseTime(bad)) << bad;
  }
}

TEST(GuardTerms, CeilingAndAllowlists) {
  Config config;
  config.MaxAmountPerCall = "3000";
  config.AllowServices = {"photo-fix", "scan@2"};
  config.AllowPayTo = {"0xABC", "0xdef"};
  Guards guards(config, nullptr);
  struct Case {
    Terms terms;
    std::string want;  // the refusal's beginning; empty: allowed
  };
  for (const Case& c : std::vector<Case>{
           {terms("photo-fix@1", "3000"), ""},
           {terms("photo-fix@7", "1", "0xDeF"), ""},
           {terms("scan@2", "2999", "0xabc"), ""},
           {terms("photo-fix@1", "3001"),
            "per-call ceiling exceeded: price 3001 is above the operator's ceiling of 3000 atomic units"},
           {terms("photo-fix@1", "99999999999999999999999"), "per-call ceiling exceeded"},
           {terms("photo-fix@1", "lots"), "per-call ceiling: price \"lots\" is not an atomic amount"},
           {terms("scan@3", "1"),
            "service not allowed: scan@3 is not among the operator's allowed services "
            "(photo-fix, scan@2)"},
           {terms("drainer@1", "1"), "service not allowed"},
           {terms("photo-fixer@1", "1"), "service not allowed"},
           {terms("photo-fix@1", "1", "0xabcd"),
            "receiver not allowed: payTo 0xabcd is not among the operator's allowed receivers "
            "(0xABC, 0xdef)"},
       }) {
    const std::string got = refusal(guards.checkTerms(c.terms));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.terms.ServiceRef << " " << c.terms.Amount;
    EXPECT_EQ(got.empty(), c.want.empty()) << got;
  }
}

TEST(GuardBudget, CountsEverythingButRefusalsInTheWindow) {
  Config config;
  config.Budget = "10000";
  Fixture f(config);
  f.past("old@1", "5000", State::Settled);  // leaves the window below
  f.advance(2h);
  f.past("a@1", "4000", State::Settled);
  f.past("a@1", "3000", State::Sent);    // outcome unknown: spent
  f.past("a@1", "2500", State::Failed);  // after sending: may have been charged
  f.past("a@1", "9000", State::Refused);
  f.advance(23h);  // the first record is now 25h old

  Result<Standing> standing = f.guards->standing();
  ASSERT_TRUE(standing);
  EXPECT_EQ(standing->Spent, "9500");
  EXPECT_EQ(refusal(f.guards->precheck(terms("a@1", "2500"))),
            "budget exceeded: 9500 of 10000 spent in the last 24h, price 2500");
  EXPECT_EQ(refusal(f.guards->admit(f.entry("a@1", "2500"))),
            "budget exceeded: 9500 of 10000 spent in the last 24h, price 2500");
  const std::size_t before = f.journal->records().size();
  EXPECT_TRUE(f.guards->admit(f.entry("a@1", "500")));  // exactly the budget
  ASSERT_EQ(f.journal->records().size(), before + 1);
  EXPECT_EQ(f.journal->records().back().State, State::Sent);
  EXPECT_EQ(refusal(f.guards->admit(f.entry("a@1", "1"))),
            "budget exceeded: 10000 of 10000 spent in the last 24h, price 1");
  EXPECT_EQ(f.journal->records().size(), before + 1);  // refusals are not admitted
}

// An attempt that the chain showed was never used, and never can be, releases its
// amount: the call it had blocked is admitted.
TEST(GuardBudget, AnExpiredAttemptIsNotCounted) {
  Config config;
  config.Budget = "10000";
  Fixture f(config);
  Entry unknown = f.entry("a@1", "8000");
  ASSERT_TRUE(f.journal->record(unknown));
  EXPECT_EQ(refusal(f.guards->precheck(terms("a@1", "5000"))),
            "budget exceeded: 8000 of 10000 spent in the last 24h, price 5000");
  unknown.State = State::Expired;
  unknown.ChainState = "expired";
  ASSERT_TRUE(f.journal->record(unknown));
  EXPECT_EQ(f.guards->standing()->Spent, "0");
  EXPECT_TRUE(f.guards->admit(f.entry("a@1", "5000")));
}

TEST(GuardBudget, ConcurrentAdmissionsNeverOverspend) {
  Config config;
  config.Budget = "5000";
  Fixture f(config);
  std::atomic<int> admitted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    Entry e = f.entry("a@1", "1000");
    threads.emplace_back([&, e] {
      if (f.guards->admit(e)) ++admitted;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 5);
  EXPECT_EQ(f.guards->standing()->Spent, "5000");
}

TEST(GuardPause, ConsecutiveFailuresPauseOneServiceForTheWindow) {
  Config config;
  config.PauseAfterFailures = 3;
  config.BudgetWindow = *parseWindow("1h");
  Fixture f(config);
  f.past("flaky@1", "10", State::Failed);
  f.past("flaky@1", "10", State::Failed);
  f.past("flaky@1", "10", State::Settled);  // breaks the run
  f.past("flaky@1", "10", State::Failed);
  f.past("flaky@2", "10", State::Failed);   // another version of the same service
  f.past("flaky@2", "10", State::Refused);  // neither a failure nor a success
  EXPECT_TRUE(f.guards->precheck(terms("flaky@2", "10")));
  f.advance(10min);
  f.past("flaky@2", "10", State::Failed);
  const std::string paused =
      "service paused: 3 consecutive failed paid attempts to flaky (the operator's limit is 3); "
      "paid calls to it are refused until 2025-03-01T13:00:00Z";
  EXPECT_EQ(refusal(f.guards->precheck(terms("flaky@2", "10"))), paused);
  EXPECT_EQ(refusal(f.guards->admit(f.entry("flaky@3", "10"))), paused);
  EXPECT_TRUE(f.guards->admit(f.entry("steady@1", "10")));
  f.advance(50min);  // the oldest failure of the run leaves the window
  EXPECT_TRUE(f.guards->precheck(terms("flaky@2", "10")));
}

TEST(GuardPause, TheTimeToldIsNeverBeforeTheLift) {
  Config config;
  config.PauseAfterFailures = 1;
  config.BudgetWindow = *parseWindow("1h");
  Fixture f(config);
  Entry failed = f.entry("flaky@1", "10", State::Failed);
  failed.Time = "2025-03-01T12:00:00.500Z";  // as the journal writes it, to the millisecond
  ASSERT_TRUE(f.journal->record(failed));
  const std::string paused =
      "service paused: 1 consecutive failed paid attempts to flaky (the operator's limit is 1); "
      "paid calls to it are refused until 2025-03-01T13:00:01Z";
  f.now->store(*parseTime("2025-03-01T13:00:00.499Z"));
  EXPECT_EQ(refusal(f.guards->precheck(terms("flaky@1", "10"))), paused);
  f.now->store(*parseTime("2025-03-01T13:00:00.500Z"));
  EXPECT_TRUE(f.guards->precheck(terms("flaky@1", "10")));
}

TEST(GuardRate, PaidCallsPerMinuteAcrossTheProcess) {
  Config config;
  config.MaxPaidCallsPerMinute = 2;
  Fixture f(config);
  EXPECT_TRUE(f.guards->admit(f.entry("a@1", "1")));
  f.advance(30s);
  EXPECT_TRUE(f.guards->admit(f.entry("b@1", "1")));
  const std::string limited =
      "rate limit reached: 2 paid calls in the last minute, the operator allows 2";
  EXPECT_EQ(refusal(f.guards->precheck(terms("c@1", "1"))), limited);
  EXPECT_EQ(refusal(f.guards->admit(f.entry("c@1", "1"))), limited);
  f.advance(31s);  // the first call is more than a minute old
  EXPECT_TRUE(f.guards->admit(f.entry("c@1", "1")));
  EXPECT_EQ(refusal(f.guards->admit(f.entry("d@1", "1"))), limited);
}

TEST(GuardRate, AFleetCountsEveryServersPaidCallsFromTheJournal) {
  Config config;
  config.MaxPaidCallsPerMinute = 3;
  config.FleetBudgetKey = "team";
  Fixture f(config);
  // A second server on the same journal and clock.
  Guards other(config, f.journal, [n = f.now] { return n->load(); });
  EXPECT_TRUE(f.guards->admit(f.entry("a@1", "1")));
  f.past("x@1", "1", State::Refused);  // refused attempts paid nothing and are not counted
  f.advance(20s);
  EXPECT_TRUE(other.admit(f.entry("b@1", "1")));
  f.past("c@1", "1", State::Settled);  // another server's call, already ended
  const std::string limited =
      "rate limit reached: 3 paid calls in the last minute under the budget key team, the "
      "operator allows 3";
  EXPECT_EQ(refusal(f.guards->precheck(terms("d@1", "1"))), limited);
  EXPECT_EQ(refusal(other.admit(f.entry("d@1", "1"))), limited);
  f.advance(41s);  // the first call is more than a minute old
  EXPECT_TRUE(f.guards->precheck(terms("d@1", "1")));
  EXPECT_TRUE(other.admit(f.entry("d@1", "1")));
  EXPECT_EQ(refusal(f.guards->admit(f.entry("e@1", "1"))), limited);
}

TEST(GuardRefusals, AreRecordedWithTheirFirstLine) {
  Config config;
  config.MaxAmountPerCall = "5";
  Fixture f(config);
  ASSERT_TRUE(f.guards->recordRefusal(f.entry("a@1", "9"),
                                      Error(ErrGuardRefused, "per-call ceiling exceeded\nmore")));
  const std::vector<Entry> records = f.journal->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, State::Refused);
  EXPECT_EQ(records[0].Reason, "per-call ceiling exceeded");
  EXPECT_EQ(f.guards->standing()->Spent, "0");
}

TEST(GuardConfig, ApprovalThresholdAndDescription) {
  Config none;
  EXPECT_FALSE(none.any());
  EXPECT_TRUE(none.describe().empty());
  EXPECT_FALSE(Guards(none, nullptr).needsApproval(terms("a@1", "999999999999999999999")));

  Config config;
  config.ConfirmAbove = "1000";
  config.Budget = "10000";
  config.BudgetWindow = *parseWindow("7d");
  EXPECT_TRUE(config.any());
  Guards guards(config, nullptr);
  EXPECT_FALSE(guards.needsApproval(terms("a@1", "1000")));
  EXPECT_TRUE(guards.needsApproval(terms("a@1", "1001")));
  EXPECT_TRUE(guards.needsApproval(terms("a@1", "garbage")));
  EXPECT_EQ(config.describe(),
            (std::vector<std::string>{
                "Budget: at most 10000 atomic units paid in any rolling 7d, counted across "
                "restarts; a payment whose outcome is unknown counts as spent.",
                "Approval: a payment above 1000 atomic units is made only after the user "
                "approves it in the MCP client."}));
}

}  // namespace
}  // namespace quarnel::guards
