// Reading an x402 version 2 challenge: the 402 answer's "PAYMENT-REQUIRED" header (or
// its body), its requirements, and the PaymentError that refuses one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "http/http.h"
#include "quarnel/base/error.h"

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

// One entry of the "accepts" list of an x402 version 2 challenge. The terms stay the
// texts the service sent: the policy compares them with the catalogue as texts, and
// the entry is echoed back unchanged as "accepted".
struct PaymentRequirement {
  std::string Scheme;                  // "scheme"
  std::string Network;                 // "network": a CAIP-2 id such as eip155:8453
  std::string Asset;                   // "asset": the token contract
  std::string Amount;                  // "amount": atomic units, as text
  std::string PayTo;                   // "payTo": the receiving address
  std::int64_t MaxTimeoutSeconds = 0;  // "maxTimeoutSeconds"
  boost::json::object Extra;           // "extra", as received
  // The whole entry as received, unknown keys included; echoed back as "accepted".
  boost::json::object Raw;
};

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

// The challenge of a 402 answer that is to be paid: version 2 from the header when
// there is one, else from the body. A version 1 challenge is read only to be refused
// with PaymentError "unsupported_scheme". Every failure carries the prefix of its stage
// ("failed to detect payment version: ", "failed to decode V2 header: ", ...).
[[nodiscard]] Result<PaymentRequired> readChallenge(const HttpHeaders& headers,
                                                    std::string_view body);

}  // namespace quarnel
