// The operator guards over an in-memory journal and a hand-moved clock: what each guard
// lets through and what it refuses, with the refusal's first line.
#include "guards.h"
#include "memory_journal.h"
#include "quarnel/testing/temp_dir.h"

#include <gtest/gtest.h>

#include "quarnel/base/text.h"

#include <atomic>
#include <functional>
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

// The known USDC of Base Sepolia, the network of every payment here unless a case says.
constexpr std::string_view kUsdc = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
// The tail that ceiling and budget refusals put after the price. It spells out the address of
// kUsdc again, so the two must change together or the whole-text comparisons below fail.
constexpr std::string_view kUsdcIn = ", in USDC 0x036CbD53842c5426634e7929541eC2318f3dCF7e on eip155:84532";

// The moment each Fixture starts at. Times written out in the expected texts follow from it: a
// failure at the start with a window of 1h pauses until 13:00:00Z.
const system_clock::time_point kStart = *parseTime("2025-03-01T12:00:00Z");

// One Guards with the journal and the two clocks it reads. Nothing here waits for real time: a
// case moves the clocks by hand and asks the guards again.
struct Fixture {
  std::shared_ptr<MemoryJournal> journal = std::make_shared<MemoryJournal>();
  // Atomic because the concurrent cases read the clock from many threads, and shared because the
  // lambdas given to the guards hold their own copy of the pointer.
  std::shared_ptr<std::atomic<system_clock::time_point>> now =
      std::make_shared<std::atomic<system_clock::time_point>>(kStart);
  // The monotonic clock, moved with the wall clock unless a case moves only one.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> steady =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>();
  // Declared after the journal and both clocks, since members are initialised in order of
  // declaration and the constructor hands those three to the guards.
  std::unique_ptr<Guards> guards;
  // A plain int, so entry() belongs on the test's own thread: concurrent cases build their entries
  // before a thread uses them.
  int next = 0;

  // With `on`, the guards read and write that journal while the `journal` member stays unconnected
  // to them. past() would then add records the guards do not see, so such a case goes through
  // admit() instead.
  explicit Fixture(Config config, std::shared_ptr<journal::Journal> on = nullptr)
      : guards(std::make_unique<Guards>(
            std::move(config), on ? on : std::shared_ptr<journal::Journal>(journal),
            [n = now] { return n->load(); }, [s = steady] { return s->load(); })) {}

  // Builds an attempt without recording it. Each call uses up an id ("a1", "a2", ...), even for an
  // entry that is later refused, and the time is cut to whole seconds by formatTime.
  Entry entry(std::string ref, std::string amount, State state = State::Sent) {
    Entry e;
    e.Time = formatTime(now->load());
    e.AttemptID = "a" + std::to_string(++next);
    e.ServiceRef = std::move(ref);
    e.Amount = std::move(amount);
    e.Asset = std::string(kUsdc);
    e.Network = "eip155:84532";
    e.PayTo = "0xAbC";
    e.State = state;
    return e;
  }
  // A past attempt as the journal holds it once it ended.
  void past(std::string ref, std::string amount, State state) {
    // Goes straight to the journal, past every guard, so a case can set up a history that the
    // guards themselves would have refused. A failed assertion leaves only this helper, not the
    // test that called it.
    ASSERT_TRUE(journal->record(entry(std::move(ref), std::move(amount), state)));
  }
  // Moves both clocks by the same step. Each is loaded and then stored, which is not one atomic
  // operation, so only one thread may call this at a time.
  void advance(std::chrono::seconds by) {
    now->store(now->load() + by);
    steady->store(steady->load() + by);
  }
};

AtomicAmount amount(std::string_view text) { return AtomicAmount::parse(text).value(); }

// The token, network and receiver are those of entry(), so that a judged payment falls under the
// same per-token sum as the recorded ones.
Terms terms(std::string ref, std::string amount, std::string payTo = "0xAbC") {
  return Terms{std::move(ref), std::move(amount), std::string(kUsdc), "eip155:84532",
               std::move(payTo)};
}

// Turns a result into text that the tables can compare: "" when the guards let the payment
// through, else the refusal. It also checks the kind, so an error from elsewhere, such as the
// journal, does not pass for a refusal.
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
  // White space is dropped at the ends only: "1 h" has it inside and is refused, as are a window
  // of zero length and one of 36501 days.
  for (const char* bad : {"", " ", "0h", "1 h", "36501d"}) EXPECT_FALSE(parseWindow(bad)) << bad;
  struct Amount {
    std::string text;
    std::string want;  // empty: refused
  };
  // "007" loses its zeros, but "000" is zero and so not a positive amount. The 30-digit value does
  // not fit in 64 bits and has to come back digit for digit.
  for (const Amount& c : std::vector<Amount>{{"2500", "2500"},
                                             {"007", "7"},
                                             {"123456789012345678901234567890", "123456789012345678901234567890"},
                                             {"0", ""}, {"000", ""}, {"-5", ""}, {"1e3", ""},
                                             {"0x10", ""}, {"", ""}, {"12 5", ""}}) {
    Result<std::string> a = parseAtomic(c.text);
    // A failed read becomes "", the value that `want` uses for refused, so one comparison covers
    // both outcomes.
    EXPECT_EQ(a ? *a : std::string(), c.want) << c.text;
  }
}

TEST(GuardBudget, ReadsEveryRecordedAmountWithTheSigningGrammar) {
  // A price the catalogue writes "+2500" is signed as 2500; whatever form a record
  // holds, the budget counts its value, and refuses when it cannot read one.
  struct Case {
    std::string recorded;
    std::string spent;    // empty: the amount does not read
  };
  // Unlike an operator's limit, a recorded amount may carry a plus sign. A thousands separator or
  // a trailing space makes it unreadable.
  for (const Case& c : std::vector<Case>{{"+2500", "2500"},
                                         {"0070", "70"},
                                         {"2500", "2500"},
                                         {"2,500", ""},
                                         {"2500 ", ""},
                                         {"-1", ""},
                                         {"", ""}}) {
    Config config;
    config.Budget = amount("5000");
    Fixture f(config);
    // Written directly to the journal, so the amount stays in the form under test; admit() would
    // have recorded its plain value, as checked below.
    f.past("a@1", c.recorded, State::Settled);
    // standing() succeeds even when a record's amount does not read. The problem is reported in
    // Unreadable, so a caller that looks at Spent alone would miss it.
    Result<Standing> standing = f.guards->standing();
    ASSERT_TRUE(standing);
    // With 2500 already spent, a price of 2500 comes to exactly the budget of 5000 and still
    // passes.
    const std::string got = refusal(f.guards->precheck(terms("a@1", "2500")));
    if (c.spent.empty()) {
      ASSERT_TRUE(standing->Unreadable) << c.recorded;
      // The attempt is "a1" because each case has a new Fixture and this was its first entry.
      EXPECT_EQ(got, "budget: payment journal attempt a1 has an amount that does not read: " +
                         quote(c.recorded));
      // Even a price of 1 is refused, with the same text: without a known sum there is nothing to
      // compare the price with.
      EXPECT_EQ(refusal(f.guards->admit(f.entry("a@1", "1"))), got);
      continue;
    }
    EXPECT_FALSE(standing->Unreadable) << c.recorded;
    EXPECT_EQ(standing->Spent.text(), c.spent) << c.recorded;
    EXPECT_EQ(got, "") << c.recorded;
    // The signed value is what is recorded, whatever the form of the price.
    ASSERT_TRUE(f.guards->admit(f.entry("a@1", "+0" + c.spent)));
    // For "2500" the price admitted was "+02500", and the record holds "2500".
    EXPECT_EQ(f.journal->records().back().Amount, c.spent);
    // The admitted payment doubled the sum. From 2500 it is now 5000, so nothing more fits; from
    // 70 it is 140, which leaves room for another 2500. The refusal gives the price as 2500
    // although "+2500" was asked.
    EXPECT_EQ(refusal(f.guards->precheck(terms("a@1", "+2500"))),
              c.spent == "2500"
                  ? "budget exceeded: 5000 of 5000 spent in the last 24h, price 2500" + std::string(kUsdcIn)
                  : "");
  }
}

TEST(GuardTimes, ReadsRfc3339AndRefusesTheRest) {
  // 13:30 at an offset of +01:30 is 12:00 UTC.
  EXPECT_EQ(parseTime("2025-03-01T13:30:00+01:30"), kStart);
  EXPECT_EQ(parseTime("2025-03-01T12:00:00.250Z"), kStart + 250ms);
  // Formatting cuts the fraction instead of rounding, so a time that went through formatTime can
  // be up to a second early.
  EXPECT_EQ(formatTime(kStart + 250ms), "2025-03-01T12:00:00Z");
  // In order: nothing, a date alone, a day that February lacks, no offset, an hour past 23, and a
  // space in place of the T.
  for (const char* bad : {"", "2025-03-01", "2025-02-30T00:00:00Z", "2025-03-01T12:00:00",
                          "2025-03-01T25:00:00Z", "2025-03-01 12:00:00Z"}) {
    EXPECT_FALSE(parseTime(bad)) << bad;
  }
}

TEST(GuardTerms, CeilingAndAllowlists) {
  Config config;
  config.MaxAmountPerCall = amount("3000");
  // A bare slug allows every version of the service, while slug@version allows that version alone.
  config.AllowServices = {"photo-fix", "scan@2"};
  config.AllowPayTo = {"0xABC", "0xdef"};
  // A null journal will do here: checkTerms needs only the terms, and neither a budget nor a pause
  // is configured.
  Guards guards(config, nullptr);
  struct Case {
    Terms terms;
    std::string want;  // the refusal's beginning; empty: allowed
  };
  // Names and addresses are matched whole: "photo-fixer" is not covered by "photo-fix", nor 0xabcd
  // by 0xABC. The 23-digit price is too large for 64 bits and has to be refused as above the
  // ceiling, not wrapped to a small number.
  for (const Case& c : std::vector<Case>{
           {terms("photo-fix@1", "3000"), ""},
           {terms("photo-fix@7", "1", "0xDeF"), ""},
           {terms("scan@2", "2999", "0xabc"), ""},
           {terms("photo-fix@1", "3001"),
            "per-call ceiling exceeded: price 3001 is above the operator's ceiling of 3000 atomic "
            "units" + std::string(kUsdcIn)},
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
    // Compares only as much of the refusal as the case gives. For an allowed case this holds
    // whatever came back, which is why the next check is needed.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.terms.ServiceRef << " " << c.terms.Amount;
    // Catches a refusal where none was expected.
    EXPECT_EQ(got.empty(), c.want.empty()) << got;
  }
}

TEST(GuardTokens, BudgetsArePerTokenAndNetworkAndOnlyAllowedTokensArePaid) {
  // The allowlists below write its last two letters both as "Ee" and as "EE", to show that letter
  // case does not matter.
  const std::string other = "0x00000000000000000000000000000000000000Ee";
  const std::string otherIn =
      ", in the token " + other + " on eip155:84532, not the known USDC of that network";
  const auto in = [](std::string asset, std::string network, std::string amount) {
    Terms t = terms("a@1", std::move(amount));
    t.Asset = std::move(asset);
    t.Network = std::move(network);
    return t;
  };
  struct Case {
    std::string name;
    std::vector<std::string> allowAssets;
    bool budget;
    Terms terms;
    std::string want;  // the refusal; empty: allowed
  };
  const std::string usdc(kUsdc);
  // Each token starts with 2500 of its 3000 spent, so 500 is the largest price that fits and 501
  // would make 3001. Were the two tokens added together, 5000 would be spent and even the first
  // case refused. A list of allowed tokens replaces the default: with only the other token on it,
  // USDC itself is refused.
  for (const Case& c : std::vector<Case>{
           {"room left in USDC", {}, true, in(usdc, "eip155:84532", "500"), ""},
           {"the other token's spending does not count against USDC", {}, true,
            in(usdc, "eip155:84532", "501"),
            "budget exceeded: 2500 of 3000 spent in the last 24h, price 501" + std::string(kUsdcIn)},
           {"another token, none allowed", {}, true, in(other, "eip155:84532", "1"),
            "token not allowed: the token " + other + " on eip155:84532, not the known USDC of "
            "that network; the operator's amounts are in USDC (--allow-asset allows another token)"},
           {"USDC's address on a network where it is not USDC", {}, true, in(usdc, "eip155:1", "1"),
            "token not allowed: the token " + usdc + " on eip155:1, not the known USDC of that "
            "network; the operator's amounts are in USDC (--allow-asset allows another token)"},
           {"an allowed token has a budget of its own", {usdc, "0x00000000000000000000000000000000000000EE"},
            true, in(other, "eip155:84532", "500"), ""},
           {"and is refused beyond it, named", {usdc, other}, true, in(other, "eip155:84532", "501"),
            "budget exceeded: 2500 of 3000 spent in the last 24h, price 501" + otherIn},
           {"a token not listed", {other}, true, in(usdc, "eip155:84532", "1"),
            "token not allowed: USDC " + usdc + " on eip155:84532 is not among the operator's "
            "allowed tokens (" + other + ")"},
           {"no amount guard: any token", {}, false, in(other, "eip155:1", "1"), ""},
       }) {
    SCOPED_TRACE(c.name);
    Config config;
    config.AllowAssets = c.allowAssets;
    if (c.budget) config.Budget = amount("3000");
    // Keeps one guard configured in the case without a budget. An allowlist of services is not an
    // amount guard, so there an empty AllowAssets leaves any token payable.
    config.AllowServices = {"a"};
    Fixture f(config);
    Entry usdcPaid = f.entry("a@1", "2500", State::Settled);
    Entry otherPaid = f.entry("a@1", "2500", State::Settled);
    otherPaid.Asset = other;
    ASSERT_TRUE(f.journal->record(usdcPaid));
    ASSERT_TRUE(f.journal->record(otherPaid));
    // precheck() records nothing, so the admit() below judges the same history and has to give the
    // same answer, word for word.
    EXPECT_EQ(refusal(f.guards->precheck(c.terms)), c.want);
    Entry e = f.entry("a@1", c.terms.Amount);
    e.Asset = c.terms.Asset;
    e.Network = c.terms.Network;
    EXPECT_EQ(refusal(f.guards->admit(e)), c.want);
  }
}

TEST(GuardTerms, TheTermsAuthorisedMustBeThoseJudged) {
  // The receiver has mixed case in its last two letters, so the cases can change its letter case
  // ("aB") or the address itself ("Ac").
  const Terms judged = terms("a@1", "2500", "0x00000000000000000000000000000000000000Ab");
  struct Case {
    std::string name;
    std::function<void(Terms&)> change;
    bool same;
  };
  // The first four cases change at most how a value is written, the others change one value each,
  // so a comparison that ignored a field would let its case through.
  for (const Case& c : std::vector<Case>{
           {"as judged", [](Terms&) {}, true},
           {"the amount in another form", [](Terms& t) { t.Amount = "+02500"; }, true},
           {"the receiver in other letter case",
            [](Terms& t) { t.PayTo = "0x00000000000000000000000000000000000000aB"; }, true},
           {"the asset in lower case", [](Terms& t) { t.Asset = "0x036cbd53842c5426634e7929541ec2318f3dcf7e"; }, true},
           {"another amount", [](Terms& t) { t.Amount = "2501"; }, false},
           {"another token", [](Terms& t) { t.Asset = "0x00000000000000000000000000000000000000Ee"; }, false},
           {"another network", [](Terms& t) { t.Network = "eip155:8453"; }, false},
           {"another receiver", [](Terms& t) { t.PayTo = "0x00000000000000000000000000000000000000Ac"; }, false},
       }) {
    Terms chosen = judged;
    c.change(chosen);
    const std::string got = refusal(sameTerms(judged, chosen));
    if (c.same) {
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    // The refusal gives both sets of terms: first the payment now demanded, in the form it arrived
    // in, then the one that was judged.
    EXPECT_EQ(got, "terms changed: the payment demanded (" + chosen.Amount + " of " + chosen.Asset +
                       " to " + chosen.PayTo + " on " + chosen.Network +
                       ") is not the one the guards checked (2500 of " + std::string(kUsdc) +
                       " to 0x00000000000000000000000000000000000000Ab on eip155:84532); nothing "
                       "was paid")
        << c.name;
  }
}

// Also checks the edges of the budget: an amount that reaches it exactly is admitted, one unit
// more is not.
TEST(GuardBudget, CountsEverythingButRefusalsInTheWindow) {
  Config config;
  config.Budget = amount("10000");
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
  // 4000 settled, 3000 sent and 2500 failed. The refused 9000 paid nothing, and the 5000 of the
  // first record is an hour outside the 24h window.
  EXPECT_EQ(standing->Spent.text(), "9500");
  EXPECT_EQ(refusal(f.guards->precheck(terms("a@1", "2500"))),
            "budget exceeded: 9500 of 10000 spent in the last 24h, price 2500" + std::string(kUsdcIn));
  EXPECT_EQ(refusal(f.guards->admit(f.entry("a@1", "2500"))),
            "budget exceeded: 9500 of 10000 spent in the last 24h, price 2500" + std::string(kUsdcIn));
  // The refused admit() above is already behind this count, so the checks below show that only the
  // admitted 500 added a record.
  const std::size_t before = f.journal->records().size();
  EXPECT_TRUE(f.guards->admit(f.entry("a@1", "500")));  // exactly the budget
  ASSERT_EQ(f.journal->records().size(), before + 1);
  EXPECT_EQ(f.journal->records().back().State, State::Sent);
  EXPECT_EQ(refusal(f.guards->admit(f.entry("a@1", "1"))),
            "budget exceeded: 10000 of 10000 spent in the last 24h, price 1" + std::string(kUsdcIn));
  EXPECT_EQ(f.journal->records().size(), before + 1);  // refusals are not admitted
}

TEST(GuardBudget, AnUnresolvedPaymentCountsWhileItsAuthorisationLivesThoughTheWindowIsShorter) {
  Config config;
  config.Budget = amount("10000");
  // Much shorter than kAuthorizationLife, so the two limits can be told apart: after 30 minutes
  // the window is over but an authorisation can still be settled.
  config.BudgetWindow = *parseWindow("10m");
  Fixture f(config);
  f.past("a@1", "1000", State::Sent);     // outcome unknown
  f.past("a@1", "2000", State::Failed);   // failed after sending: may yet be settled
  f.past("a@1", "4000", State::Settled);  // ended: counted in the window only
  f.advance(30min);
  // The 1000 sent and the 2000 failed remain. The settled 4000 cannot be charged again, so it left
  // with the 10-minute window.
  EXPECT_EQ(f.guards->standing()->Spent.text(), "3000");
  f.advance(31min);  // the authorisations have lapsed
  // 61 minutes after signing, both unresolved payments are older than the hour an authorisation
  // lasts.
  EXPECT_EQ(f.guards->standing()->Spent.text(), "0");
}

// An attempt that the chain showed was never used, and never can be, releases its
// amount: the call it had blocked is admitted.
TEST(GuardBudget, AnExpiredAttemptIsNotCounted) {
  Config config;
  config.Budget = amount("10000");
  Fixture f(config);
  // Kept in a variable because it is recorded twice: the second record has the same attempt id and
  // so settles the state of this attempt instead of adding another.
  Entry unknown = f.entry("a@1", "8000");
  ASSERT_TRUE(f.journal->record(unknown));
  EXPECT_EQ(refusal(f.guards->precheck(terms("a@1", "5000"))),
            "budget exceeded: 8000 of 10000 spent in the last 24h, price 5000" + std::string(kUsdcIn));
  unknown.State = State::Expired;
  unknown.ChainState = "expired";
  ASSERT_TRUE(f.journal->record(unknown));
  // Were both records counted, or only the first, 8000 would still be spent and the 5000 below
  // refused.
  EXPECT_EQ(f.guards->standing()->Spent.text(), "0");
  EXPECT_TRUE(f.guards->admit(f.entry("a@1", "5000")));
}

TEST(GuardBudget, ConcurrentAdmissionsNeverOverspend) {
  Config config;
  config.Budget = amount("5000");
  Fixture f(config);
  std::atomic<int> admitted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // Made on this thread and copied into the lambda, since entry() changes the Fixture's counter
    // without a lock.
    Entry e = f.entry("a@1", "1000");
    threads.emplace_back([&, e] {
      if (f.guards->admit(e)) ++admitted;
    });
  }
  for (std::thread& t : threads) t.join();
  // Sixteen attempts of 1000 against 5000: more than five would mean that two of them were judged
  // on the same sum, fewer that one was refused while there was room.
  EXPECT_EQ(admitted.load(), 5);
  EXPECT_EQ(f.guards->standing()->Spent.text(), "5000");
}

TEST(GuardReservations, CallsInFlightHoldTheirRoomUntilAdmittedOrReleased) {
  struct Case {
    std::string name;
    Config config;
    std::string refusal;  // the beginning of a refusal once the room is held
  };
  Config budget;
  // Room for two calls at the price of 1000 used below, the same number as the rate limit allows,
  // so both cases share one course of events.
  budget.Budget = amount("2000");
  Config rate;
  rate.MaxPaidCallsPerMinute = 2;
  for (const Case& c : std::vector<Case>{
           {"budget", budget, "budget exceeded: 2000 of 2000 spent in the last 24h, price 1000"},
           {"rate", rate, "rate limit reached: 2 paid calls in the last minute"}}) {
    SCOPED_TRACE(c.name);
    Fixture f(c.config);
    // Eight calls at once with room for two: six are refused before they contact the
    // service, whatever the order.
    std::vector<std::shared_ptr<Reservation>> held(8);
    // Sized before the threads start, and each thread writes only its own index, so the two
    // vectors need no lock.
    std::vector<std::string> refusals(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < held.size(); ++i) {
      threads.emplace_back([&, i] {
        auto r = f.guards->reserve(terms("a@1", "1000"));
        if (r) held[i] = *r;
        else refusals[i] = refusal(Result<void>(fail(r.error())));
      });
    }
    for (std::thread& t : threads) t.join();
    std::vector<std::shared_ptr<Reservation>> granted;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i]) granted.push_back(held[i]);
      else EXPECT_TRUE(refusals[i].starts_with(c.refusal)) << refusals[i];
    }
    ASSERT_EQ(granted.size(), 2u);
    EXPECT_TRUE(f.journal->records().empty()) << "a reservation is not a payment";
    // The journal is still empty, so only the two reservations can be the reason for this refusal.
    EXPECT_TRUE(refusal(f.guards->precheck(terms("a@1", "1000"))).starts_with(c.refusal));

    // Admitted: the record takes the reservation's attempt id and counts instead of it.
    Entry e = f.entry("a@1", "1000");
    // The call's own hold must not count against it here: 2000 is held in all, and adding the
    // price on top would refuse the very call the room was kept for.
    ASSERT_TRUE(f.guards->admit(e, granted[0].get()));
    ASSERT_EQ(f.journal->records().size(), 1u);
    EXPECT_EQ(f.journal->records()[0].AttemptID, granted[0]->attemptID());
    granted[0].reset();
    // `held` has a second pointer to both reservations. Without this, the resets of `granted`
    // would not destroy them, and the release tested below would not happen.
    held.clear();
    // The admitted reservation is gone by now, but its payment is on record: 1000 paid and 1000 in
    // flight leave no room for a third.
    EXPECT_FALSE(f.guards->reserve(terms("a@1", "1000"))) << "one paid, one in flight";
    // A call that ends before signing gives its room back.
    granted[1].reset();
    // The result stays in a variable, as the reservation lasts only while something owns it.
    auto again = f.guards->reserve(terms("a@1", "1000"));
    EXPECT_TRUE(again) << again.error().text();
  }
}

// The run is counted per slug, back from the latest attempt, and the pause ends when the run's
// oldest failure leaves the window.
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
  // After the settled attempt the run is two failures, one of each version. The refused attempt
  // neither adds to it nor ends it.
  EXPECT_TRUE(f.guards->precheck(terms("flaky@2", "10")));
  f.advance(10min);
  // The third failure, at 12:10, starts the pause. It lasts until 13:00, an hour after the oldest
  // failure of the run, not until 13:10.
  f.past("flaky@2", "10", State::Failed);
  const std::string paused =
      "service paused: 3 consecutive failed paid attempts to flaky (the operator's limit is 3); "
      "paid calls to it are refused until 2025-03-01T13:00:00Z";
  EXPECT_EQ(refusal(f.guards->precheck(terms("flaky@2", "10"))), paused);
  // Version 3 has no failures of its own and is paused with the rest of its slug.
  EXPECT_EQ(refusal(f.guards->admit(f.entry("flaky@3", "10"))), paused);
  EXPECT_TRUE(f.guards->admit(f.entry("steady@1", "10")));
  f.advance(50min);  // the oldest failure of the run leaves the window
  // It is now 13:00:00 exactly: a failure as old as the window no longer counts, which leaves one
  // of the three.
  EXPECT_TRUE(f.guards->precheck(terms("flaky@2", "10")));
}

TEST(GuardPause, TheTimeToldIsNeverBeforeTheLift) {
  Config config;
  config.PauseAfterFailures = 1;
  config.BudgetWindow = *parseWindow("1h");
  Fixture f(config);
  Entry failed = f.entry("flaky@1", "10", State::Failed);
  // Set by hand, because entry() formats its time without the fraction.
  failed.Time = "2025-03-01T12:00:00.500Z";  // as the journal writes it, to the millisecond
  ASSERT_TRUE(f.journal->record(failed));
  // The pause lifts at 13:00:00.500. Cutting the fraction would announce 13:00:00, half a second
  // too early, so the time told is rounded up to the next second.
  const std::string paused =
      "service paused: 1 consecutive failed paid attempts to flaky (the operator's limit is 1); "
      "paid calls to it are refused until 2025-03-01T13:00:01Z";
  // One millisecond before the lift. Only the wall clock is moved here, as the pause is measured
  // from the times in the journal.
  f.now->store(*parseTime("2025-03-01T13:00:00.499Z"));
  EXPECT_EQ(refusal(f.guards->precheck(terms("flaky@1", "10"))), paused);
  f.now->store(*parseTime("2025-03-01T13:00:00.500Z"));
  EXPECT_TRUE(f.guards->precheck(terms("flaky@1", "10")));
}

TEST(GuardClocks, AWallClockSetBackOrForwardFoolsNeitherTheRateNorTheBudget) {
  struct Case {
    std::string name;
    std::chrono::seconds wall;    // how the wall clock moves after two paid calls
    std::chrono::seconds steady;  // how the monotonic clock moves meanwhile
    std::string third;            // the third call's refusal; empty: paid
  };
  const std::string limited =
      "rate limit reached: 2 paid calls in the last minute, the operator allows 2";
  // The rate follows the monotonic clock alone: with 0s passed the limit holds wherever the wall
  // clock went, and after 61s it is free again. The forward jump of 23h stays inside the 24h
  // budget window, so the earlier spending still has to count.
  for (const Case& c : std::vector<Case>{
           {"wall set back an hour", -1h, 0s, limited},
           {"wall set forward two minutes", 2min, 0s, limited},
           {"a minute passes, wall set back a day", -24h, 61s, ""},
           {"a minute passes, wall set forward 23h", 23h, 61s, ""},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("quarnel-guard-clocks.");
    auto opened = journal::openFileJournal(dir.path() / "quarnel" / "payments.jsonl");
    ASSERT_TRUE(opened);
    std::shared_ptr<journal::Journal> file = std::move(*opened);
    Config config;
    config.MaxPaidCallsPerMinute = 2;
    config.Budget = amount("3000");
    // The guards work on the file journal here, so the results are read from `file`, not from the
    // Fixture's own journal.
    Fixture f(config, file);
    ASSERT_TRUE(f.guards->admit(f.entry("a@1", "1000")));
    ASSERT_TRUE(f.guards->admit(f.entry("a@1", "1000")));
    const system_clock::time_point paidAt = f.now->load();
    f.now->store(f.now->load() + c.wall);
    f.steady->store(f.steady->load() + c.steady);

    EXPECT_EQ(refusal(f.guards->precheck(terms("a@1", "1000"))), c.third);
    EXPECT_EQ(refusal(f.guards->admit(f.entry("a@1", "1000"))), c.third);
    if (!c.third.empty()) continue;
    // The spending before the jump still counts, whichever way the clock went.
    EXPECT_EQ(refusal(f.guards->precheck(terms("a@1", "1"))),
              "budget exceeded: 3000 of 3000 spent in the last 24h, price 1" + std::string(kUsdcIn));
    // And the journal's times never go backwards.
    auto all = file->attempts(std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    // With the wall clock set back a day the third entry is stamped 2025-02-28T12:00:00Z, yet the
    // time read back must not lie before the first two payments.
    EXPECT_GE(journal::parseTime(all->back().Time).value(), paidAt);
  }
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
  // Passes at 61s because the first slot is older than a minute. The refusals at 30s took no slot;
  // had they done so, the limit would still be reached.
  EXPECT_TRUE(f.guards->admit(f.entry("c@1", "1")));
  // The calls made at 30s and 61s now fill both slots.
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
  // One payment by each of the two servers and the settled one make three. The text names the
  // budget key, as the calls need not be this server's own.
  const std::string limited =
      "rate limit reached: 3 paid calls in the last minute under the budget key team, the "
      "operator allows 3";
  EXPECT_EQ(refusal(f.guards->precheck(terms("d@1", "1"))), limited);
  EXPECT_EQ(refusal(other.admit(f.entry("d@1", "1"))), limited);
  // At 61s the two calls made at 20s are 41s old and still count, so there is room for exactly one
  // more.
  f.advance(41s);  // the first call is more than a minute old
  EXPECT_TRUE(f.guards->precheck(terms("d@1", "1")));
  EXPECT_TRUE(other.admit(f.entry("d@1", "1")));
  EXPECT_EQ(refusal(f.guards->admit(f.entry("e@1", "1"))), limited);
}

TEST(GuardRefusals, AreRecordedWithTheirFirstLine) {
  Config config;
  config.MaxAmountPerCall = amount("5");
  Fixture f(config);
  // The entry comes in as Sent and the error has two lines. The record has to say Refused, with
  // the text up to the line break as its reason.
  ASSERT_TRUE(f.guards->recordRefusal(f.entry("a@1", "9"),
                                      Error(ErrGuardRefused, "per-call ceiling exceeded\nmore")));
  const std::vector<Entry> records = f.journal->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, State::Refused);
  EXPECT_EQ(records[0].Reason, "per-call ceiling exceeded");
  EXPECT_EQ(f.guards->standing()->Spent.text(), "0");
}

TEST(GuardRefusals, AnIdenticalRefusalIsRecordedOncePerMinute) {
  Config config;
  config.MaxAmountPerCall = amount("5");
  Fixture f(config);
  const Error over(ErrGuardRefused, "per-call ceiling exceeded: price 9");
  const auto records = [&] { return f.journal->records().size(); };
  // Each entry has an attempt id of its own, so the id cannot be part of what makes two refusals
  // identical.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f.guards->recordRefusal(f.entry("a@1", "9"), over));
  EXPECT_EQ(records(), 1u) << "a looping agent's refusals are one record";
  // Anything different is a record of its own.
  ASSERT_TRUE(f.guards->recordRefusal(f.entry("b@1", "9"), over));
  ASSERT_TRUE(f.guards->recordRefusal(f.entry("a@1", "10"), over));
  // The same terms as the first refusal but another first line: the agent met a different guard,
  // and that is worth a record.
  ASSERT_TRUE(f.guards->recordRefusal(f.entry("a@1", "9"), Error(ErrGuardRefused, "service paused")));
  EXPECT_EQ(records(), 4u);
  f.advance(61s);
  // 61s is just past kRefusalCollapse, so the same refusal counts as new.
  ASSERT_TRUE(f.guards->recordRefusal(f.entry("a@1", "9"), over));
  EXPECT_EQ(records(), 5u) << "recorded again once the minute has passed";
}

TEST(GuardConfig, ApprovalThresholdAndDescription) {
  Config none;
  EXPECT_FALSE(none.any());
  EXPECT_TRUE(none.describe().empty());
  // Without a threshold no amount needs approval, however large.
  EXPECT_FALSE(Guards(none, nullptr).needsApproval(terms("a@1", "999999999999999999999")));

  Config config;
  config.ConfirmAbove = amount("1000");
  config.Budget = amount("10000");
  config.BudgetWindow = *parseWindow("7d");
  EXPECT_TRUE(config.any());
  Guards guards(config, nullptr);
  // The threshold itself is still free of approval; only a price above it asks.
  EXPECT_FALSE(guards.needsApproval(terms("a@1", "1000")));
  EXPECT_TRUE(guards.needsApproval(terms("a@1", "1001")));
  // A price that does not read cannot be shown to be under the threshold, so the human is asked.
  EXPECT_TRUE(guards.needsApproval(terms("a@1", "garbage")));
  // The lines come in a fixed order, with the window as the operator wrote it ("7d"). The line on
  // tokens appears although no token was configured, because a budget limits payments to the known
  // USDC.
  EXPECT_EQ(config.describe(),
            (std::vector<std::string>{
                "Budget: at most 10000 atomic units of each token on each network paid in any "
                "rolling 7d, counted across restarts; a payment whose outcome is unknown counts "
                "as spent.",
                "Allowed tokens: only the known USDC of each network; amounts are atomic units "
                "of USDC, and payments in any other token are refused.",
                "Approval: a payment above 1000 atomic units is made only after the user "
                "approves it in the MCP client."}));
}

}  // namespace
}  // namespace quarnel::guards
