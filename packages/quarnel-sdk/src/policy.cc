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

SpendingLimit::SpendingLimit(AtomicInteger max) : positive_(max > 0), digits_(atomicText(max)) {}

bool SpendingLimit::admits(std::string_view digits) const {
  // Canonical digit texts compare by value as (length, text).
  if (!positive_) return false;
  return digits.size() != digits_.size() ? digits.size() < digits_.size() : digits <= digits_;
}

bool SpendingLimit::admits(const AtomicInteger& amount) const {
  return amount >= 0 && admits(atomicText(amount));
}

std::vector<PaymentRequirement> PaymentPolicy::operator()(
    std::vector<PaymentRequirement> requirements) const {
  std::erase_if(requirements, [&](const PaymentRequirement& r) { return refusal(r).has_value(); });
  return requirements;
}

std::optional<std::string> PaymentPolicy::refusal(const PaymentRequirement& requirement) const {
  return check_ ? check_(requirement) : std::nullopt;
}

std::string shownTerm(std::string_view term) {
  constexpr std::size_t kMaxTermBytes = 66;
  if (term.empty()) return "\"\"";
  std::string_view kept = term;
  if (kept.size() > kMaxTermBytes) {
    std::size_t cut = kMaxTermBytes - 3;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept = kept.substr(0, cut);
  }
  std::string plain = "\"";
  for (const char c : kept) {
    if (c == '"' || c == '\\') plain += '\\';
    plain += c;
  }
  plain += '"';
  std::string quoted = quote(kept);
  std::string shown = quoted == plain ? std::string(kept) : std::move(quoted);
  if (kept.size() < term.size()) shown += "...";
  return shown;
}

namespace {

// "<term> <got> ≠ <whose> <want>".
std::string differs(std::string_view term, std::string_view got, std::string_view whose,
                    std::string_view want) {
  std::string line(term);
  line += " " + shownTerm(got) + " \u2260 ";
  if (!whose.empty()) line += std::string(whose) + " ";
  return line + shownTerm(want);
}

// The catalogue fields that a requirement must match, copied out of the product. The
// amount is compared as digits, so that a requirement of any length costs linear time.
struct CatalogueTerms {
  std::string network;
  std::string asset;
  std::string payTo;
  std::string price;
  SpendingLimit limit;

  [[nodiscard]] std::optional<std::string> refusal(const PaymentRequirement& r) const {
    const auto amount = atomicDigits(r.Amount);
    if (!amount || amount->negative || amount->digits == "0") {
      return "amount " + shownTerm(r.Amount) + " is not a positive base-10 integer";
    }
    if (!limit.admits(amount->digits)) {
      return "price " + shownTerm(r.Amount) + " > limit " + limit.digits();
    }
    if (r.Scheme != "exact") return differs("scheme", r.Scheme, "", "exact");
    if (r.Network != network) return differs("network", r.Network, "catalogue", network);
    if (!equalFold(r.Asset, asset)) return differs("asset", r.Asset, "catalogue", asset);
    if (!equalFold(r.PayTo, payTo)) return differs("payTo", r.PayTo, "catalogue", payTo);
    if (r.Amount != price) return differs("price", r.Amount, "catalogue", price);
    if (!echoesTerms(r)) return "a term is given again under a key in other letter case";
    return std::nullopt;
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
  CatalogueTerms terms{product.Network, product.TokenAddress, product.ReceiverWallet,
                       product.PriceUSDCAtomic, SpendingLimit(std::move(max))};
  return PaymentPolicy([terms = std::move(terms)](const PaymentRequirement& r) {
    return terms.refusal(r);
  });
}

std::vector<std::string> quoteChanges(const Quote& quote, const Product& product) {
  std::vector<std::string> changed;
  const auto differ = [&](std::string_view term, std::string_view now, std::string_view quoted,
                          bool same) {
    if (!same) changed.push_back(differs(term, now, "quoted", quoted));
  };
  differ("product", product.ID, quote.ProductID, product.ID == quote.ProductID);
  differ("scheme", "exact", quote.Scheme, quote.Scheme == "exact");
  differ("network", product.Network, quote.Network, product.Network == quote.Network);
  differ("asset", product.TokenAddress, quote.Asset, equalFold(product.TokenAddress, quote.Asset));
  differ("payTo", product.ReceiverWallet, quote.PayTo,
         equalFold(product.ReceiverWallet, quote.PayTo));
  differ("price", product.PriceUSDCAtomic, quote.AmountAtomic,
         product.PriceUSDCAtomic == quote.AmountAtomic);
  return changed;
}

PaymentPolicy quotedTermsPolicy(const Quote& quote) {
  return PaymentPolicy([quote](const PaymentRequirement& r) -> std::optional<std::string> {
    if (r.Scheme != quote.Scheme) return differs("scheme", r.Scheme, "quoted", quote.Scheme);
    if (r.Network != quote.Network) return differs("network", r.Network, "quoted", quote.Network);
    if (!equalFold(r.Asset, quote.Asset)) return differs("asset", r.Asset, "quoted", quote.Asset);
    if (!equalFold(r.PayTo, quote.PayTo)) return differs("payTo", r.PayTo, "quoted", quote.PayTo);
    if (r.Amount != quote.AmountAtomic) {
      return differs("price", r.Amount, "quoted", quote.AmountAtomic);
    }
    return std::nullopt;
  });
}

}  // namespace quarnel
