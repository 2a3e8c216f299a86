#include "quarnel/sdk/permit2.h"

#include <utility>

#include <boost/multiprecision/cpp_int.hpp>

#include "evm/known_networks.h"
#include "quarnel/sdk/evm.h"
#include "x402/x402_payload.h"

namespace quarnel {

TypedData permitWitnessTransferFromData(const ChainId& chainId, boost::json::object message) {
  return TypedData{
      .types = {{"EIP712Domain",
                 {{"name", "string"}, {"chainId", "uint256"}, {"verifyingContract", "address"}}},
                {std::string(kPermitWitnessTransferFromType),
                 {{"permitted", "TokenPermissions"},
                  {"spender", "address"},
                  {"nonce", "uint256"},
                  {"deadline", "uint256"},
                  {"witness", "Witness"}}},
                {"TokenPermissions", {{"token", "address"}, {"amount", "uint256"}}},
                {"Witness", {{"to", "address"}, {"validAfter", "uint256"}}}},
      .primaryType = std::string(kPermitWitnessTransferFromType),
      .domain = {{"name", "Permit2"},
                 {"chainId", chainId.decimal()},
                 {"verifyingContract", kPermit2Address}},
      .message = std::move(message),
  };
}

namespace {

// A Permit2 nonce is a uint256: the 32 random bytes read as one big-endian integer.
std::string decimalOf(const Hash32& bytes) {
  boost::multiprecision::cpp_int value;
  boost::multiprecision::import_bits(value, bytes.begin(), bytes.end());
  return value.str();
}

}  // namespace

Result<SignedPayload> permit2Payload(const PaymentRequirement& requirement,
                                     const PaymentSigner& signer, const PaymentEnvironment& env) {
  constexpr std::string_view kSignFailed =
      "invalid_exact_evm_client_failed_to_sign_permit2_authorization: ";
  QUARNEL_TRY(const PayloadTerms terms, payloadTerms(requirement, env));
  const auto& [chainId, token, value, nonce] = terms;

  // The authorisation travels with the amount as the service wrote it and addresses in
  // lower case; the signed message holds the amount's value, which is what uint256
  // encodes either way and what the proxy checks. payTo is lower-cased as text, not
  // parsed: the policy held that text to the catalogue's, and a form that is not an
  // address fails when it is hashed, with the hash's error.
  boost::json::object authorization{
      {"from", signer.addressText()},
      {"permitted", {{"token", token.address.lowerHex()}, {"amount", value.text()}}},
      {"spender", kPermit2ProxyAddress},
      {"nonce", decimalOf(nonce)},
      {"deadline", plusSeconds(env.unixNow(), std::min(requirement.MaxTimeoutSeconds,
                                                     kAuthorizationValiditySeconds))},
      {"witness", {{"to", lowerHexAddress(requirement.PayTo)}, {"validAfter", "0"}}},
  };
  boost::json::object message = authorization;
  message["permitted"].as_object()["amount"] = value.digits();
  TypedData data = permitWitnessTransferFromData(chainId, std::move(message));
  QUARNEL_TRY(const Signature signature, signPayload(signer, data, kSignFailed));
  boost::json::object payload{{"signature", toHex(signature)},
                              {"permit2Authorization", std::move(authorization)}};
  return SignedPayload{std::move(payload), std::move(data)};
}

}  // namespace quarnel
