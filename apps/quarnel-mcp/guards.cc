/*
 * Decides whether a payment may be made, from the operator's limits, the journal's attempts and
 * the calls still under way. A call normally passes precheck, then reserve, then admit; each
 * judges again, because other calls may have spent money in between. standingOf derives spending
 * and pauses from the attempts on every judgement, so no running total is kept that could drift
 * from the journal. In memory, mu_ guards the rate slots, the reservations in flight and the
 * refusals lately recorded, while reserveMu_ lets one judgement and reservation run at a time.
 */
#include "guards.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <utility>

#include "quarnel/base/duration.h"
#include "quarnel/base/text.h"
#include "quarnel/journal/payment_recorder.h"
#include "quarnel/sdk/known_tokens.h"

namespace quarnel::guards {
namespace {

using std::chrono::system_clock;

std::unexpected<Error> refuse(std::string text) {
  return fail(Error(ErrGuardRefused, std::move(text)));
}

// Empty text is not a number here, so an empty setting is rejected rather than read as zero.
bool allDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps the last digit, so "0050" becomes "50" and "000" becomes "0", not an empty string.
std::string_view withoutLeadingZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Cuts at the last '@': "maps@2" gives "maps", and a reference without '@' stays whole. Failure
// runs and pauses are kept under this name, so "maps@1" and "maps@2" share them.
std::string slugOf(std::string_view serviceRef) {
  const std::size_t at = serviceRef.rfind('@');
  return std::string(at == std::string_view::npos ? serviceRef : serviceRef.substr(0, at));
}

// Used for tokens and receivers, whose letters may come in either case. The cast to unsigned char
// is needed because tolower is undefined for negative values other than EOF.
bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

// The amount of a payment; a refusal of the named guard when the text does not read
// (the guard cannot judge what it cannot read).
Result<AtomicAmount> amountFor(std::string_view guard, std::string_view amount) {
  // The guard's name opens the refusal, so the reader can tell which limit needed the amount.
  Result<AtomicAmount> parsed = AtomicAmount::parse(amount);
  if (!parsed) return refuse(std::string(guard) + ": price " + quote(amount) + " is not an atomic amount");
  return parsed;
}

// Adds up per token and network, as units of different tokens can't be summed. Spent is the
// largest of these totals, not their sum: 30 of one token and 50 of another give 50. One budget
// applies to each token, so the largest is the one nearest the limit.
void addSpending(Standing& standing, const journal::Entry& entry, const AtomicAmount& read) {
  const AtomicAmount amount = AtomicAmount() + read;  // canonical digits, whatever the text
  for (Standing::Spending& s : standing.ByToken) {
    if (sameFold(s.Asset, entry.Asset) && s.Network == entry.Network) {
      s.Amount = s.Amount + amount;
      standing.Spent = std::max(standing.Spent, s.Amount);
      return;
    }
  }
  standing.ByToken.push_back({entry.Asset, entry.Network, amount});
  standing.Spent = std::max(standing.Spent, amount);
}

// The lower edge is excluded: an entry exactly one window old no longer counts. The lift time of a
// pause relies on this.
bool inWindow(const journal::Entry& entry, system_clock::time_point since) {
  const auto time = parseTime(entry.Time);
  return !time || *time > since;  // a record of unknown time is counted
}

// An allowed entry without '@' matches any reference with that slug, while one with '@' must match
// the whole reference. "maps" allows "maps@1" and "maps@2"; "maps@1" allows only itself.
bool serviceAllowed(const std::vector<std::string>& allowed, std::string_view serviceRef) {
  const std::string slug = slugOf(serviceRef);
  return std::ranges::any_of(allowed, [&](const std::string& entry) {
    return entry.find('@') == std::string::npos ? entry == slug : entry == serviceRef;
  });
}

}  // namespace

const ErrorKind ErrGuardRefused{"refused by an operator guard"};

// Keeps the trimmed text beside the length, so that messages repeat the window as the operator
// wrote it.
Result<Window> parseWindow(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  QUARNEL_TRY(const std::chrono::seconds length, parseDuration(trimmed));
  return Window{std::string(trimmed), length};
}

// Returns the digits in their shortest form: " 0050 " gives "50". Signs, points, empty text and
// zero in any spelling are errors.
Result<std::string> parseAtomic(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  if (!allDigits(trimmed)) return fail("want a positive base-10 integer of atomic units");
  const std::string_view digits = withoutLeadingZeros(trimmed);
  if (digits == "0") return fail("want a positive base-10 integer of atomic units");
  return std::string(digits);
}

// The digits are checked first, so zero is rejected here even though a price goes straight to
// AtomicAmount::parse.
Result<AtomicAmount> parseLimit(std::string_view text) {
  QUARNEL_TRY(const std::string digits, parseAtomic(text));
  return AtomicAmount::parse(digits);
}

// Returns nothing for text that does not fit the form or names an impossible date. Callers then
// choose the cautious side: inWindow counts such a record, and a failure is dated now.
std::optional<system_clock::time_point> parseTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  const auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // The length check must come first. It makes the fixed positions below, up to index 19, valid to
  // read.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2);
  const auto h = number(11, 2), mi = number(14, 2), s = number(17, 2);
  // A second of 60 is accepted for leap seconds and runs into the next minute.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(*mo),
                                         std::chrono::day(*d)};
  // Catches dates that fit the digits but not the calendar, such as 30 February.
  if (!date.ok()) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (text[at] == '.') {
    // Each digit weighs a tenth of the one before: ".25" adds 200,000,000 and 50,000,000
    // nanoseconds. From the tenth digit on the scale is zero, so further digits are read but add
    // nothing.
    std::int64_t scale = 100'000'000;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
    }
  }
  std::chrono::minutes offset{0};
  // An empty branch: Z means a zero offset. The zone must end the text, so anything after it makes
  // the time unreadable.
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const auto oh = number(at + 1, 2), om = number(at + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset = std::chrono::minutes(*oh * 60 + *om) * (text[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const auto local = std::chrono::sys_days(date) + std::chrono::hours(*h) +
                     std::chrono::minutes(*mi) + std::chrono::seconds(*s);
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z.
  return std::chrono::time_point_cast<system_clock::duration>(local - offset + fraction);
}

std::string formatTime(system_clock::time_point time) {
  // Rounds down to the whole second, also for times before 1970, where plain truncation would
  // round up.
  const std::time_t seconds = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, n);
}

// True when at least one guard is set. The budget window and the fleet key don't count by
// themselves, since they only shape other guards.
bool Config::any() const {
  return MaxAmountPerCall || Budget || !AllowServices.empty() || !AllowPayTo.empty() ||
         !AllowAssets.empty() ||
         MaxPaidCallsPerMinute > 0 || PauseAfterFailures > 0 || ConfirmAbove;
}

// Puts the checks of this class into words for the agent. The conditions here must follow those in
// checkTerms, checkStanding and the rate checks, or the agent is told of rules that don't hold.
std::vector<std::string> Config::describe() const {
  std::vector<std::string> lines;
  if (MaxAmountPerCall) {
    lines.push_back("Per-call ceiling: a call whose catalog price exceeds " + MaxAmountPerCall->text() +
                    " atomic units is refused, whatever maxAmountAtomic says.");
  }
  if (Budget) {
    lines.push_back("Budget: at most " + Budget->text() +
                    " atomic units of each token on each network paid in any rolling " +
                    BudgetWindow.Text + ", counted across restarts" +
                    (FleetBudgetKey ? " and across every server sharing the budget key " +
                                          *FleetBudgetKey
                                    : std::string()) +
                    "; a payment whose outcome is unknown counts as spent.");
  }
  if (!AllowServices.empty()) {
    lines.push_back("Allowed services: " + joined(AllowServices) +
                    "; paid calls to any other service are refused.");
  }
  if (!AllowPayTo.empty()) {
    lines.push_back("Allowed receivers (payTo): " + joined(AllowPayTo) +
                    "; payments to any other receiver are refused.");
  }
  if (!AllowAssets.empty()) {
    lines.push_back("Allowed tokens (asset): " + joined(AllowAssets) +
                    "; payments in any other token are refused.");
  } else if (MaxAmountPerCall || Budget || ConfirmAbove) {
    // The same condition as in checkTerms: with no token list, a limit in atomic units makes sense
    // only for a token whose unit is known.
    lines.push_back("Allowed tokens: only the known USDC of each network; amounts are atomic "
                    "units of USDC, and payments in any other token are refused.");
  }
  if (MaxPaidCallsPerMinute > 0) {
    lines.push_back("Rate limit: at most " + std::to_string(MaxPaidCallsPerMinute) +
                    " paid calls per minute" +
                    (FleetBudgetKey ? ", counted across every server sharing the budget key " +
                                          *FleetBudgetKey
                                    : std::string()) +
                    ".");
  }
  if (PauseAfterFailures > 0) {
    lines.push_back("Pause: after " + std::to_string(PauseAfterFailures) +
                    " consecutive failed paid attempts to one service, paid calls to it are "
                    "refused for " + BudgetWindow.Text + ".");
  }
  if (ConfirmAbove) {
    lines.push_back("Approval: a payment above " + ConfirmAbove->text() +
                    " atomic units is made only after the user approves it in the MCP client.");
  }
  return lines;
}

// Makes a single pass over the attempts that adds up spending and tracks failure runs, then turns
// runs that are long enough into pauses. The attempts must come oldest first, for both the runs
// and the lift time depend on their order.
Standing standingOf(const Config& config, const std::vector<journal::Entry>& attempts,
                    system_clock::time_point now) {
  const system_clock::time_point since = now - config.BudgetWindow.Length;
  // An attempt whose outcome is unknown may still be settled while its authorisation
  // lives, however short the window.
  const system_clock::time_point unresolvedSince =
      now - std::max<std::chrono::seconds>(config.BudgetWindow.Length, kAuthorizationLife);
  Standing standing;
  // The failure times of the latest unbroken run of failures, per service.
  std::map<std::string, std::vector<system_clock::time_point>> runs;
  for (const journal::Entry& entry : attempts) {
    // Refused and expired attempts paid nothing.
    if (entry.State == journal::State::Refused || entry.State == journal::State::Expired) continue;
    const bool unresolved =
        entry.State == journal::State::Sent || entry.State == journal::State::Failed;
    const bool windowed = inWindow(entry, since);
    // An unresolved attempt older than the window goes on counting as spending until its
    // authorisation has run out; a settled one stops with the window.
    if (!windowed && !(unresolved && inWindow(entry, unresolvedSince))) continue;
    if (Result<AtomicAmount> amount = journal::amountOf(entry); amount) {
      addSpending(standing, entry, *amount);
    } else if (!standing.Unreadable) {
      // Keeps the first unreadable amount. While it is set, checkStanding refuses every payment
      // under a budget, since the true total is unknown.
      standing.Unreadable = amount.error();
    }
    // Attempts kept only for their authorisation count as spending, not towards a pause.
    if (!windowed) continue;
    std::vector<system_clock::time_point>& run = runs[slugOf(entry.ServiceRef)];
    // A settled payment breaks the run: two failures, a success and one more failure leave a run
    // of one. A sent attempt neither breaks nor lengthens it.
    if (entry.State == journal::State::Settled) run.clear();
    if (entry.State == journal::State::Failed) run.push_back(parseTime(entry.Time).value_or(now));
  }
  if (config.PauseAfterFailures <= 0) return standing;
  const auto threshold = static_cast<std::size_t>(config.PauseAfterFailures);
  for (const auto& [service, run] : runs) {
    if (run.size() < threshold) continue;
    // Lifted once enough of the run's oldest failures have left the window; the time is
    // told in whole seconds, rounded up so that it is never before the lift.
    const system_clock::time_point lift = run[run.size() - threshold] + config.BudgetWindow.Length;
    standing.Paused.push_back({.Service = service,
                               .Failures = static_cast<std::int64_t>(run.size()),
                               .Until = std::chrono::ceil<std::chrono::seconds>(lift)});
  }
  return standing;
}

// A token with no counted payment has spent zero.
AtomicAmount spentOn(const Standing& standing, std::string_view asset, std::string_view network) {
  for (const Standing::Spending& s : standing.ByToken) {
    if (sameFold(s.Asset, asset) && s.Network == network) return s.Amount;
  }
  return AtomicAmount();
}

// Amounts are compared by value, so "0100" equals "100", and an amount that does not read on
// either side is a mismatch. Tokens and receivers may differ in letter case; the service and the
// network must be identical.
Result<void> sameTerms(const Terms& judged, const Terms& chosen) {
  const Result<AtomicAmount> a = AtomicAmount::parse(judged.Amount);
  const Result<AtomicAmount> b = AtomicAmount::parse(chosen.Amount);
  if (judged.ServiceRef == chosen.ServiceRef && a && b && *a == *b &&
      sameFold(judged.Asset, chosen.Asset) && judged.Network == chosen.Network &&
      sameFold(judged.PayTo, chosen.PayTo)) {
    return {};
  }
  const auto described = [](const Terms& t) {
    return t.Amount + " of " + t.Asset + " to " + t.PayTo + " on " + t.Network;
  };
  return refuse("terms changed: the payment demanded (" + described(chosen) +
                ") is not the one the guards checked (" + described(judged) +
                "); nothing was paid");
}

std::string tokenText(std::string_view asset, std::string_view network) {
  if (isKnownUSDC(network, asset)) return "USDC " + std::string(asset) + " on " + std::string(network);
  return "the token " + std::string(asset) + " on " + std::string(network) +
         ", not the known USDC of that network";
}

Guards::Guards(Config config, std::shared_ptr<journal::Journal> journal, Clock clock,
               MonotonicClock monotonic)
    : config_(std::move(config)),
      journal_(std::move(journal)),
      clock_(std::move(clock)),
      monotonic_(std::move(monotonic)) {
  // Two clocks are kept because journal times are wall-clock times, while the in-memory rate limit
  // must not move when the system clock is set.
  if (!clock_) clock_ = [] { return system_clock::now(); };
  if (!monotonic_) monotonic_ = [] { return std::chrono::steady_clock::now(); };
  // The admission needs the window (and the rate limit's minute), nothing older.
  if (journal_) journal_->setAdmissionReach(reach());
}

// How far back the journal must be read for the checks here. A 30-second window without a budget
// still gives 60 seconds, for the rate limit. With a budget the authorisation life counts too, as
// standingOf charges unresolved attempts for that long.
std::chrono::seconds Guards::reach() const {
  return std::max({config_.BudgetWindow.Length, std::chrono::seconds(std::chrono::minutes(1)),
                   config_.Budget ? kAuthorizationLife : std::chrono::seconds(0)});
}

// Judges the terms against the configuration alone, without the journal or any lock, so it can be
// repeated at each step. The first guard that objects gives the reason.
Result<void> Guards::checkTerms(const Terms& terms) const {
  if (!config_.AllowServices.empty() && !serviceAllowed(config_.AllowServices, terms.ServiceRef)) {
    return refuse("service not allowed: " + terms.ServiceRef +
                  " is not among the operator's allowed services (" +
                  joined(config_.AllowServices) + ")");
  }
  if (!config_.AllowPayTo.empty() &&
      std::ranges::none_of(config_.AllowPayTo,
                           [&](const std::string& a) { return sameFold(a, terms.PayTo); })) {
    return refuse("receiver not allowed: payTo " + terms.PayTo +
                  " is not among the operator's allowed receivers (" + joined(config_.AllowPayTo) +
                  ")");
  }
  if (!config_.AllowAssets.empty() &&
      std::ranges::none_of(config_.AllowAssets,
                           [&](const std::string& a) { return sameFold(a, terms.Asset); })) {
    return refuse("token not allowed: " + tokenText(terms.Asset, terms.Network) +
                  " is not among the operator's allowed tokens (" + joined(config_.AllowAssets) +
                  ")");
  }
  const bool amountGuard = config_.MaxAmountPerCall || config_.Budget || config_.ConfirmAbove;
  // Without a token list, a limit on amounts implies USDC only; otherwise the same number could
  // stand for a far larger value in another token.
  if (config_.AllowAssets.empty() && amountGuard && !isKnownUSDC(terms.Network, terms.Asset)) {
    return refuse("token not allowed: " + tokenText(terms.Asset, terms.Network) +
                  "; the operator's amounts are in USDC (--allow-asset allows another token)");
  }
  if (config_.MaxAmountPerCall) {
    QUARNEL_TRY(const AtomicAmount amount, amountFor("per-call ceiling", terms.Amount));
    // A price equal to the ceiling passes.
    if (amount > *config_.MaxAmountPerCall) {
      return refuse("per-call ceiling exceeded: price " + std::string(amount.digits()) +
                    " is above the operator's ceiling of " + config_.MaxAmountPerCall->text() +
                    " atomic units, in " + tokenText(terms.Asset, terms.Network));
    }
  }
  return {};
}

// Judges the terms against the attempts it is given. It takes them as an argument so that the same
// test serves judge, which adds the calls in flight, and the checks that the journal runs itself.
Result<void> Guards::checkStanding(const Terms& terms,
                                   const std::vector<journal::Entry>& attempts) const {
  if (!config_.Budget && config_.PauseAfterFailures <= 0) return {};
  const Standing standing = standingOf(config_, attempts, clock_());
  const std::string slug = slugOf(terms.ServiceRef);
  for (const Standing::Pause& pause : standing.Paused) {
    if (pause.Service != slug) continue;
    return refuse("service paused: " + std::to_string(pause.Failures) +
                  " consecutive failed paid attempts to " + slug + " (the operator's limit is " +
                  std::to_string(config_.PauseAfterFailures) + "); paid calls to it are refused "
                  "until " + formatTime(pause.Until));
  }
  if (config_.Budget) {
    QUARNEL_TRY(const AtomicAmount amount, amountFor("budget", terms.Amount));
    // Comes before the sum, because a total that leaves out an unreadable amount would be too low.
    if (standing.Unreadable) return refuse("budget: " + standing.Unreadable->text());
    const AtomicAmount spent = spentOn(standing, terms.Asset, terms.Network);
    // The budget may be used to the last unit: with 60 of 100 spent, a price of 40 passes and 41
    // is refused.
    if (spent + amount > *config_.Budget) {
      return refuse("budget exceeded: " + spent.text() + " of " + config_.Budget->text() +
                    " spent in the last " + config_.BudgetWindow.Text + ", price " +
                    std::string(amount.digits()) + ", in " + tokenText(terms.Asset, terms.Network));
    }
  }
  return {};
}

// Limits paid calls with a sliding minute of time stamps. With `reserve` false it only looks; with
// true it also takes a slot. It locks mu_ itself, so callers must not hold that lock.
Result<void> Guards::checkRate(bool reserve, std::size_t inFlight) {
  if (config_.MaxPaidCallsPerMinute <= 0) return {};
  const std::chrono::steady_clock::time_point now = monotonic_();
  std::lock_guard lock(mu_);
  while (!paidCalls_.empty() && paidCalls_.front() <= now - std::chrono::minutes(1)) {
    paidCalls_.pop_front();
  }
  // Calls in flight have no slot yet but will need one: at a limit of 3, two slots and one call in
  // flight leave no room. The cmp function compares signed and unsigned values without conversion
  // errors.
  if (std::cmp_greater_equal(paidCalls_.size() + inFlight, config_.MaxPaidCallsPerMinute)) {
    return refuse("rate limit reached: " + std::to_string(paidCalls_.size() + inFlight) +
                  " paid calls in the last minute, the operator allows " +
                  std::to_string(config_.MaxPaidCallsPerMinute));
  }
  if (reserve) paidCalls_.push_back(now);
  return {};
}

// The limit shared through the journal, judged by wall-clock time because the records may come
// from other servers. It dereferences FleetBudgetKey, so callers must have asked fleetRate()
// first.
Result<void> Guards::checkFleetRate(const std::vector<journal::Entry>& attempts) const {
  const system_clock::time_point since = clock_() - std::chrono::minutes(1);
  // An attempt is counted by its latest record: one begun just over a minute ago and
  // ended since still counts, which errs on the side of fewer calls.
  const auto paid = std::ranges::count_if(attempts, [&](const journal::Entry& entry) {
    return entry.State != journal::State::Refused && inWindow(entry, since);
  });
  if (std::cmp_greater_equal(paid, config_.MaxPaidCallsPerMinute)) {
    return refuse("rate limit reached: " + std::to_string(paid) +
                  " paid calls in the last minute under the budget key " +
                  *config_.FleetBudgetKey + ", the operator allows " +
                  std::to_string(config_.MaxPaidCallsPerMinute));
  }
  return {};
}

Result<void> Guards::precheck(const Terms& terms) { return judge(terms, true); }

// Runs the cheap checks first and reads the journal only when a budget, a pause or the fleet rate
// needs it. It takes no rate slot and writes no record, so it may be repeated freely.
Result<void> Guards::judge(const Terms& terms, bool ownInFlight) {
  QUARNEL_TRY(checkTerms(terms));
  std::vector<journal::Entry> inFlight;
  if (ownInFlight) {
    // The entries are copied and the lock is released at the end of this block, before checkRate
    // takes it again and before the journal is read.
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : inFlight_) inFlight.push_back(entry);
  }
  if (!fleetRate()) {
    QUARNEL_TRY(checkRate(false, inFlight.size()));
  }
  if (!journal_ || (!config_.Budget && config_.PauseAfterFailures <= 0 && !fleetRate())) {
    return {};
  }
  Result<std::vector<journal::Entry>> attempts = journal_->attempts(clock_() - reach());
  if (!attempts) return fail(Error::wrap("reading the payment journal: ", attempts.error()));
  // Adds the calls reserved by this process, so that two calls at once can't both count on the
  // same remaining budget.
  attempts->insert(attempts->end(), inFlight.begin(), inFlight.end());
  if (fleetRate()) {
    QUARNEL_TRY(checkFleetRate(*attempts));
  }
  return checkStanding(terms, *attempts);
}

// Holds room for one payment until it is admitted or given up. The place is kept either as a lease
// in the journal, or in inFlight_, which only this process sees.
Result<std::shared_ptr<Reservation>> Guards::reserve(const Terms& terms) {
  QUARNEL_TRY(std::string id, journal::newAttemptID());
  // With nothing to hold, the reservation gets no guards: its destructor then releases nothing,
  // and admit goes straight to the journal or the rate check.
  if (!holdsReservations()) return std::make_shared<Reservation>(nullptr, std::move(id), false);
  journal::Entry entry;
  entry.Time = journal::formatTime(clock_());
  entry.AttemptID = id;
  entry.ServiceRef = terms.ServiceRef;
  entry.Amount = terms.Amount;
  entry.Asset = terms.Asset;
  entry.Network = terms.Network;
  entry.PayTo = terms.PayTo;
  // An amount that does not read is kept as written; the guards that need it will refuse it by
  // name.
  if (Result<AtomicAmount> amount = AtomicAmount::parse(terms.Amount); amount) {
    entry.Amount = std::string(amount->digits());
  }
  if (journal_ && journal_->leasesReservations()) {
    QUARNEL_TRY(checkTerms(terms));
    // The journal runs this check against the attempts it supplies, so that a reservation is
    // judged by the journal's view and not by a copy read earlier.
    const auto check = [this, &terms](const std::vector<journal::Entry>& attempts) -> Result<void> {
      if (fleetRate()) {
        QUARNEL_TRY(checkFleetRate(attempts));
      }
      return checkStanding(terms, attempts);
    };
    Result<void> held = journal_->reserve(entry, config_.ReservationLease, check);
    // Journal failures get a prefix that says where they came from. A guard's refusal is passed on
    // unchanged by the next line, so its kind and text survive.
    if (!held && !held.error().is(ErrGuardRefused)) {
      return fail(Error::wrap("reading the payment journal: ", held.error()));
    }
    QUARNEL_TRY(held);
    return std::make_shared<Reservation>(this, std::move(id), true);
  }
  // One judgement and reservation at a time, so that two calls never both take the
  // last room.
  std::lock_guard serial(reserveMu_);
  QUARNEL_TRY(judge(terms, true));
  // judge locks mu_ itself, so the lock is taken only now; reserveMu_ still keeps a second
  // reservation from slipping in between.
  std::lock_guard lock(mu_);
  inFlight_.emplace(id, std::move(entry));
  return std::make_shared<Reservation>(this, std::move(id), false);
}

// Gives the place back, in the journal for a lease and otherwise in memory. The destructor and
// admit call it with the reservation's own mutex held, so it must not lock that one again.
void Guards::release(Reservation& reservation) {
  if (reservation.leased_) {
    (void)journal_->release(reservation.attemptID_);
    return;
  }
  std::lock_guard lock(mu_);
  inFlight_.erase(reservation.attemptID_);
}

// Frees a place that was never turned into a payment, for example after an error or a change of
// terms. After a successful admit done_ is set and nothing is released, since the journal record
// now counts.
Reservation::~Reservation() {
  std::lock_guard lock(mu_);
  if (guards_ != nullptr && !done_) guards_->release(*this);
}

bool Guards::needsApproval(const Terms& terms) const {
  if (!config_.ConfirmAbove) return false;
  Result<AtomicAmount> amount = AtomicAmount::parse(terms.Amount);
  // Only a price above the threshold is put to the user; an equal one is not. An amount that does
  // not read is asked about rather than let through.
  return !amount || *amount > *config_.ConfirmAbove;
}

// Copies the terms, because the returned check is used after the argument may be gone. It does not
// add inFlight_, so the call's own reservation is not counted against it.
journal::Journal::Check Guards::admission(const Terms& terms) {
  return [this, terms](const std::vector<journal::Entry>& attempts) -> Result<void> {
    // Comes before the rate check, which takes a slot: a payment refused for its budget or a pause
    // then uses up none.
    QUARNEL_TRY(checkStanding(terms, attempts));
    if (fleetRate()) return checkFleetRate(attempts);
    return checkRate(true);
  };
}

// The last judgement before signing. Unlike precheck it leaves a mark: a rate slot where the limit
// is local, and a journal record where there is a journal.
Result<void> Guards::admit(const journal::Entry& entry, Reservation* reservation) {
  const Terms terms{entry.ServiceRef, entry.Amount, entry.Asset, entry.Network, entry.PayTo};
  QUARNEL_TRY(checkTerms(terms));
  // The journal keeps the value that is signed, so that every reader counts it.
  QUARNEL_TRY(const AtomicAmount amount, amountFor("payment journal", entry.Amount));
  journal::Entry recorded = entry;
  recorded.Amount = std::string(amount.digits());
  if (reservation == nullptr || reservation->guards_ == nullptr) {
    if (!journal_) return checkRate(true);
    return journal_->admit(recorded, admission(terms));
  }
  // Held throughout, so the reservation can't be admitted and released at the same time. The order
  // is this mutex first, then mu_ inside release or checkRate.
  std::lock_guard lock(reservation->mu_);
  // The record takes the reservation's ID, so that both stand for one attempt.
  recorded.AttemptID = reservation->attemptID_;
  if (reservation->leased_) {
    QUARNEL_TRY(journal_->admitReserved(recorded, admission(terms)));
  } else if (!journal_) {
    QUARNEL_TRY(checkRate(true));
  } else {
    QUARNEL_TRY(journal_->admit(recorded, admission(terms)));
  }
  // Recorded as sent: from here the record counts instead of the reservation.
  reservation->done_ = true;
  // The in-memory entry goes only after the record exists. For a moment both count, which may
  // refuse another call but can't let one too many through.
  if (!reservation->leased_) release(*reservation);
  return {};
}

Result<void> Guards::recordRefusal(journal::Entry entry, const Error& refusal) {
  if (!journal_) return {};
  entry.State = journal::State::Refused;
  const std::string& text = refusal.text();
  // Only the first line of the refusal is kept; text without a line break is kept whole, as substr
  // takes npos to mean the end.
  entry.Reason = text.substr(0, text.find('\n'));
  if (repeated(entry)) return {};
  return journal_->record(entry);
}

// Tells whether the same refusal was recorded a short while ago, so that an agent retrying in a
// loop does not fill the journal. Asking also marks the refusal as seen.
bool Guards::repeated(const journal::Entry& refusal) {
  // The attempt ID, the idempotency key and the time are left out, as they may differ between
  // retries of the same payment.
  const std::string key = refusal.ServiceRef + '\n' + refusal.Amount + '\n' + refusal.Asset +
                          '\n' + refusal.Network + '\n' + refusal.PayTo + '\n' + refusal.Reason;
  const std::chrono::steady_clock::time_point now = monotonic_();
  std::lock_guard lock(mu_);
  std::erase_if(refusals_, [&](const auto& r) { return r.second <= now - kRefusalCollapse; });
  // try_emplace keeps the first time stamp, so repeats don't extend the silence: a steady stream
  // is still recorded once per kRefusalCollapse.
  return !refusals_.try_emplace(key, now).second;
}

// Without a journal the standing is empty, which means nothing is known, not that nothing was
// spent.
Result<Standing> Guards::standing() const {
  if (!journal_) return Standing{};
  QUARNEL_TRY(const std::vector<journal::Entry> attempts, recent());
  return standingOf(config_, attempts, clock_());
}

// Reads as far back as the guards judge, which may be longer than the budget window. `own` narrows
// the list to this server's attempts; sums and pauses need all of them.
Result<std::vector<journal::Entry>> Guards::recent(bool own) const {
  if (!journal_) return std::vector<journal::Entry>{};
  const system_clock::time_point since = clock_() - reach();
  Result<std::vector<journal::Entry>> attempts =
      own ? journal_->ownAttempts(since) : journal_->attempts(since);
  if (!attempts) return fail(Error::wrap("reading the payment journal: ", attempts.error()));
  return attempts;
}

}  // namespace quarnel::guards
