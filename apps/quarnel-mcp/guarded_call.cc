/*
 * Puts one paid call through the operator's guards and reports where those guards stand.
 * guardedCall quotes the service, has the terms judged, asks the user when the price is above the
 * approval threshold, and reserves room before it hands the call to the client. From there control
 * passes to the observer built by guardObserver: it judges the terms again just before they are
 * authorised, admits the attempt in the journal and later records how it ended. The stages must
 * come in that order, because the outcome is written from the entry kept at admission.
 * paymentStatus reads the same Guards object and journal and turns them into JSON.
 */
#include "guarded_call.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quarnel/base/text.h"
#include "quarnel/journal/payment_recorder.h"
#include "quarnel/mcp/schema.h"
#include "quarnel/sdk/known_tokens.h"

namespace quarnel {
namespace json = boost::json;
using guards::ErrGuardRefused;
using guards::Terms;

namespace {

// The error kind matters more than the text: callers test for ErrGuardRefused to tell a guard's
// decision, which is journalled, from a failure such as an unreadable journal.
std::unexpected<Error> refuse(std::string text) {
  return fail(Error(ErrGuardRefused, std::move(text)));
}

// Joins four random numbers, each padded to eight hex digits, into 32 characters; 0x1a contributes
// "0000001a". Without the padding the length would vary. The ninth byte of the buffer holds the
// terminating null.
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

// Builds the common part of a journal record and leaves State to the caller. Each call makes a new
// attempt ID, so records of one attempt must copy one entry rather than call this again.
journal::Entry entryOf(const Terms& terms, const std::string& idempotencyKey,
                       const guards::Guards& guards) {
  journal::Entry entry;
  entry.Time = journal::formatTime(guards.now());
  entry.AttemptID = newAttemptID();
  entry.ServiceRef = terms.ServiceRef;
  // The value when it reads (a refusal may be about an amount that does not).
  const Result<AtomicAmount> amount = AtomicAmount::parse(terms.Amount);
  // A readable amount is stored as its parsed digits, an unreadable one word for word, so that the
  // refusal still shows what was asked.
  entry.Amount = amount ? std::string(amount->digits()) : terms.Amount;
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
  // The result of the journal write is dropped, so a failed write does not hide the refusal from
  // the caller.
  return fail(refusal);
}

// Asks the user through the MCP client to approve one payment; anything but an
// accepted answer refuses it.
Result<void> askApproval(mcp::ToolSession& session, const guards::Config& config,
                         const Quote& quote) {
  // Network and asset are looked up together, since a token contract is known only for its own
  // network.
  const bool usdc = isKnownUSDC(quote.Network, quote.Asset);
  const std::string what =
      quote.AmountAtomic + " atomic units of " +
      (usdc ? "USDC (" + quote.Asset + ")" : "the token " + quote.Asset) + " on " +
      quote.Network + " to " + quote.PayTo + " for " + quote.ServiceRef;
  // The warning a person reads before paying at the terminal, in the question too.
  const std::string warning =
      usdc ? std::string()
           : "\nWarning: the token " + quote.Asset + " is not the known USDC contract of " +
                 quote.Network + "; the amount is counted in that token's units";
  // Asked before sending, as a client without form elicitation could not put the question to
  // anyone. The text dereferences ConfirmAbove, so this function may run only when a threshold is
  // set; guardedCall makes sure by asking needsApproval first.
  if (!mcp::acceptsFormElicitation(session.clientCapabilities())) {
    return refuse("approval needed: paying " + what + " is above the operator's approval "
                  "threshold of " + config.ConfirmAbove->text() + " atomic units, and this MCP client "
                  "cannot ask the user (it does not support elicitation); nothing was paid");
  }
  // The requested schema has no properties: the user fills in nothing, and the answer lies
  // entirely in the reply's "action".
  json::object params{
      {"message", "Approve a payment of " + what + "?" + warning},
      {"requestedSchema", json::object{{"type", "object"}, {"properties", json::object()}}}};
  Result<json::value> answer =
      session.request(session.context(), "elicitation/create", std::move(params));
  // A request that fails counts as no approval, so an error on the way to the user can't lead to a
  // payment.
  if (!answer) {
    return refuse("approval not obtained: " + answer.error().text() + "; nothing was paid");
  }
  // Stays null when the reply is not an object or has no "action"; both then fall through to the
  // last refusal.
  const json::value* action =
      answer->is_object() ? answer->get_object().if_contains("action") : nullptr;
  // Only the exact string "accept" lets the payment go on.
  if (action != nullptr && action->is_string() && action->get_string() == "accept") return {};
  if (action != nullptr && action->is_string() && action->get_string() == "decline") {
    return refuse("approval declined: the user declined paying " + what + "; nothing was paid");
  }
  // Reached by a cancel and also by a missing, non-string or unknown action, so an odd reply is
  // refused as well.
  return refuse("approval not obtained: the user cancelled the approval of paying " + what +
                "; nothing was paid");
}

// The guards' part of the call's observer: at Authorizing the chosen requirement must
// be the terms that were judged and approved, passes the terms again and is admitted in
// the journal; the outcome is recorded at Settled and Failed. Then `next` sees the stage.
CallObserver guardObserver(guards::Guards& guards, Terms judged,
                           std::shared_ptr<guards::Reservation> reservation, CallObserver next,
                           bool mayBeRetry) {
  // Carries the admitted entry from Authorizing to the later stages. It sits behind a shared_ptr
  // so that copies of the observer see the same entry, and the mutex guards it if stages arrive on
  // different threads. The guards are captured by reference and must outlive the observer.
  struct State {
    std::mutex mu;
    std::optional<journal::Entry> admitted;
  };
  auto state = std::make_shared<State>();
  return [&guards, judged = std::move(judged), reservation = std::move(reservation),
          next = std::move(next), state, mayBeRetry](const CallEvent& event) -> Result<void> {
    if (event.Stage == CallStage::Authorizing) {
      // Built from the event, not from the quote, so that what is judged here is what is about to
      // be signed.
      const Terms chosen{event.ServiceRef, event.Amount, event.Asset, event.Network,
                         event.PayTo};
      journal::Entry entry = entryOf(chosen, event.IdempotencyKey, guards);
      if (reservation) entry.AttemptID = reservation->attemptID();  // it becomes the record
      // Looked up only when the caller supplied an idempotency key, as a call without one can't be
      // named as a repeat of an earlier attempt. An error from the lookup stops the call before
      // anything is admitted.
      if (mayBeRetry && guards.journal() != nullptr) {
        // An attempt whose authorisation may still be used was recorded within its life.
        const auto reach = std::max<std::chrono::seconds>(
            guards.config().BudgetWindow.Length, guards::kAuthorizationLife);
        QUARNEL_TRY(const auto attempts, guards.journal()->attempts(guards.now() - reach));
        QUARNEL_TRY(journal::refuseRetryOfUnresolved(attempts, event.IdempotencyKey,
                                                     guards.now()));
      }
      // admit runs only when the terms match. A changed demand therefore takes no rate slot and
      // leaves no admitted record behind.
      Result<void> same = guards::sameTerms(judged, chosen);
      Result<void> admitted = same ? guards.admit(entry, reservation.get()) : same;
      if (!admitted) {
        // Guard decisions are journalled as refusals; other errors, such as a failing journal, are
        // just returned. Either way the call stops here and `next` does not see the stage.
        if (admitted.error().is(ErrGuardRefused)) (void)guards.recordRefusal(entry, admitted.error());
        return admitted;
      }
      // Set only after admission has succeeded, so a refused call has no entry and its later
      // stages write nothing.
      std::lock_guard lock(state->mu);
      state->admitted = std::move(entry);
    } else if (event.Stage == CallStage::PaidRequestSent && guards.journal() != nullptr) {
      std::lock_guard lock(state->mu);
      if (state->admitted) {
        // An error here is returned and ends the stage, unlike the outcome record below, whose
        // result is ignored.
        QUARNEL_TRY(journal::recordAuthorization(*guards.journal(), *state->admitted, event));
      }
    } else if ((event.Stage == CallStage::Settled || event.Stage == CallStage::Failed) &&
               guards.journal() != nullptr) {
      std::lock_guard lock(state->mu);
      if (state->admitted) {
        // Copying the admitted entry keeps its attempt ID, which ties the outcome to the attempt
        // already in the journal; only the time, the state and the result fields change.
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
    // The locks taken above are released by now, so `next` may take its time without holding the
    // state.
    return next ? next(event) : Result<void>{};
  };
}

// The switch has no default, so a compiler can warn when a new state lacks a name. The last return
// serves a value outside the enumeration.
std::string_view stateText(journal::State state) {
  switch (state) {
    case journal::State::Sent: return "sent";
    case journal::State::Settled: return "settled";
    case journal::State::Failed: return "failed";
    case journal::State::Refused: return "refused";
    case journal::State::Expired: return "expired";
  }
  return "sent";
}

// A guard that is not set is left out rather than shown as zero or an empty list, so a missing key
// means no such limit.
json::object configJson(const guards::Config& config) {
  json::object out;
  if (config.MaxAmountPerCall) out["maxAmountAtomicPerCall"] = config.MaxAmountPerCall->text();
  if (config.Budget) out["budgetAtomic"] = config.Budget->text();
  // The window is shown for a budget or a pause, because both are measured over it.
  if (config.Budget || config.PauseAfterFailures > 0) out["budgetWindow"] = config.BudgetWindow.Text;
  const auto list = [](const std::vector<std::string>& items) {
    json::array a;
    for (const std::string& item : items) a.emplace_back(item);
    return a;
  };
  if (!config.AllowServices.empty()) out["allowServices"] = list(config.AllowServices);
  if (!config.AllowPayTo.empty()) out["allowPayTo"] = list(config.AllowPayTo);
  if (!config.AllowAssets.empty()) out["allowAssets"] = list(config.AllowAssets);
  if (config.MaxPaidCallsPerMinute > 0) out["maxPaidCallsPerMinute"] = config.MaxPaidCallsPerMinute;
  if (config.PauseAfterFailures > 0) out["pauseAfterFailures"] = config.PauseAfterFailures;
  if (config.ConfirmAbove) out["confirmAboveAtomic"] = config.ConfirmAbove->text();
  return out;
}

// Transaction, order and reason appear only when filled. The attempt ID is not shown.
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

// Works out the standing from all the journal's recent attempts but lists only this server's own.
// Calls that are reserved in memory and not yet admitted are not in these figures.
Result<json::object> paymentStatus(guards::Guards& guards) {
  QUARNEL_TRY(const std::vector<journal::Entry> attempts, guards.recent());
  const guards::Config& config = guards.config();
  const guards::Standing standing = guards::standingOf(config, attempts, guards.now());
  json::object out{{"guards", configJson(config)},
                   {"window", config.BudgetWindow.Text},
                   {"spentAtomic", standing.Spent.text()}};
  // What is left stops at zero: with a budget of 100 and 130 spent it reads "0", not a negative
  // number.
  if (config.Budget) {
    out["budgetAtomic"] = config.Budget->text();
    // Nothing is left to spend while a counted amount does not read.
    out["leftAtomic"] =
        standing.Unreadable ? "0" : config.Budget->minusOrZero(standing.Spent).text();
  }
  if (standing.Unreadable) out["unreadable"] = standing.Unreadable->text();
  // Each token's spending; spentAtomic and leftAtomic above are those of the token
  // nearest its budget.
  json::array spending;
  for (const guards::Standing::Spending& s : standing.ByToken) {
    spending.push_back(json::object{{"asset", s.Asset},
                                    {"network", s.Network},
                                    {"spentAtomic", s.Amount.text()}});
  }
  out["spending"] = std::move(spending);
  json::array paused;
  for (const guards::Standing::Pause& p : standing.Paused) {
    paused.push_back(json::object{{"service", p.Service},
                                  {"consecutiveFailures", p.Failures},
                                  {"until", guards::formatTime(p.Until)}});
  }
  out["pausedServices"] = std::move(paused);
  // Only this server's own payments are listed: a fleet's journal holds other
  // profiles' and hosts' too, which are not this agent's to see.
  QUARNEL_TRY(const std::vector<journal::Entry> own, guards.recent(true));
  json::array recent;
  // With 25 payments the list starts at index 5 and shows 5 to 24. The comparison comes first
  // because subtracting 20 from a smaller unsigned size would wrap round.
  const std::size_t first = own.size() > kRecentPayments ? own.size() - kRecentPayments : 0;
  for (std::size_t i = first; i < own.size(); ++i) recent.push_back(entryJson(own[i]));
  out["recentPayments"] = std::move(recent);
  return out;
}

}  // namespace

// Adds one bullet for each line of Config::describe, so a new guard has to be described there to
// be announced to the agent.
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
  // The terms come from the quote, and the same copy is later compared with what the service
  // demands.
  const Terms terms{quote.ServiceRef, quote.AmountAtomic, quote.Asset, quote.Network,
                    quote.PayTo};
  if (Result<void> checked = guards.precheck(terms); !checked) {
    // An error that is not a refusal means the guards could not judge; it stops the call but is
    // not journalled as a refusal.
    if (!checked.error().is(ErrGuardRefused)) return fail(checked.error());
    return refused(guards, terms, options.IdempotencyKey, checked.error());
  }
  // Asked after the precheck, so the user is not troubled with a payment the guards would turn
  // down anyway.
  if (guards.needsApproval(terms)) {
    if (Result<void> approved = askApproval(session, guards.config(), quote); !approved) {
      return refused(guards, terms, options.IdempotencyKey, approved.error());
    }
  }
  // Taken after the approval question, so that a call waiting for its human holds
  // nothing; released on every way out before signing, with the call's observer.
  Result<std::shared_ptr<guards::Reservation>> reservation = guards.reserve(terms);
  // reserve judges the terms afresh, since other calls may have used up the budget or the rate
  // while the user was answering.
  if (!reservation) {
    if (!reservation.error().is(ErrGuardRefused)) return fail(reservation.error());
    return refused(guards, terms, options.IdempotencyKey, reservation.error());
  }
  options.Expected = std::move(quote);
  // The caller's observer is moved into the new one, which runs it after the guards. The
  // reservation moves in too, so its lifetime is that of the observer.
  options.Observer =
      guardObserver(guards, terms, std::move(*reservation), std::move(options.Observer),
                    !isBlank(options.IdempotencyKey));
  return client.CallService(session.context(), options);
}

// The tool shares ownership of the guards, because its handler runs long after this function has
// returned. The input parser returns an empty struct whatever object it is given.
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
