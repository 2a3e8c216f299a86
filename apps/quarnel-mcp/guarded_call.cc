#include "guarded_call.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <random>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quarnel/mcp/schema.h"

namespace quarnel {
namespace json = boost::json;
using guards::ErrGuardRefused;
using guards::Terms;

namespace {

std::unexpected<Error> refuse(std::string text) {
  return fail(Error(ErrGuardRefused, std::move(text)));
}

std::string newAttemptID() {
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    std::array<char, 9> hex{};
    std::snprintf(hex.data(), hex.size(), "%08x", static_cast<unsigned>(random()));
    id += hex.data();
  }
  return id;
}

journal::Entry entryOf(const Terms& terms, const std::string& idempotencyKey,
                       const guards::Guards& guards) {
  journal::Entry entry;
  entry.Time = journal::formatTime(guards.now());
  entry.AttemptID = newAttemptID();
  entry.ServiceRef = terms.ServiceRef;
  entry.Amount = terms.Amount;
  entry.Asset = terms.Asset;
  entry.Network = terms.Network;
  entry.PayTo = terms.PayTo;
  entry.IdempotencyKey = idempotencyKey;
  return entry;
}

// A refusal as the caller receives it, recorded in the journal first.
std::unexpected<Error> refused(guards::Guards& guards, const Terms& terms,
                               const std::string& idempotencyKey, const Error& refusal) {
  (void)guards.recordRefusal(entryOf(terms, idempotencyKey, guards), refusal);
  return fail(refusal);
}

// Asks the user through the MCP client to approve one payment; anything but an
// accepted answer refuses it.
Result<void> askApproval(mcp::ToolSession& session, const guards::Config& config,
                         const Quote& quote) {
  const std::string what = quote.AmountAtomic + " atomic units of " + quote.Symbol + " (" +
                           quote.Asset + ") on " + quote.Network + " to " + quote.PayTo +
                           " for " + quote.ServiceRef;
  if (!mcp::acceptsFormElicitation(session.clientCapabilities())) {
    return refuse("approval needed: paying " + what + " is above the operator's approval "
                  "threshold of " + *config.ConfirmAbove + " atomic units, and this MCP client "
                  "cannot ask the user (it does not support elicitation); nothing was paid");
  }
  json::object params{
      {"message", "Approve a payment of " + what + "?"},
      {"requestedSchema", json::object{{"type", "object"}, {"properties", json::object()}}}};
  Result<json::value> answer =
      session.request(session.context(), "elicitation/create", std::move(params));
  if (!answer) {
    return refuse("approval not obtained: " + answer.error().text() + "; nothing was paid");
  }
  const json::value* action =
      answer->is_object() ? answer->get_object().if_contains("action") : nullptr;
  if (action != nullptr && action->is_string() && action->get_string() == "accept") return {};
  if (action != nullptr && action->is_string() && action->get_string() == "decline") {
    return refuse("approval declined: the user declined paying " + what + "; nothing was paid");
  }
  return refuse("approval not obtained: the user cancelled the approval of paying " + what +
                "; nothing was paid");
}

// The guards' part of the call's observer: at Authorizing the chosen requirement must
// be the terms that were judged and approved, passes the terms again and is admitted in
// the journal; the outcome is recorded at Settled and Failed. Then `next` sees the stage.
CallObserver guardObserver(guards::Guards& guards, Terms judged, CallObserver next) {
  struct State {
    std::mutex mu;
    std::optional<journal::Entry> admitted;
  };
  auto state = std::make_shared<State>();
  return [&guards, judged = std::move(judged), next = std::move(next),
          state](const CallEvent& event) -> Result<void> {
    if (event.Stage == CallStage::Authorizing) {
      const Terms chosen{event.ServiceRef, event.Amount, event.Asset, event.Network,
                         event.PayTo};
      journal::Entry entry = entryOf(chosen, event.IdempotencyKey, guards);
      const bool same = chosen.ServiceRef == judged.ServiceRef &&
                        guards::compareAtomic(chosen.Amount, judged.Amount) == 0 &&
                        chosen.Asset == judged.Asset && chosen.Network == judged.Network &&
                        chosen.PayTo == judged.PayTo;
      Result<void> admitted =
          same ? guards.admit(entry)
               : refuse("terms changed: the payment demanded (" + chosen.Amount + " to " +
                        chosen.PayTo + " on " + chosen.Network + ") is not the one the guards "
                        "checked (" + judged.Amount + " to " + judged.PayTo + " on " +
                        judged.Network + "); nothing was paid");
      if (!admitted) {
        if (admitted.error().is(ErrGuardRefused)) (void)guards.recordRefusal(entry, admitted.error());
        return admitted;
      }
      std::lock_guard lock(state->mu);
      state->admitted = std::move(entry);
    } else if ((event.Stage == CallStage::Settled || event.Stage == CallStage::Failed) &&
               guards.journal() != nullptr) {
      std::lock_guard lock(state->mu);
      if (state->admitted) {
        journal::Entry outcome = *state->admitted;
        outcome.Time = journal::formatTime(guards.now());
        outcome.State = event.Stage == CallStage::Settled ? journal::State::Settled
                                                          : journal::State::Failed;
        outcome.Transaction = event.Transaction;
        outcome.OrderID = event.OrderID;
        if (event.Failure) outcome.Reason = event.Failure->text();
        (void)guards.journal()->record(outcome);
      }
    }
    return next ? next(event) : Result<void>{};
  };
}

std::string_view stateText(journal::State state) {
  switch (state) {
    case journal::State::Sent: return "sent";
    case journal::State::Settled: return "settled";
    case journal::State::Failed: return "failed";
    case journal::State::Refused: return "refused";
  }
  return "sent";
}

json::object configJson(const guards::Config& config) {
  json::object out;
  if (config.MaxAmountPerCall) out["maxAmountAtomicPerCall"] = *config.MaxAmountPerCall;
  if (config.Budget) out["budgetAtomic"] = *config.Budget;
  if (config.Budget || config.PauseAfterFailures > 0) out["budgetWindow"] = config.BudgetWindow.Text;
  const auto list = [](const std::vector<std::string>& items) {
    json::array a;
    for (const std::string& item : items) a.emplace_back(item);
    return a;
  };
  if (!config.AllowServices.empty()) out["allowServices"] = list(config.AllowServices);
  if (!config.AllowPayTo.empty()) out["allowPayTo"] = list(config.AllowPayTo);
  if (config.MaxPaidCallsPerMinute > 0) out["maxPaidCallsPerMinute"] = config.MaxPaidCallsPerMinute;
  if (config.PauseAfterFailures > 0) out["pauseAfterFailures"] = config.PauseAfterFailures;
  if (config.ConfirmAbove) out["confirmAboveAtomic"] = *config.ConfirmAbove;
  return out;
}

json::object entryJson(const journal::Entry& e) {
  json::object out{{"time", e.Time},         {"serviceRef", e.ServiceRef},
                   {"amountAtomic", e.Amount}, {"asset", e.Asset},
                   {"network", e.Network},   {"payTo", e.PayTo},
                   {"state", stateText(e.State)}, {"idempotencyKey", e.IdempotencyKey}};
  if (!e.Transaction.empty()) out["transaction"] = e.Transaction;
  if (!e.OrderID.empty()) out["orderId"] = e.OrderID;
  if (!e.Reason.empty()) out["reason"] = e.Reason;
  return out;
}

// The number of the window's payments that payment_status lists, newest last.
constexpr std::size_t kRecentPayments = 20;

Result<json::object> paymentStatus(guards::Guards& guards) {
  QUARNEL_TRY(const std::vector<journal::Entry> attempts, guards.recent());
  const guards::Config& config = guards.config();
  const guards::Standing standing = guards::standingOf(config, attempts, guards.now());
  json::object out{{"guards", configJson(config)},
                   {"window", config.BudgetWindow.Text},
                   {"spentAtomic", standing.Spent}};
  if (config.Budget) {
    out["budgetAtomic"] = *config.Budget;
    out["leftAtomic"] = guards::subtractAtomic(*config.Budget, standing.Spent);
  }
  json::array paused;
  for (const guards::Standing::Pause& p : standing.Paused) {
    paused.push_back(json::object{{"service", p.Service},
                                  {"consecutiveFailures", p.Failures},
                                  {"until", guards::formatTime(p.Until)}});
  }
  out["pausedServices"] = std::move(paused);
  json::array recent;
  const std::size_t first =
      attempts.size() > kRecentPayments ? attempts.size() - kRecentPayments : 0;
  for (std::size_t i = first; i < attempts.size(); ++i) recent.push_back(entryJson(attempts[i]));
  out["recentPayments"] = std::move(recent);
  return out;
}

}  // namespace

std::string guardsDescription(const guards::Config& config) {
  std::string text =
      "Operator guards (enforced by the server whatever maxAmountAtomic says; a refused call "
      "pays nothing; payment_status shows what is left):";
  for (const std::string& line : config.describe()) text += "\n- " + line;
  return text;
}

Result<CallResult> guardedCall(const Client& client, guards::Guards& guards,
                               mcp::ToolSession& session, CallOptions options) {
  QUARNEL_TRY(Quote quote, client.QuoteService(session.context(), options.ServiceRef));
  const Terms terms{quote.ServiceRef, quote.AmountAtomic, quote.Asset, quote.Network,
                    quote.PayTo};
  if (Result<void> checked = guards.precheck(terms); !checked) {
    if (!checked.error().is(ErrGuardRefused)) return fail(checked.error());
    return refused(guards, terms, options.IdempotencyKey, checked.error());
  }
  if (guards.needsApproval(terms)) {
    if (Result<void> approved = askApproval(session, guards.config(), quote); !approved) {
      return refused(guards, terms, options.IdempotencyKey, approved.error());
    }
  }
  options.Expected = std::move(quote);
  options.Observer = guardObserver(guards, terms, std::move(options.Observer));
  return client.CallService(session.context(), options);
}

mcp::Tool paymentStatusTool(std::shared_ptr<guards::Guards> guards) {
  struct statusInput {};
  return {
      .name = "payment_status",
      .title = "Show payment guards and spending",
      .description = "Return the operator's payment guards, the budget spent and left in the "
                     "current window, paused services and the latest payments from the payment "
                     "journal. This does not sign or pay.",
      .annotations = {.readOnlyHint = true, .idempotentHint = true, .openWorldHint = false},
      .inputSchema = mcp::recordSchema({}),
      .outputSchema = mcp::anyObjectSchema(),
      .call = mcp::typedCall<statusInput, json::object>(
          [](const json::object&) -> Result<statusInput> { return statusInput{}; },
          [guards](const Context&, statusInput) { return paymentStatus(*guards); },
          [](const json::object& out) -> Result<json::value> { return json::value(out); }),
  };
}

}  // namespace quarnel
