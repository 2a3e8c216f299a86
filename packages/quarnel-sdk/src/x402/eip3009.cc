/*
 * Builds and signs an EIP-3009 transfer authorisation for one payment requirement. The terms taken
 * from the requirement and the environment fill a JSON authorisation, which becomes the message of
 * the typed data. The signer signs that data, and the result carries the authorisation, its
 * signature and the data itself.
 */
#include "quarnel/sdk/eip3009.h"

#include <utility>

#include "quarnel/sdk/evm.h"
#include "x402/x402_payload.h"

namespace quarnel {

TypedData transferWithAuthorizationData(const TokenDomain& token, const ChainId& chainId,
                                        boost::json::object authorization) {
  // EIP-712 hashes the type string with its members in the listed order, so renaming, retyping or
  // reordering one changes the digest and the token contract would reject the signature.
  return TypedData{
      .types = {{"EIP712Domain",
                 {{"name", "string"},
                  {"version", "string"},
                  {"chainId", "uint256"},
                  {"verifyingContract", "address"}}},
                {std::string(kTransferWithAuthorizationType),
                 {{"from", "address"},
                  {"to", "address"},
                  {"value", "uint256"},
                  {"validAfter", "uint256"},
                  {"validBefore", "uint256"},
                  {"nonce", "bytes32"}}}},
      .primaryType = std::string(kTransferWithAuthorizationType),
      .domain = {{"name", token.name},
                 {"version", token.version},
                 {"chainId", chainId.decimal()},
                 {"verifyingContract", token.address.lowerHex()}},
      .message = std::move(authorization),
  };
}

Result<SignedPayload> eip3009Payload(const PaymentRequirement& requirement,
                                     const PaymentSigner& signer, const PaymentEnvironment& env) {
  constexpr std::string_view kSignFailed = "invalid_exact_evm_client_failed_to_sign_authorization: ";
  // Bad terms end the call here, before the signer is used.
  QUARNEL_TRY(const PayloadTerms terms, payloadTerms(requirement, env));
  const auto& [chainId, token, value, nonce] = terms;

  // "to" is payTo exactly as the service wrote it: the policy has already held it to
  // the catalogue's receiver, and the service reads its own text back.
  boost::json::object authorization{
      {"from", signer.addressText()},
      {"to", requirement.PayTo},
      {"value", value.digits()},
      {"validAfter", "0"},
      {"validBefore", plusSeconds(env.unixNow(), kAuthorizationValiditySeconds)},
      {"nonce", nonce.hex()},
  };
  // Passes a copy, because the same authorisation goes into the payload below; the two must stay
  // identical for the signature to verify. With the clock at 1000, both hold validBefore 4600.
  TypedData data = transferWithAuthorizationData(token, chainId, authorization);
  QUARNEL_TRY(const Signature signature, signPayload(signer, data, kSignFailed));
  boost::json::object payload{{"authorization", std::move(authorization)},
                              {"signature", toHex(signature)}};
  return SignedPayload{std::move(payload), std::move(data)};
}

}  // namespace quarnel
