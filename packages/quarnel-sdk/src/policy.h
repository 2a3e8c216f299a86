// Atomic token amounts and the strict payment policy: the filter that holds a live
// x402 challenge to the catalogue entry of the service being paid.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include "quarnel/error.h"
#include "quarnel/types.h"

namespace quarnel {

// An amount in the smallest unit of a token, of unbounded size.
using AtomicAmount = boost::multiprecision::cpp_int;

// Base-10 integer text exactly as given (no white space removed): an optional "+" or
// "-", then at least one digit and nothing else.
struct AtomicDigits {
  bool negative = false;   // a "-" before digits that are not all zero
  std::string_view digits;  // without sign and leading zeros; "0" for zero
};
[[nodiscard]] std::optional<AtomicDigits> atomicDigits(std::string_view text);

// The value of atomicDigits(text).
[[nodiscard]] std::optional<AtomicAmount> parseAtomic(std::string_view text);

// The base-10 text of an amount, without sign or leading zeros.
[[nodiscard]] std::string atomicText(const AtomicAmount& amount);

// parseAtomic of the trimmed text (Unicode White_Space), accepted only above zero.
// Error: "<field> must be a positive base-10 integer".
[[nodiscard]] Result<AtomicAmount> positiveAtomic(std::string_view amount, std::string_view field);

// One entry of the "accepts" list of an x402 version 2 challenge.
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

// Filters payment requirements: keeps some of them, in their order, and never adds
// or changes one.
using PaymentPolicy =
    std::function<std::vector<PaymentRequirement>(std::vector<PaymentRequirement>)>;

// The policy that keeps only a requirement that matches the catalogue entry exactly
// and lies within the caller's limit. Its tests, in order, the first failure dropping
// the entry:
//   1. amount, untrimmed, parses as parseAtomic;  2. it is above 0;
//   3. it is at most `max`;                      4. scheme is exactly "exact";
//   5. network equals product.Network byte for byte;
//   6. asset equals product.TokenAddress and 7. payTo equals product.ReceiverWallet,
//      both without regard to letter case;
//   8. amount equals product.PriceUSDCAtomic byte for byte (so 010 is not 10);
//   9. the entry as received (Raw, echoed back as "accepted") holds under the exact
//      keys "scheme", "network", "asset", "amount" and "payTo" nothing but the texts
//      that were checked (a key repeated in another letter case cannot differ).
// The function holds its own copies of the product's fields and of max.
[[nodiscard]] PaymentPolicy strictPaymentPolicy(const Product& product, AtomicAmount max);

}  // namespace quarnel
