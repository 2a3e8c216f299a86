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
#include "x402_challenge.h"

namespace quarnel {

// An amount in the smallest unit of a token, of unbounded size.
using AtomicInteger = boost::multiprecision::cpp_int;
using AtomicAmount = AtomicInteger;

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

// The caller's hard limit of one paid call. Every comparison of an amount with the
// limit, the catalogue price's before anything is sent and each requirement's in the
// policy, goes through admits(), so the two can never disagree.
class SpendingLimit {
 public:
  // Precondition: none. A limit of zero or below admits nothing.
  explicit SpendingLimit(AtomicInteger max);

  // Whether an amount, given as base-10 digits without sign or leading zeros (the
  // digits of atomicDigits), is at most the limit. Linear in the length of the digits,
  // so a requirement of any length is cheap to refuse.
  [[nodiscard]] bool admits(std::string_view digits) const;
  // The same for a value; a negative amount is never admitted.
  [[nodiscard]] bool admits(const AtomicInteger& amount) const;
  // The limit's base-10 text, without sign or leading zeros.
  [[nodiscard]] const std::string& digits() const { return digits_; }

 private:
  bool positive_;
  std::string digits_;
};

// Why a requirement is refused: one short line naming the first term that failed
// ("price 5000 > limit 3000"); nothing when it is accepted.
using RequirementCheck = std::function<std::optional<std::string>(const PaymentRequirement&)>;

// Filters payment requirements: keeps those that its check accepts, in their order,
// and never adds or changes one. A default-made policy keeps everything.
class PaymentPolicy {
 public:
  PaymentPolicy() = default;
  explicit PaymentPolicy(RequirementCheck check) : check_(std::move(check)) {}

  [[nodiscard]] std::vector<PaymentRequirement> operator()(
      std::vector<PaymentRequirement> requirements) const;
  // Why this policy drops the requirement; nothing when it keeps it.
  [[nodiscard]] std::optional<std::string> refusal(const PaymentRequirement& requirement) const;

 private:
  RequirementCheck check_;
};

// The policy that keeps only a requirement that matches the catalogue entry exactly
// and lies within the caller's limit. Its tests, in order, the first failure dropping
// the entry (and naming it in the refusal):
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

// The policy that keeps only a requirement on the terms of a quote that the caller
// was shown: scheme and network byte for byte, asset and payTo without regard to
// letter case, amount byte for byte. It holds its own copy of the terms.
[[nodiscard]] PaymentPolicy quotedTermsPolicy(const Quote& quote);

// The terms of the quote that the catalogue entry no longer states, in the order
// product, scheme, network, asset, payTo, price ("price 4000 \u2260 quoted 1000");
// compared as quotedTermsPolicy compares them (the catalogue's scheme is "exact").
[[nodiscard]] std::vector<std::string> quoteChanges(const Quote& quote, const Product& product);

// A term from outside as a refusal line shows it: at most 66 bytes (longer ones are
// cut and end in "..."), and in the double-quoted escaped form when it holds a
// character that is not printable.
[[nodiscard]] std::string shownTerm(std::string_view term);

}  // namespace quarnel
