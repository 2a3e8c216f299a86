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

#include "quarnel/sdk/amount.h"
#include "quarnel/base/error.h"
#include "quarnel/sdk/types.h"
#include "x402/x402_challenge.h"

namespace quarnel {

// The trimmed text (Unicode White_Space) as an amount, accepted only above zero; the
// amount keeps the trimmed text. Error: "<field> must be a positive base-10 integer".
[[nodiscard]] Result<AtomicAmount> positiveAtomic(std::string_view amount, std::string_view field);

// The caller's hard limit of one paid call. Every comparison of an amount with the
// limit, the catalogue price's before anything is sent and each requirement's in the
// policy, goes through admits(), so the two can never disagree.
class SpendingLimit {
 public:
  // Precondition: none. A limit of zero admits nothing.
  explicit SpendingLimit(AtomicAmount max) : max_(std::move(max)) {}

  // Whether an amount is at most the limit, by value. Linear in the length of the
  // amount's digits, so a requirement of any length is cheap to refuse.
  [[nodiscard]] bool admits(const AtomicAmount& amount) const {
    return !max_.isZero() && amount <= max_;
  }
  // The limit's base-10 text, without sign or leading zeros.
  [[nodiscard]] std::string_view digits() const { return max_.digits(); }

 private:
  AtomicAmount max_;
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
//   1. amount, untrimmed, parses as an AtomicAmount;  2. it is above 0;
//   3. it is at most `max`;                      4. scheme is exactly "exact";
//   5. network equals product.Network byte for byte;
//   6. asset equals product.TokenAddress and 7. payTo equals product.ReceiverWallet,
//      both as texts without regard to letter case (not as parsed addresses: the
//      service reads back its own text, so another form of the same 20 bytes, such
//      as one without "0x", is not what the catalogue promised);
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
