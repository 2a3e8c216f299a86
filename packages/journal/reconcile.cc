/*
 * Finds out from the chain what became of payment attempts whose outcome the journal does not
 * know. Endpoints are collected first, from command-line options and then from the environment.
 * Each open attempt is then turned into an authorisation, looked up through a caller-supplied
 * reader, and the finding becomes a new journal entry that a caller-supplied function writes.
 * Attempts are handled independently, so a failure is noted in that attempt's result and the rest
 * go on.
 */
#include "quarnel/journal/reconcile.h"

#include <cstdlib>
#include <utility>

#include "quarnel/base/text.h"

namespace quarnel::journal {
namespace {

constexpr std::string_view kRpcHelp = "; use NETWORK=URL, such as eip155:84532=https://sepolia.base.org";

bool isHttpURL(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

std::string nowText() { return formatTime(std::chrono::system_clock::now()); }

}  // namespace

Result<std::pair<std::string, std::string>> parseRpcOption(std::string_view text) {
  const std::size_t eq = text.find('=');
  const std::string network(eq == std::string_view::npos ? text : text.substr(0, eq));
  const std::string url(eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1));
  if (network.empty() || !isHttpURL(url)) {
    // Without "=" the whole text may be an endpoint's URL: it is not shown.
    const bool named = eq != std::string_view::npos && !network.empty();
    return fail("invalid --rpc " + quote(named ? network + "=..." : "") +
                std::string(kRpcHelp));
  }
  return std::pair{network, url};
}

// Letters become upper case and anything but a letter or digit becomes "_", so "eip155:84532"
// gives QUARNEL_RPC_EIP155_84532. Names that differ only in punctuation share one variable.
std::string rpcEnvironmentName(std::string_view network) {
  std::string name = "QUARNEL_RPC_";
  for (const char c : network) {
    if (c >= 'a' && c <= 'z') {
      name.push_back(static_cast<char>(c - 32));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name.push_back(c);
    } else {
      name.push_back('_');
    }
  }
  return name;
}

Result<RpcEndpoints> rpcEndpoints(const std::vector<std::string>& options,
                                  const std::vector<std::string>& networks) {
  RpcEndpoints endpoints;
  for (const std::string& option : options) {
    QUARNEL_TRY(auto pair, parseRpcOption(option));
    // When a network is given twice, the last option wins.
    endpoints[pair.first] = std::move(pair.second);
  }
  for (const std::string& network : networks) {
    // An option takes precedence over the environment.
    if (endpoints.contains(network)) continue;
    const char* value = std::getenv(rpcEnvironmentName(network).c_str());
    if (value == nullptr) continue;
    const std::string url(trimSpace(value));
    // A blank variable counts as unset.
    if (!url.empty()) endpoints[network] = url;
  }
  return endpoints;
}

// A failed attempt is looked up again just like a sent one; settled and expired are final.
bool outcomeUnknown(const Entry& entry) {
  return entry.State == State::Sent || entry.State == State::Failed;
}

SignedAuthorization authorizationOf(const Entry& entry) {
  return SignedAuthorization{.Network = entry.Network,
                             .Token = entry.Asset,
                             .Payer = entry.Payer,
                             .PayTo = entry.PayTo,
                             .Amount = entry.Amount,
                             .Nonce = entry.Nonce,
                             .ValidBefore = entry.ValidBefore,
                             .TransferMethod = entry.TransferMethod,
                             .Transaction = entry.Transaction};
}

// Starts from a copy of the latest entry, so facts that the finding does not touch are carried
// along. An empty result means that there is nothing new to write.
std::optional<Entry> recordOfFinding(const Entry& latest, const ChainFinding& finding,
                                     std::string time) {
  Entry next = latest;
  next.Time = std::move(time);
  switch (finding.Outcome) {
    case ChainOutcome::Settled:
      next.State = State::Settled;
      next.ChainState = "settled";
      next.Transaction = finding.Transaction;
      next.Block = finding.Block;
      // The reason kept from an earlier failure no longer applies once the payment has settled.
      next.Reason.clear();
      return next;
    case ChainOutcome::Expired:
      next.State = State::Expired;
      next.ChainState = "expired";
      next.Block = finding.Block;
      return next;
    case ChainOutcome::Unused:
      // Repeated runs would otherwise add the same record each time.
      if (latest.ChainState == "unused" && latest.ValidBefore == finding.ValidBefore) {
        return std::nullopt;
      }
      // State is left as it was, so the attempt is picked up again by the next run.
      next.ChainState = "unused";
      return next;
  }
  return std::nullopt;
}

std::vector<ReconcileResult> reconcileAttempts(
    const std::vector<Entry>& attempts, const RpcEndpoints& endpoints, const OutcomeReader& read,
    const std::function<Result<void>(const Entry&)>& record) {
  std::vector<ReconcileResult> results;
  for (const Entry& entry : attempts) {
    if (!outcomeUnknown(entry)) continue;
    // The chain below stops at the first step that fails and puts the cause in Why. After is set
    // only once the new entry has been written, so a caller never sees a change that the journal
    // lacks.
    ReconcileResult result{.Before = entry, .After = std::nullopt, .Why = {}};
    const auto endpoint = endpoints.find(entry.Network);
    if (endpoint == endpoints.end()) {
      result.Why = "no RPC endpoint for " + entry.Network + " (--rpc " + entry.Network +
                   "=URL or " + rpcEnvironmentName(entry.Network) + ")";
    } else if (auto finding = read(authorizationOf(entry), endpoint->second); !finding) {
      result.Why = finding.error().text();
    } else if (auto next = recordOfFinding(entry, *finding, nowText()); !next) {
      result.Why = "still unused on chain, valid until " + entry.ValidBefore;
    } else if (auto written = record(*next); !written) {
      result.Why = written.error().text();
    } else {
      result.After = std::move(next);
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace quarnel::journal
