/*
 * Reports the stages of one paid call to an observer through a single event that fills up as the
 * call proceeds. The setters only store facts, so they must run before the stage that should show
 * them. An observer's error in reach comes back wrapped as ErrCallRefused, and refusal unwraps it;
 * errors returned for the final settled or failed report are ignored.
 */
#include "payment/call_trace.h"

#include <utility>

namespace quarnel {

const ErrorKind ErrCallRefused{"paid call refused"};

CallTrace::CallTrace(CallObserver observer, std::string serviceRef, std::string idempotencyKey)
    : observer_(std::move(observer)) {
  event_.ServiceRef = std::move(serviceRef);
  event_.IdempotencyKey = std::move(idempotencyKey);
}

Result<void> CallTrace::reach(CallStage stage) {
  // With no observer, no stage can be refused.
  if (!observer_) return {};
  event_.Stage = stage;
  if (auto seen = observer_(event_); !seen) return fail(Error::wrap(ErrCallRefused, "", seen.error()));
  return {};
}

void CallTrace::setTerms(const PaymentRequirement& requirement) {
  event_.Scheme = requirement.Scheme;
  event_.Network = requirement.Network;
  event_.Asset = requirement.Asset;
  event_.PayTo = requirement.PayTo;
  event_.Amount = requirement.Amount;
}

void CallTrace::setAuthorization(const AuthorizationFacts& facts) {
  event_.Payer = facts.payer;
  event_.Nonce = facts.nonce;
  event_.ValidBefore = facts.validBefore;
  event_.TransferMethod = facts.transferMethod;
}

void CallTrace::settled(std::string transaction, std::string orderID) {
  if (!observer_) return;
  event_.Stage = CallStage::Settled;
  event_.Transaction = std::move(transaction);
  event_.OrderID = std::move(orderID);
  (void)observer_(event_);
}

void CallTrace::failed(const Error& failure, std::string transaction, std::string orderID) {
  if (!observer_) return;
  event_.Stage = CallStage::Failed;
  event_.Transaction = std::move(transaction);
  event_.OrderID = std::move(orderID);
  event_.Failure = failure;
  (void)observer_(event_);
}

// Null when the error does not contain ErrCallRefused, which separates a refusal from other
// failures.
const Error* refusal(const Error& error) {
  const Error* refused = error.find(ErrCallRefused);
  return refused != nullptr ? refused->cause() : nullptr;
}

}  // namespace quarnel
