// x402 version 2, scheme "exact" on EVM networks: the wire records of a challenge and
// a payment, reading a 402 answer, choosing the requirement to pay, and the signed
// authorisation of the two transfer methods, EIP-3009 TransferWithAuthorization and
// Permit2 PermitWitnessTransferFrom (both EIP-712 typed data).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "http.h"
#include "policy.h"
#include "quarnel/eip712.h"
#include "quarnel/error.h"
#include "quarnel/signer.h"

namespace quarnel {

// The kind of every PaymentError; the record itself is the error's payload.
extern const ErrorKind ErrPayment;

// A refusal of the payment client to pay a challenge. Its text is "Code: Message".
struct PaymentError {
  std::string Code;
  std::string Message;
  // When every requirement was refused: one line per requirement of the challenge, in
  // its order, naming the first term that was refused ("requirement 1 of 2: price 5000
  // > limit 3000"). Not part of the text.
  std::vector<std::string> Refusals;

  [[nodiscard]] std::string text() const { return Code + ": " + Message; }
  // This record as an error of kind ErrPayment; error.as<PaymentError>() reads it back.
  [[nodiscard]] Error toError() const;
};

inline constexpr std::string_view kPaymentRequiredHeader = "PAYMENT-REQUIRED";
inline constexpr std::string_view kPaymentSignatureHeader = "PAYMENT-SIGNATURE";

inline constexpr std::string_view kNoSupportedSchemes = "no supported payment schemes available";
inline constexpr std::string_view kAllFilteredOut =
    "all payment requirements were filtered out by policies";

// The canonical Permit2 contract, the verifying contract of every Permit2 signature.
inline constexpr std::string_view kPermit2Address = "0x000000000022D473030F116dDEE9F6B43aC78BA3";
// The x402 exact-scheme Permit2 proxy, the spender of a Permit2 authorisation.
inline constexpr std::string_view kPermit2ProxyAddress =
    "0x402085c248EeA27D92E8b30b2C58ed07f9E20001";
// An EIP-3009 authorisation is valid until this long after it was made.
inline constexpr std::int64_t kAuthorizationValiditySeconds = 3600;

// A version 2 challenge: the "PAYMENT-REQUIRED" header's JSON, or a 402 body.
struct PaymentRequired {
  std::int64_t X402Version = 0;                   // "x402Version"
  std::string Error;                              // "error", unused
  std::optional<boost::json::object> Resource;    // "resource", echoed into the payment
  std::vector<PaymentRequirement> Accepts;        // "accepts"
  std::optional<boost::json::object> Extensions;  // "extensions", echoed into the payment
};

// The protocol version of a 402 answer: 2 when it has a "PAYMENT-REQUIRED" header,
// else the integer "x402Version" (1 or 2) of a JSON object body. Error: "could not
// detect x402 version from response".
[[nodiscard]] Result<int> detectPaymentVersion(const HttpHeaders& headers, std::string_view body);

// A version 2 challenge from JSON text; a value of the wrong kind fails the whole.
[[nodiscard]] Result<PaymentRequired> decodePaymentRequired(std::string_view json);
// From a header value: standard base64, then JSON. Errors: "invalid base64 encoding:
// %w", "invalid payment required JSON: %w".
[[nodiscard]] Result<PaymentRequired> decodePaymentRequiredHeader(std::string_view value);
// Checks that a body is a version 1 challenge (which is never paid).
[[nodiscard]] Result<void> checkPaymentRequiredV1(std::string_view json);

// One EVM network that the payment layer knows, with its default token (a USDC
// deployment) and that token's EIP-712 domain.
struct KnownNetwork {
  std::string_view network;  // CAIP-2 id
  std::uint64_t chainID;
  std::string_view token;  // EIP-55 address
  std::string_view name;
  std::string_view version;
  int decimals;
};
[[nodiscard]] std::span<const KnownNetwork> knownNetworks();
[[nodiscard]] const KnownNetwork* findKnownNetwork(std::string_view network);

// The chain id of "eip155:<decimal>", as decimal text without leading zeros. Error:
// "unsupported network: %s (expected eip155:CHAIN_ID)".
[[nodiscard]] Result<std::string> evmChainID(std::string_view network);

// A token and its EIP-712 domain name and version.
struct TokenDomain {
  std::string address;  // "0x" and 40 hexadecimal digits
  std::string name;
  std::string version;
};
// The token of a requirement: an "asset" that is an address is the table's default
// token when it equals it (ignoring case), else "Unknown Token" version "1" at that
// address in lower case; an "asset" that is not an address means the network's
// default token. Texts "name" and "version" of "extra" take precedence.
[[nodiscard]] Result<TokenDomain> resolveTokenDomain(const PaymentRequirement& requirement);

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

// Whether a requirement's network matches the registered one: equal, or one ends in
// ":*" and the other begins with what precedes the "*".
[[nodiscard]] bool networkMatches(std::string_view registered, std::string_view network);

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
