// quarnel payments reconcile: the journal's attempts whose outcome is unknown, settled
// from what the chain shows.
#include <map>
#include <set>

#include "commands.h"
#include "output.h"
#include "payment_journal.h"
#include "payments_command.h"
#include "postgres_journal.h"
#include "quarnel/flagset/flagset.h"
#include "quarnel/journal/reconcile.h"
#include "quarnel/json/writer.h"

namespace quarnel::cli {
namespace {

constexpr std::string_view kReconcileUsage =
    "usage: quarnel payments reconcile [--rpc NETWORK=URL]... [--journal URL]";
// One JSON-RPC exchange's time limit.
constexpr std::chrono::seconds kRpcTimeLimit{30};

// The repeatable --rpc NETWORK=URL; its listing never shows a URL. Each value is read
// after the options (parseRpcOption), since the option reader's own error would quote
// the whole value, an endpoint's key with it.
class RpcOptions final : public FlagValue {
 public:
  explicit RpcOptions(std::vector<std::string>* uses) : uses_(uses) {}
  Result<void> set(std::string_view text) override {
    uses_->emplace_back(text);
    return {};
  }
  [[nodiscard]] std::string string() const override { return {}; }

 private:
  std::vector<std::string>* uses_;
};

struct Reconciled {
  std::string Journal;
  journal::RpcEndpoints Endpoints;
  std::vector<journal::ReconcileResult> Results;
};

void writeJson(JsonWriter& w, const Reconciled& r) {
  w.beginObject();
  w.key("journal").string(r.Journal);
  w.key("rpc").beginObject();
  for (const auto& [network, url] : r.Endpoints) w.key(network).string(RedactRpcURL(url));
  w.endObject();
  w.key("changed").beginArray();
  for (const journal::ReconcileResult& result : r.Results) {
    if (!result.After) continue;
    w.beginObject();
    w.key("previousState").string(journal::stateName(result.Before.State));
    w.key("record").raw(journal::encodeEntry(*result.After));
    w.endObject();
  }
  w.endArray();
  w.key("unchanged").beginArray();
  for (const journal::ReconcileResult& result : r.Results) {
    if (result.After) continue;
    w.beginObject();
    w.key("attemptId").string(result.Before.AttemptID);
    w.key("serviceRef").string(result.Before.ServiceRef);
    w.key("idempotencyKey").string(result.Before.IdempotencyKey);
    w.key("state").string(journal::stateName(result.Before.State));
    w.key("why").string(result.Why);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

std::vector<std::string> networksOf(const std::vector<journal::Entry>& attempts) {
  std::set<std::string> networks;
  for (const journal::Entry& e : attempts) {
    if (journal::outcomeUnknown(e)) networks.insert(e.Network);
  }
  return {networks.begin(), networks.end()};
}

journal::OutcomeReader chainReader(const Context& ctx) {
  return [&ctx](const SignedAuthorization& a, const std::string& url) {
    return ReadAuthorizationOutcome(ctx, url, a, kRpcTimeLimit);
  };
}

// The fleet's attempts of every budget key, each recorded under its own key and profile.
Result<void> reconcileFleet(const App& app, const Invocation& in, const std::string& url,
                            const std::vector<std::string>& rpc) {
  QUARNEL_TRY(const auto listing, journal::openPostgresJournal(url, "-", "", journal::hostName()));
  QUARNEL_TRY(const auto rows, listing->fleetAttempts(std::nullopt));
  std::vector<journal::Entry> attempts;
  std::map<std::string, std::pair<std::string, std::string>> owner;  // attempt -> key, profile
  for (const journal::FleetEntry& row : rows) {
    attempts.push_back(row.Latest);
    owner[row.Latest.AttemptID] = {row.BudgetKey, row.Profile};
  }
  QUARNEL_TRY(const journal::RpcEndpoints endpoints, journal::rpcEndpoints(rpc, networksOf(attempts)));
  std::map<std::pair<std::string, std::string>, std::unique_ptr<journal::PostgresJournal>> open;
  const auto record = [&](const journal::Entry& e) -> Result<void> {
    const auto& who = owner[e.AttemptID];
    auto& journal = open[who];
    if (!journal) {
      QUARNEL_TRY(journal, journal::openPostgresJournal(url, who.first, who.second,
                                                        journal::hostName()));
    }
    return journal->record(e);
  };
  Reconciled out{journal::redactConnectionString(url), endpoints,
                 journal::reconcileAttempts(attempts, endpoints, chainReader(in.ctx), record)};
  return writeJSON(app.stdout_, out);
}

}  // namespace

Result<void> paymentsReconcileCommand(const App& app, const Invocation& in) {
  FlagSet flags("payments reconcile", app.stderr_);
  std::vector<std::string> rpc;
  RpcOptions rpcOptions(&rpc);
  flags.var(&rpcOptions, "rpc",
            "NETWORK=URL: the JSON-RPC endpoint of a network (repeatable); default "
            "$QUARNEL_RPC_<NETWORK>, such as QUARNEL_RPC_EIP155_84532");
  journal::JournalOptions journalOptions;
  journal::addJournalOptions(flags, journalOptions,
                             "reconcile the payments of every agent sharing this PostgreSQL "
                             "journal (postgresql://user@host/db); default $QUARNEL_JOURNAL, else "
                             "the local journal file",
                             "");
  QUARNEL_TRY(flags.parse(std::vector<std::string>(in.args.begin() + 1, in.args.end())));
  if (!flags.args().empty()) return fail(std::string(kReconcileUsage));
  for (const std::string& use : rpc) QUARNEL_TRY(journal::parseRpcOption(use));
  const std::string journalURL = journal::journalSetting(journalOptions, "").Url;
  if (!journalURL.empty()) return reconcileFleet(app, in, journalURL, rpc);
  QUARNEL_TRY(const auto path, journal::defaultJournalPath());
  QUARNEL_TRY(const auto journal, journal::openFileJournal(path));
  QUARNEL_TRY(const auto attempts, journal->attempts(std::nullopt));
  QUARNEL_TRY(const journal::RpcEndpoints endpoints, journal::rpcEndpoints(rpc, networksOf(attempts)));
  const auto record = [&](const journal::Entry& e) { return journal->record(e); };
  Reconciled out{path.string(), endpoints,
                 journal::reconcileAttempts(attempts, endpoints, chainReader(in.ctx), record)};
  return writeJSON(app.stdout_, out);
}

}  // namespace quarnel::cli
