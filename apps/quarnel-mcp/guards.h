// Operator guards of quarnel-mcp: bounds on what an agent may pay that the agent
// cannot argue with, set on the command line by whoever starts the server. Every
// guard is off unless configured. A refusal is decided before anything is signed,
// pays nothing, and is recorded in the payment journal as refused.
//
// Amounts are atomic units of unbounded size (AtomicAmount): the operator's limits are
// read as base-10 digits, the prices and the journal's records with the grammar of the
// amounts that are signed. An amount that does not read is refused, never counted as
// zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/base/error.h"
#include "quarnel/journal/journal.h"
#include "quarnel/sdk/amount.h"

namespace quarnel::guards {

// The kind of every guard refusal; its text's first line names the guard and says why,
// for example "budget exceeded: 9500 of 10000 spent in the last 24h, price 2500".
extern const ErrorKind ErrGuardRefused;

// How long a signed authorisation can be settled (EIP-3009's validBefore, and a Permit2
// deadline at the most, is this far after signing): an attempt whose outcome is unknown counts against the budget for at
// least this long, even when the window is shorter.
inline constexpr std::chrono::seconds kAuthorizationLife{3600};

// How long an identical refusal is recorded only once.
inline constexpr std::chrono::seconds kRefusalCollapse{60};

// A rolling window as the operator wrote it ("90m", "24h", "7d") and its length.
struct Window {
  std::string Text = "24h";
  std::chrono::seconds Length = std::chrono::hours(24);
};
// Reads a duration (quarnel/duration.h) with white space around it allowed.
[[nodiscard]] Result<Window> parseWindow(std::string_view text);

// A positive base-10 integer of any size, leading zeros dropped; fails otherwise.
[[nodiscard]] Result<std::string> parseAtomic(std::string_view text);
// The same read as an amount (an operator's limit).
[[nodiscard]] Result<AtomicAmount> parseLimit(std::string_view text);

struct Config {
  std::optional<AtomicAmount> MaxAmountPerCall;  // --max-amount-atomic-per-call
  std::optional<AtomicAmount> Budget;            // --budget-atomic
  Window BudgetWindow;                          // --budget-window (also the pause's)
  std::vector<std::string> AllowServices;       // --allow-service: slug or slug@version
  std::vector<std::string> AllowPayTo;          // --allow-pay-to, any letter case
  // --allow-asset, any letter case. When empty and an amount guard (ceiling, budget,
  // approval threshold) is set, only the known USDC of the payment's network is.
  std::vector<std::string> AllowAssets;
  std::int64_t MaxPaidCallsPerMinute = 0;       // --max-paid-calls-per-minute; 0: off
  std::int64_t PauseAfterFailures = 0;          // --pause-after-failures; 0: off
  std::optional<AtomicAmount> ConfirmAbove;      // --confirm-above-atomic
  // Set when the journal is a fleet's (--journal with --budget-key): the budget and
  // the pauses count every server's attempts of this key, and so does the rate limit,
  // from the journal instead of this process's own calls.
  std::optional<std::string> FleetBudgetKey;
  // How long a fleet's reservation lasts when its call neither turns it into a record
  // nor releases it (the process died): at least the time a call takes up to signing.
  std::chrono::seconds ReservationLease{300};

  // True when at least one guard is configured.
  [[nodiscard]] bool any() const;
  // One line per configured guard, as the agent reads it in the tool description.
  [[nodiscard]] std::vector<std::string> describe() const;
};

// The terms of one payment: known from the catalogue before the call, and from the
// chosen requirement at the moment of authorising it.
struct Terms {
  std::string ServiceRef;  // "slug@version"
  std::string Amount;
  std::string Asset;
  std::string Network;
  std::string PayTo;
};

// What the guards read from the journal for one moment.
struct Standing {
  // The sum of the window's payments that were neither refused nor expired, and of the
  // unresolved ones whose authorisation may still be used, per token and network, in
  // order of first appearance.
  struct Spending {
    std::string Asset;
    std::string Network;
    AtomicAmount Amount;
  };
  std::vector<Spending> ByToken;
  // The largest of those sums (zero when none): the one nearest the budget.
  AtomicAmount Spent;
  // Set when a counted record's amount does not read: the sum is then unknown.
  std::optional<Error> Unreadable;
  struct Pause {
    std::string Service;  // the slug
    std::int64_t Failures = 0;
    std::chrono::system_clock::time_point Until;
  };
  std::vector<Pause> Paused;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
// The clock of the per-process rate limit: monotonic, so that a wall clock set back or
// forward neither forgets nor invents paid calls.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class Guards;

// One paid call's hold on the budget and the rate limit, from the moment it is judged
// before the service is contacted until it is admitted at signing: calls in flight
// count in every later judgement, so a call that would be refused at signing is
// refused before it sends anything. Held in this process, or for a fleet as a leased
// row of the journal that lapses by itself. Released when it goes, unless admitted.
// Thread safety: one call's; release and admission may run on any thread.
class Reservation {
 public:
  Reservation(Guards* guards, std::string attemptID, bool leased)
      : guards_(guards), attemptID_(std::move(attemptID)), leased_(leased) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  // The attempt id the admitted record takes.
  [[nodiscard]] const std::string& attemptID() const { return attemptID_; }

 private:
  friend class Guards;
  Guards* guards_;
  std::string attemptID_;
  bool leased_;
  std::mutex mu_;
  bool done_ = false;  // admitted or released
};

// The guards of one server process. Thread-safe; the budget and the pauses are
// counted over the journal shared by every process, the rate limit in this process
// (or over the journal too, for a fleet: the paid attempts of the last minute that
// were not refused).
class Guards {
 public:
  // A null journal is allowed only when no budget and no pause are configured.
  Guards(Config config, std::shared_ptr<journal::Journal> journal, Clock clock = nullptr,
         MonotonicClock monotonic = nullptr);

  [[nodiscard]] const Config& config() const { return config_; }

  // The checks that need only the terms: the per-call ceiling and the allowlists.
  [[nodiscard]] Result<void> checkTerms(const Terms& terms) const;

  // Everything that can be judged before the service is contacted: the terms, the
  // rate limit, the pause and the budget as the journal stands now. Nothing is
  // recorded; admit() decides again under the journal's lock.
  [[nodiscard]] Result<void> precheck(const Terms& terms);

  // precheck() again with this process's calls in flight (or, for a fleet, every live
  // reservation of the budget key) counted, and when it passes a reservation of these
  // terms, held until admit() turns it into the "sent" record or it goes. Without a
  // budget or rate limit, a reservation that holds nothing. Errors: precheck()'s.
  [[nodiscard]] Result<std::shared_ptr<Reservation>> reserve(const Terms& terms);

  // True when a payment of these terms needs the human's approval first.
  [[nodiscard]] bool needsApproval(const Terms& terms) const;

  // The check that the journal runs under its lock when it admits an attempt of these
  // terms: the pause, the budget and the rate limit over the current attempts. A
  // passed check takes a slot of the rate limit (kept even when the journal then
  // fails to record: the limit errs on the side of fewer calls).
  [[nodiscard]] journal::Journal::Check admission(const Terms& terms);

  // Admits one attempt at the moment of authorising it: the terms, then the journal's
  // admit with admission(); on success `entry` is recorded as sent (counted as spent
  // from then on). With a reservation, the record takes its attempt id and replaces it
  // (for a fleet in the same locked transaction).
  [[nodiscard]] Result<void> admit(const journal::Entry& entry,
                                   Reservation* reservation = nullptr);

  // Records a refusal in the journal; a refusal that cannot be recorded still stands.
  // One identical to a refusal this process recorded within kRefusalCollapse (the same
  // terms and first line) is not recorded again, so that an agent that loops on a
  // refused call does not grow the journal with each try.
  Result<void> recordRefusal(journal::Entry entry, const Error& refusal);

  // The spent sum and the paused services now.
  [[nodiscard]] Result<Standing> standing() const;

  // The journal's attempts of the window, oldest first; only this server's own
  // (Journal::ownAttempts) when `own`.
  [[nodiscard]] Result<std::vector<journal::Entry>> recent(bool own = false) const;

  [[nodiscard]] journal::Journal* journal() const { return journal_.get(); }
  [[nodiscard]] std::chrono::system_clock::time_point now() const { return clock_(); }

 private:
  friend class Reservation;

  [[nodiscard]] Result<void> checkStanding(const Terms& terms,
                                           const std::vector<journal::Entry>& attempts) const;
  // Refuses when the last minute's paid calls, with `inFlight` more, reach the limit;
  // otherwise takes a slot when `reserve` is set.
  [[nodiscard]] Result<void> checkRate(bool reserve, std::size_t inFlight = 0);
  // precheck(), counting this process's reservations when `ownInFlight`.
  [[nodiscard]] Result<void> judge(const Terms& terms, bool ownInFlight);
  [[nodiscard]] bool holdsReservations() const {
    return config_.Budget || config_.MaxPaidCallsPerMinute > 0;
  }
  void release(Reservation& reservation);
  // True when an identical refusal was recorded within kRefusalCollapse; notes this one.
  [[nodiscard]] bool repeated(const journal::Entry& refusal);
  // How far back the checks look: the window, at least the rate limit's minute, and with
  // a budget at least an authorisation's life.
  [[nodiscard]] std::chrono::seconds reach() const;
  // The same for a fleet, over the journal's attempts.
  [[nodiscard]] Result<void> checkFleetRate(const std::vector<journal::Entry>& attempts) const;
  [[nodiscard]] bool fleetRate() const {
    return config_.FleetBudgetKey && config_.MaxPaidCallsPerMinute > 0;
  }

  Config config_;
  std::shared_ptr<journal::Journal> journal_;
  Clock clock_;
  MonotonicClock monotonic_;
  std::mutex mu_;
  std::deque<std::chrono::steady_clock::time_point> paidCalls_;  // the last minute's
  std::map<std::string, journal::Entry> inFlight_;  // this process's reservations
  // The refusals recorded within kRefusalCollapse, by their terms and first line.
  std::map<std::string, std::chrono::steady_clock::time_point> refusals_;
  std::mutex reserveMu_;  // one judgement and reservation at a time in this process
};

// The spending of one token on one network (the asset compared without letter case).
[[nodiscard]] AtomicAmount spentOn(const Standing& standing, std::string_view asset,
                                   std::string_view network);

// Nothing when the terms about to be authorised are those the guards judged (amounts by
// value, addresses in any letter case); otherwise the refusal "terms changed: the
// payment demanded (<amount> of <asset> to <payTo> on <network>) is not the one the
// guards checked (...); nothing was paid".
[[nodiscard]] Result<void> sameTerms(const Terms& judged, const Terms& chosen);

// How refusals and the approval question name the token of a payment: "USDC <asset> on
// <network>" for the network's known USDC, else "the token <asset> on <network>, not
// the known USDC of that network".
[[nodiscard]] std::string tokenText(std::string_view asset, std::string_view network);

// The figures behind the budget and the pause, over a journal's attempts.
[[nodiscard]] Standing standingOf(const Config& config,
                                  const std::vector<journal::Entry>& attempts,
                                  std::chrono::system_clock::time_point now);

// RFC 3339 time ("2025-01-02T03:04:05Z", fractions and offsets allowed); none when
// the text is not one.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text);
[[nodiscard]] std::string formatTime(std::chrono::system_clock::time_point time);

}  // namespace quarnel::guards
