// The progress of one paid call: what its observer is told, and whether the paid
// request has gone out (after which a failure may hide a payment that was made).
#pragma once

#include <string>

#include "payment/policy.h"
#include "x402/x402.h"
#include "quarnel/sdk/client.h"
#include "quarnel/base/error.h"

namespace quarnel {

// The kind of an observer's refusal as it travels through the HTTP layer; the error
// the observer returned is its cause.
extern const ErrorKind ErrCallRefused;

// Shared by CallService and its payment transport; one per call, used on one thread.
class CallTrace {
 public:
  CallTrace(CallObserver observer, std::string serviceRef, std::string idempotencyKey);

  // Tells the observer that `stage` is reached. Its error comes back wrapped as
  // ErrCallRefused (same text); refusal() reads the observer's own error back.
  [[nodiscard]] Result<void> reach(CallStage stage);
  // The terms of the chosen requirement, told from Authorizing on.
  void setTerms(const PaymentRequirement& requirement);
  // The signed authorisation, told from PaymentSigned on.
  void setAuthorization(const AuthorizationFacts& facts);

  // Reports Settled or Failed, whose observer errors are ignored.
  void settled(std::string transaction, std::string orderID);
  void failed(const Error& failure, std::string transaction, std::string orderID);

  void markPaidRequestSent() { paidRequestSent_ = true; }
  [[nodiscard]] bool paidRequestSent() const { return paidRequestSent_; }
  [[nodiscard]] const std::string& idempotencyKey() const { return event_.IdempotencyKey; }

 private:
  CallObserver observer_;
  CallEvent event_;
  bool paidRequestSent_ = false;
};

// The observer's own error when `error` is a refusal made through a CallTrace.
[[nodiscard]] const Error* refusal(const Error& error);

}  // namespace quarnel
