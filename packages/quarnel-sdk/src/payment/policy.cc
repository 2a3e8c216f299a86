/*
 * Decides which payment requirements may be paid and words the reason for each one dropped. A
 * policy wraps a check that returns nothing to accept or one line to refuse, and filtering erases
 * the entries that get a line. strictPaymentPolicy checks against a product and a limit,
 * quotedTermsPolicy against a quote; both capture copies, so they may outlive their arguments.
 * quoteChanges compares quote and product directly and gathers every difference instead of
 * stopping at the first.
 */
#include "payment/policy.h"

#include <algorithm>
#include <utility>

#include "quarnel/base/text.h"

namespace quarnel {

Result<AtomicAmount> positiveAtomic(std::string_view amount, std::string_view field) {
  // Trimming happens here but not in the strict policy's check, so padded text that passes here
  // can still be refused there.
  auto value = AtomicAmount::parse(trimSpace(amount));
  if (!value || value->isZero()) {
    return fail(std::string(field) + " must be a positive base-10 integer");
  }
  return value;
}

std::vector<PaymentRequirement> PaymentPolicy::operator()(
    std::vector<PaymentRequirement> requirements) const {
  // The vector came by value, so erasing leaves the caller's own intact, and std::erase_if keeps
  // the survivors in order.
  std::erase_if(requirements, [&](const PaymentRequirement& r) { return refusal(r).has_value(); });
  return requirements;
}

std::optional<std::string> PaymentPolicy::refusal(const PaymentRequirement& requirement) const {
  // A default-made policy has an empty check_, and calling an empty std::function throws, so that
  // case is answered without a call.
  return check_ ? check_(requirement) : std::nullopt;
}

std::string shownTerm(std::string_view term) {
  constexpr std::size_t kMaxTermBytes = 66;
  if (term.empty()) return "\"\"";
  std::string_view kept = term;
  if (kept.size() > kMaxTermBytes) {
    // Leaves room for the dots: 66 - 3 = 63. If byte 63 continues a UTF-8 character, the loop
    // steps back to its lead byte; a three-byte character at bytes 62 to 64 gives cut 62 and is
    // dropped whole.
    std::size_t cut = kMaxTermBytes - 3;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept = kept.substr(0, cut);
  }
  std::string shown = printableOrQuoted(kept);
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
// price stays the catalogue's text: the requirement's amount must be that very text.
struct CatalogueTerms {
  std::string network;
  std::string asset;
  std::string payTo;
  std::string price;
  SpendingLimit limit;

  [[nodiscard]] std::optional<std::string> refusal(const PaymentRequirement& r) const {
    const auto amount = AtomicAmount::parse(r.Amount);
    if (!amount || amount->isZero()) {
      return "amount " + shownTerm(r.Amount) + " is not a positive base-10 integer";
    }
    // The limit is tested before the catalogue terms, so 5000 under a limit of 3000 is reported as
    // over the limit even when the price differs too.
    if (!limit.admits(*amount)) {
      return "price " + shownTerm(r.Amount) + " > limit " + std::string(limit.digits());
    }
    if (r.Scheme != "exact") return differs("scheme", r.Scheme, "", "exact");
    if (r.Network != network) return differs("network", r.Network, "catalogue", network);
    if (!equalFold(r.Asset, asset)) return differs("asset", r.Asset, "catalogue", asset);
    if (!equalFold(r.PayTo, payTo)) return differs("payTo", r.PayTo, "catalogue", payTo);
    // Equal value is not enough: "02500" passes the limit as 2500 but is refused here against a
    // price of "2500".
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
      // An absent key contradicts nothing, so an entry with an empty Raw passes.
      if (echoed == nullptr) continue;
      const boost::json::string* text = echoed->if_string();
      // text is null for a JSON number, so an unquoted 2500 is refused even when the decoded
      // amount is "2500".
      if (text == nullptr || std::string_view(*text) != *decoded) return false;
    }
    return true;
  }
};

}  // namespace

PaymentPolicy strictPaymentPolicy(const Product& product, AtomicAmount max) {
  // Filled by position: the first four members are all strings, so swapping two would still
  // compile and compare the wrong terms.
  CatalogueTerms terms{product.Network, product.TokenAddress, product.ReceiverWallet,
                       product.PriceUSDCAtomic, SpendingLimit(std::move(max))};
  return PaymentPolicy([terms = std::move(terms)](const PaymentRequirement& r) {
    return terms.refusal(r);
  });
}

std::vector<std::string> quoteChanges(const Quote& quote, const Product& product) {
  std::vector<std::string> changed;
  // The caller works out same, because asset and payTo ignore letter case while the other terms
  // compare by bytes.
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
    // The spending limit and Raw play no part in this check; strictPaymentPolicy tests those.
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
