// Settles the journal's unknown outcomes from the chain: each attempt still "sent" or
// "failed" (its paid request went out, so it may have been paid) whose signed
// authorisation is recorded is looked up on its network's JSON-RPC endpoint, and what
// the chain proves is recorded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel/base/context.h"
#include "quarnel/base/error.h"
#include "quarnel/journal/journal.h"
#include "quarnel/sdk/chain.h"

namespace quarnel::journal {

// JSON-RPC endpoint URLs by network (CAIP-2, "eip155:84532").
using RpcEndpoints = std::map<std::string, std::string, std::less<>>;

// "NETWORK=URL" as --rpc takes it, split at the first "=". Errors: "invalid --rpc %q;
// use NETWORK=URL, such as eip155:84532=https://sepolia.base.org" (either side
// empty, or the URL not http or https); the URL is never shown.
[[nodiscard]] Result<std::pair<std::string, std::string>> parseRpcOption(std::string_view text);

// The environment variable that holds a network's endpoint: QUARNEL_RPC_ and the
// network in capitals with every other character than A-Z and 0-9 made "_"
// ("eip155:84532" -> QUARNEL_RPC_EIP155_84532).
[[nodiscard]] std::string rpcEnvironmentName(std::string_view network);

// The endpoints of `options` (each "NETWORK=URL"), and for each network of `networks`
// that none names, its environment variable when set and not blank.
// Thread safety: reads the environment (getenv).
[[nodiscard]] Result<RpcEndpoints> rpcEndpoints(const std::vector<std::string>& options,
                                                const std::vector<std::string>& networks);

// Whether an attempt's outcome is unknown: "sent" or "failed".
[[nodiscard]] bool outcomeUnknown(const Entry& entry);

// The authorisation an attempt's records name.
[[nodiscard]] SignedAuthorization authorizationOf(const Entry& entry);

// Reads the outcome of one authorisation from one endpoint (ReadAuthorizationOutcome
// in production; tests put a fake in its place).
using OutcomeReader =
    std::function<Result<ChainFinding>(const SignedAuthorization&, const std::string& rpcURL)>;

// The record that `finding` makes of `latest`, or none when it adds nothing that the
// journal does not already hold (an attempt already known to be unused until the same
// time). Settled: "settled" with the transaction and block; Expired: "expired";
// Unused: its state as it is, chainState "unused" (still counted as spent).
[[nodiscard]] std::optional<Entry> recordOfFinding(const Entry& latest, const ChainFinding& finding,
                                                   std::string time);

// One attempt that a reconcile looked at.
struct ReconcileResult {
  Entry Before;
  std::optional<Entry> After;  // the record made, when the chain told something new
  std::string Why;             // when nothing was recorded: why not
};

// Looks up every attempt of `attempts` whose outcome is unknown, through `read` at its
// network's endpoint, and records each new finding with `record` (which must make it
// durable). An attempt without an endpoint, or whose endpoint fails or lies, or whose
// record cannot be written, keeps its state and says why. Attempts whose outcome is
// known are not looked at.
[[nodiscard]] std::vector<ReconcileResult> reconcileAttempts(
    const std::vector<Entry>& attempts, const RpcEndpoints& endpoints, const OutcomeReader& read,
    const std::function<Result<void>(const Entry&)>& record);

}  // namespace quarnel::journal
