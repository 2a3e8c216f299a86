// x402 version 2, scheme "exact" on EVM networks: the payment client of one paid call,
// which reads a 402 answer (x402_challenge.h), chooses the requirement to pay
// (x402_selection.cc, under the policies of policy.h) and signs it by one of the two
// transfer methods (x402_payload.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "http/http.h"
#include "evm/known_networks.h"
#include "payment/policy.h"
#include "quarnel/base/error.h"
#include "quarnel/sdk/signer.h"
#include "x402/x402_challenge.h"
#include "x402/x402_payload.h"

namespace quarnel {

// Whether a requirement's network matches the registered one: equal, or one ends in
// ":*" and the other begins with what precedes the "*".
[[nodiscard]] bool networkMatches(std::string_view registered, std::string_view network);

// Who signed which authorisation, as a payment's "payload" states it.
struct AuthorizationFacts {
  std::string payer;
  std::string nonce;
  std::string validBefore;     // EIP-3009 validBefore, Permit2 deadline
  std::string transferMethod;  // "eip3009" or "permit2"
};
// The facts of a payload made by eip3009Payload or permit2Payload; empty fields for
// any other shape.
[[nodiscard]] AuthorizationFacts authorizationFacts(const boost::json::object& payload);

// Asked about the chosen requirement before it is signed; an error stops the payment
// and is passed on unchanged.
using PaymentAuthorizer = std::function<Result<void>(const PaymentRequirement&)>;

// The payment client of one paid call: one network with the scheme "exact", one
// signer, and its policies, applied in order.
class PaymentClient {
 public:
  PaymentClient(std::string network, std::shared_ptr<const PaymentSigner> signer,
                std::vector<PaymentPolicy> policies,
                PaymentEnvironment env = systemPaymentEnvironment(),
                PaymentAuthorizer authorize = nullptr);

  // The requirement to pay: those it can pay ("exact" on its network), then what the
  // policies leave, then the first. Errors are PaymentErrors "unsupported_scheme"; the
  // one for a challenge whose every requirement the policies refused carries the
  // refusal of each requirement.
  [[nodiscard]] Result<PaymentRequirement> select(
      const std::vector<PaymentRequirement>& accepts) const;

  // The payment object {x402Version 2, payload, accepted, resource?, extensions?}
  // for a challenge, signed for the selected requirement.
  [[nodiscard]] Result<boost::json::object> createPayment(const PaymentRequired& challenge) const;

  // The "PAYMENT-SIGNATURE" value that answers a 402 (its headers and whole body):
  // the payment object as compact JSON in standard base64. Every failure carries the
  // prefix of its stage ("failed to detect payment version: ", "cannot fulfill V2
  // payment requirements: ", "failed to create V2 payment: ", ...).
  [[nodiscard]] Result<std::string> answerChallenge(const HttpHeaders& headers,
                                                    std::string_view body) const;

  // answerChallenge's header value with the facts of the authorisation it carries.
  struct SignedAnswer {
    std::string header;
    AuthorizationFacts facts;
  };
  [[nodiscard]] Result<SignedAnswer> answer(const HttpHeaders& headers,
                                            std::string_view body) const;

 private:
  // Why each requirement of a challenge is not paid.
  [[nodiscard]] std::vector<std::string> refusals(
      const std::vector<PaymentRequirement>& accepts) const;

  std::string network_;
  std::shared_ptr<const PaymentSigner> signer_;
  std::vector<PaymentPolicy> policies_;
  PaymentEnvironment env_;
  PaymentAuthorizer authorize_;
};

}  // namespace quarnel
