#include "policy.h"

#include <algorithm>
#include <utility>

#include "quarnel/text.h"

namespace quarnel {

std::optional<AtomicDigits> atomicDigits(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto first = std::min(text.find_first_not_of('0'), text.size() - 1);
  text.remove_prefix(first);
  return AtomicDigits{.negative = negative && text != "0", .digits = text};
}

std::optional<AtomicAmount> parseAtomic(std::string_view text) {
  const auto parsed = atomicDigits(text);
  if (!parsed) return std::nullopt;
  AtomicAmount value(std::string(parsed->digits));  // no leading zero, so read as decimal
  if (parsed->negative) value = -value;
  return value;
}

std::string atomicText(const AtomicAmount& amount) {
  return amount < 0 ? AtomicAmount(-amount).str() : amount.str();
}

Result<AtomicAmount> positiveAtomic(std::string_view amount, std::string_view field) {
  const auto value = parseAtomic(trimSpace(amount));
  if (!value || *value <= 0) {
    return fail(std::string(field) + " must be a positive base-10 integer");
  }
  return *value;
}

namespace {

// Compares two canonical digit texts (no leading zeros) by value.
bool notAbove(std::string_view digits, std::string_view max) {
  return digits.size() != max.size() ? digits.size() < max.size() : digits <= max;
}

// The catalogue fields that a requirement must match, copied out of the product. The
// amount is compared as digits, so that a requirement of any length costs linear time.
struct CatalogueTerms {
  std::string network;
  std::string asset;
  std::string payTo;
  std::string price;
  AtomicAmount max;
  std::string maxDigits;

  [[nodiscard]] bool admits(const PaymentRequirement& r) const {
    const auto amount = atomicDigits(r.Amount);
    const bool positive = amount && !amount->negative && amount->digits != "0";
    return positive && max > 0 && notAbove(amount->digits, maxDigits) && r.Scheme == "exact" &&
           r.Network == network && equalFold(r.Asset, asset) && equalFold(r.PayTo, payTo) &&
           r.Amount == price && echoesTerms(r);
  }

  // The entry as received is echoed back to the service as "accepted", which reads it
  // by the exact keys. A key given again in another letter case ("nEtwork") fills the
  // decoded field, so the echo must say the same under the exact keys.
  [[nodiscard]] static bool echoesTerms(const PaymentRequirement& r) {
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"scheme", &r.Scheme}, {"network", &r.Network}, {"asset", &r.Asset},
        {"amount", &r.Amount}, {"payTo", &r.PayTo}};
    for (const auto& [key, decoded] : fields) {
      const boost::json::value* echoed = r.Raw.if_contains(key);
      if (echoed == nullptr) continue;
      const boost::json::string* text = echoed->if_string();
      if (text == nullptr || std::string_view(*text) != *decoded) return false;
    }
    return true;
  }
};

}  // namespace

PaymentPolicy strictPaymentPolicy(const Product& product, AtomicAmount max) {
  std::string maxDigits = atomicText(max);
  CatalogueTerms terms{product.Network,         product.TokenAddress, product.ReceiverWallet,
                       product.PriceUSDCAtomic, std::move(max),       std::move(maxDigits)};
  return [terms = std::move(terms)](std::vector<PaymentRequirement> requirements) {
    std::erase_if(requirements, [&](const PaymentRequirement& r) { return !terms.admits(r); });
    return requirements;
  };
}

}  // namespace quarnel
