/*
 * Turns a 402 answer into the header value that pays it: the challenge is read, one requirement is
 * selected, an optional authorizer is asked, a transfer method signs, and the payment object is
 * serialised and base64-encoded. answerChallenge is answer without the facts about the signed
 * authorisation. The constructor sets the client's members and the methods are const, so one
 * payment leaves nothing in the client for the next. Errors gain a stage prefix as they come out,
 * except the authorizer's.
 */
#include "x402/x402.h"

#include <utility>

#include "quarnel/base/base64.h"
#include "quarnel/json/writer.h"

namespace quarnel {

namespace json = boost::json;

PaymentClient::PaymentClient(std::string network, std::shared_ptr<const PaymentSigner> signer,
                             std::vector<PaymentPolicy> policies, PaymentEnvironment env,
                             PaymentAuthorizer authorize)
    : network_(std::move(network)),
      signer_(std::move(signer)),
      policies_(std::move(policies)),
      env_(std::move(env)),
      authorize_(std::move(authorize)) {}

Result<json::object> PaymentClient::createPayment(const PaymentRequired& challenge) const {
  const auto chosen = select(challenge.Accepts);
  if (!chosen) return fail(Error::wrap("cannot fulfill V2 payment requirements: ", chosen.error()));
  if (authorize_) {
    // Asked before anything is signed, so a refusal leaves no signature that could be redeemed.
    QUARNEL_TRY(authorize_(*chosen));
  }
  // The requirement alone decides the transfer method; both share signer_, which must not be null
  // here.
  auto signedPayload = usesPermit2(*chosen) ? permit2Payload(*chosen, *signer_, env_)
                                            : eip3009Payload(*chosen, *signer_, env_);
  if (!signedPayload) {
    return fail(Error::wrap("failed to create V2 payment: ", signedPayload.error()));
  }

  // "accepted" is the entry exactly as received: the service matches it against what
  // it offered, unknown keys included.
  json::object payment{
      {"x402Version", 2},
      {"payload", std::move(signedPayload->payload)},
      {"accepted", chosen->Raw},
  };
  // An absent resource or extensions is left out of the payment, not written as null.
  if (challenge.Resource) payment["resource"] = *challenge.Resource;
  if (challenge.Extensions) payment["extensions"] = *challenge.Extensions;
  return payment;
}

Result<std::string> PaymentClient::answerChallenge(const HttpHeaders& headers,
                                                   std::string_view body) const {
  QUARNEL_TRY(SignedAnswer signed_, answer(headers, body));
  return std::move(signed_.header);
}

Result<PaymentClient::SignedAnswer> PaymentClient::answer(const HttpHeaders& headers,
                                                          std::string_view body) const {
  QUARNEL_TRY(const PaymentRequired challenge, readChallenge(headers, body));
  QUARNEL_TRY(const json::object payment, createPayment(challenge));
  JsonWriter writer(JsonLayout::Compact);
  writer.generic(payment);
  const auto encoded = writer.finish();
  if (!encoded) return fail(Error::wrap("failed to encode payment header: ", encoded.error()));
  AuthorizationFacts facts;
  // The facts are read back from the finished payment, so they describe the authorisation that the
  // header carries.
  if (const json::value* payload = payment.if_contains("payload");
      payload != nullptr && payload->is_object()) {
    facts = authorizationFacts(payload->get_object());
  }
  return SignedAnswer{base64Encode(*encoded), std::move(facts)};
}

// The member present in the payload tells the method. "authorization" is tried first, so a payload
// with both objects counts as eip3009. A missing or non-string field becomes an empty string, not
// an error.
AuthorizationFacts authorizationFacts(const json::object& payload) {
  const auto text = [](const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  AuthorizationFacts facts;
  if (const json::value* a = payload.if_contains("authorization"); a != nullptr && a->is_object()) {
    facts = {text(a->get_object(), "from"), text(a->get_object(), "nonce"),
             text(a->get_object(), "validBefore"), "eip3009"};
  } else if (const json::value* p = payload.if_contains("permit2Authorization");
             p != nullptr && p->is_object()) {
    facts = {text(p->get_object(), "from"), text(p->get_object(), "nonce"),
             text(p->get_object(), "deadline"), "permit2"};
  }
  return facts;
}

}  // namespace quarnel
