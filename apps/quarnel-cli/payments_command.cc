// quarnel payments list: what the payment journal holds, the latest state of each paid
// attempt, and what was spent per token and network.
#include "payments_command.h"

#include <algorithm>
#include <optional>

#include <boost/json/parse.hpp>

#include "commands.h"
#include "output.h"
#include "payment_journal.h"
#include "postgres_journal.h"
#include "quarnel/base/duration.h"
#include "quarnel/flagset/flagset.h"
#include "quarnel/json/writer.h"
#include "quarnel/base/text.h"

namespace quarnel::cli {
namespace {

constexpr std::string_view kPaymentsUsage =
    "usage: quarnel payments list [--since DURATION] [--journal URL]";

void addTo(std::vector<SpendTotal>& totals, const journal::Entry& entry,
           const AtomicAmount& amount) {
  for (SpendTotal& total : totals) {
    if (total.Asset == entry.Asset && total.Network == entry.Network) {
      total.AmountAtomic = (AtomicAmount::parse(total.AmountAtomic).value() + amount).text();
      return;
    }
  }
  totals.push_back({entry.Asset, entry.Network, std::string(amount.digits())});
}

struct PaymentsListing {
  std::string Journal;
  std::vector<journal::Entry> Attempts;
  SpendSummary Totals;
};

void writeJson(JsonWriter& w, const std::vector<SpendTotal>& totals) {
  w.beginArray();
  for (const SpendTotal& t : totals) {
    w.beginObject();
    w.key("asset").string(t.Asset);
    w.key("network").string(t.Network);
    w.key("amountAtomic").string(t.AmountAtomic);
    w.endObject();
  }
  w.endArray();
}

void writeJson(JsonWriter& w, const SpendSummary& totals) {
  w.beginObject();
  w.key("settled");
  writeJson(w, totals.Settled);
  w.key("unresolved");
  writeJson(w, totals.Unresolved);
  if (!totals.Unreadable.empty()) {
    w.key("unreadable").beginArray();
    for (const std::string& why : totals.Unreadable) w.string(why);
    w.endArray();
  }
  w.endObject();
}

void writeJson(JsonWriter& w, const PaymentsListing& listing) {
  w.beginObject();
  w.key("journal").string(listing.Journal);
  w.key("attempts").beginArray();
  for (const journal::Entry& entry : listing.Attempts) w.raw(journal::encodeEntry(entry));
  w.endArray();
  w.key("totals");
  writeJson(w, listing.Totals);
  w.endObject();
}

// The fleet's listing: each row names its budget key, profile and host before the
// record's own fields.
struct FleetListing {
  std::string Journal;
  std::vector<journal::FleetEntry> Attempts;
  SpendSummary Totals;
};

void writeJson(JsonWriter& w, const FleetListing& listing) {
  w.beginObject();
  w.key("journal").string(listing.Journal);
  w.key("attempts").beginArray();
  for (const journal::FleetEntry& row : listing.Attempts) {
    w.beginObject();
    w.key("budgetKey").string(row.BudgetKey);
    w.key("profile").string(row.Profile);
    w.key("host").string(row.Host);
    const boost::json::value entry = boost::json::parse(journal::encodeEntry(row.Latest));
    for (const auto& member : entry.as_object()) w.key(member.key()).generic(member.value());
    w.endObject();
  }
  w.endArray();
  w.key("totals");
  writeJson(w, listing.Totals);
  w.endObject();
}

// The listing of a PostgreSQL journal: every budget key of the fleet.
Result<void> fleetPayments(const App& app, const std::string& url,
                           std::optional<std::chrono::system_clock::time_point> since) {
  // Listing reads every budget key; the key and profile given here mark nothing.
  // A listing changes nothing: a database without the journal's tables lists nothing.
  QUARNEL_TRY(const auto journal,
              journal::openPostgresJournal(url, "-", "", journal::hostName(), journal::Connect::Now,
                                           journal::Access::ReadOnly));
  QUARNEL_TRY(auto attempts, journal->fleetAttempts(since));
  FleetListing listing{journal::redactConnectionString(url), std::move(attempts), {}};
  std::vector<journal::Entry> latest;
  latest.reserve(listing.Attempts.size());
  for (const journal::FleetEntry& row : listing.Attempts) latest.push_back(row.Latest);
  listing.Totals = summarize(latest);
  return writeJSON(app.stdout_, listing);
}

}  // namespace

Result<std::chrono::seconds> parseSince(std::string_view text) {
  Result<std::chrono::seconds> window = parseDuration(text);
  if (!window) {
    return fail("invalid --since duration " + quote(text) +
                "; use a whole number followed by s, m, h or d, such as 90m, 24h or 7d");
  }
  return window;
}

SpendSummary summarize(const std::vector<journal::Entry>& attempts) {
  SpendSummary summary;
  for (const journal::Entry& entry : attempts) {
    const bool settled = entry.State == journal::State::Settled;
    if (!settled && entry.State != journal::State::Sent && entry.State != journal::State::Failed) {
      continue;
    }
    Result<AtomicAmount> amount = journal::amountOf(entry);
    if (!amount) {
      summary.Unreadable.push_back(amount.error().text());
      continue;
    }
    addTo(settled ? summary.Settled : summary.Unresolved, entry, *amount);
  }
  return summary;
}

Result<void> paymentsCommand(const App& app, const Invocation& in) {
  const std::vector<std::string>& args = in.args;
  if (!args.empty() && args[0] == "reconcile") return paymentsReconcileCommand(app, in);
  if (args.empty() || args[0] != "list") return fail(std::string(kPaymentsUsage));
  FlagSet flags("payments list", app.stderr_);
  std::string since;
  flags.stringVar(&since, "since", "", "only attempts started within this duration, e.g. 24h");
  journal::JournalOptions journalOptions;
  journal::addJournalOptions(flags, journalOptions,
                             "list the payments of every agent sharing this PostgreSQL journal "
                             "(postgresql://user@host/db); default $QUARNEL_JOURNAL, else the "
                             "local journal file",
                             "");
  QUARNEL_TRY(flags.parse(std::vector<std::string>(args.begin() + 1, args.end())));
  QUARNEL_TRY(journal::checkJournalArgument(journalOptions));
  if (!flags.args().empty()) return fail(std::string(kPaymentsUsage));
  std::optional<std::chrono::system_clock::time_point> from;
  if (!since.empty()) {
    QUARNEL_TRY(const std::chrono::seconds window, parseSince(since));
    from = std::chrono::system_clock::now() - window;
  }
  const std::string journalURL = journal::journalSetting(journalOptions, "").Url;
  if (!journalURL.empty()) return fleetPayments(app, journalURL, from);
  QUARNEL_TRY(const auto path, journal::defaultJournalPath());
  QUARNEL_TRY(const auto journal, journal::openFileJournal(path));
  QUARNEL_TRY(auto attempts, journal->attempts(from));
  PaymentsListing listing{path.string(), std::move(attempts), {}};
  listing.Totals = summarize(listing.Attempts);
  return writeJSON(app.stdout_, listing);
}

}  // namespace quarnel::cli
