// The signed "payload" of an x402 exact-scheme payment, made by one of the two transfer
// methods (EIP-3009 in eip3009.cc, Permit2 in permit2.cc), and the time and randomness
// that a payment reads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <boost/json/object.hpp>

#include "quarnel/sdk/amount.h"
#include "quarnel/sdk/eip3009.h"
#include "quarnel/sdk/eip712.h"
#include "quarnel/base/error.h"
#include "quarnel/sdk/hash32.h"
#include "quarnel/sdk/network.h"
#include "quarnel/sdk/signer.h"
#include "x402/x402_challenge.h"

namespace quarnel {

// An authorisation is valid until at most this long after it was made: an EIP-3009
// validBefore, and a Permit2 deadline even when the service allows longer, so that an
// attempt whose outcome is unknown stops being payable within a known time.
inline constexpr std::int64_t kAuthorizationValiditySeconds = 3600;

// The time and randomness that a payment reads, once each.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;
struct PaymentEnvironment {
  std::function<std::int64_t()> unixNow;  // seconds since 1970
  RandomSource random;
};
// Bytes from the kernel's cryptographic random source (getrandom).
[[nodiscard]] Result<void> systemRandom(std::span<std::uint8_t> out);
// The system clock and systemRandom.
[[nodiscard]] PaymentEnvironment systemPaymentEnvironment();

// A signed authorisation and the typed data that was signed.
struct SignedPayload {
  boost::json::object payload;  // the "payload" member of the payment
  TypedData typedData;
};

// The EIP-3009 payload: "authorization" {from, to (payTo as received), value, validAfter
// "0", validBefore now+3600, nonce 32 random bytes as hex} and "signature".
[[nodiscard]] Result<SignedPayload> eip3009Payload(const PaymentRequirement& requirement,
                                                   const PaymentSigner& signer,
                                                   const PaymentEnvironment& env);
// The Permit2 payload: "permit2Authorization" {from, permitted {token, amount}, spender
// (the proxy), nonce (32 random bytes as a decimal integer), deadline
// now+maxTimeoutSeconds, witness {to, validAfter "0"}} and "signature".
[[nodiscard]] Result<SignedPayload> permit2Payload(const PaymentRequirement& requirement,
                                                   const PaymentSigner& signer,
                                                   const PaymentEnvironment& env);
// Permit2 when "extra" has "assetTransferMethod" "permit2", else EIP-3009.
[[nodiscard]] bool usesPermit2(const PaymentRequirement& requirement);

// What both transfer methods sign over, read in this order so that the first failure
// reported is the same whichever method the requirement asks for.
struct PayloadTerms {
  ChainId chainId;
  TokenDomain token;
  AtomicAmount value;  // the requirement's amount, its text as the service wrote it
  Hash32 nonce;
};
[[nodiscard]] Result<PayloadTerms> payloadTerms(const PaymentRequirement& requirement,
                                                const PaymentEnvironment& env);

// The decimal text of now + seconds, exact at any size.
[[nodiscard]] std::string plusSeconds(std::int64_t now, std::int64_t seconds);

// The signer's signature over the typed data; a failure carries `prefix`.
[[nodiscard]] Result<Signature> signPayload(const PaymentSigner& signer, const TypedData& data,
                                            std::string_view prefix);

}  // namespace quarnel
