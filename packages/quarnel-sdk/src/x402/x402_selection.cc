// Choosing the requirement of a challenge that one paid call pays.
#include <algorithm>
#include <optional>

#include "x402/x402.h"

namespace quarnel {

// Either side may be the pattern. The colon stays in the compared prefix, so "eip155:*" matches
// "eip155:8453" but not "eip1559:1".
bool networkMatches(std::string_view registered, std::string_view network) {
  if (registered == network) return true;
  const auto prefixMatch = [](std::string_view pattern, std::string_view other) {
    return pattern.ends_with(":*") && other.starts_with(pattern.substr(0, pattern.size() - 1));
  };
  return prefixMatch(registered, network) || prefixMatch(network, registered);
}

Result<PaymentRequirement> PaymentClient::select(
    const std::vector<PaymentRequirement>& accepts) const {
  // A requirement of another scheme or network is skipped, not refused: the client
  // signs only "exact" on the product's network, and a service may offer several.
  std::vector<PaymentRequirement> payable;
  for (const PaymentRequirement& r : accepts) {
    if (r.Scheme == "exact" && networkMatches(network_, r.Network)) payable.push_back(r);
  }
  if (payable.empty()) {
    return fail(PaymentError{"unsupported_scheme", std::string(kNoSupportedSchemes), {}}.toError());
  }
  // Each policy sees only what the earlier ones left, and the loop stops once nothing remains. The
  // refusals are built from accepts, not payable, so they cover skipped entries and keep the
  // challenge's numbering.
  for (const PaymentPolicy& policy : policies_) {
    payable = policy(std::move(payable));
    if (payable.empty()) {
      return fail(PaymentError{"unsupported_scheme", std::string(kAllFilteredOut),
                               refusals(accepts)}
                      .toError());
    }
  }
  // Not empty here: the list was checked before the loop and after each policy. With no policies,
  // the first payable entry wins.
  return std::move(payable.front());
}

// Judges each requirement again on its own, with select's scheme and network tests first and then
// the policies in order, keeping the first reason found. An entry to which nothing objects singly
// reads "accepted".
std::vector<std::string> PaymentClient::refusals(
    const std::vector<PaymentRequirement>& accepts) const {
  constexpr std::size_t kMaxRefusalLines = 10;
  std::vector<std::string> lines;
  const std::string of = " of " + std::to_string(accepts.size()) + ": ";
  const std::size_t shown = std::min(accepts.size(), kMaxRefusalLines);
  for (std::size_t i = 0; i < shown; ++i) {
    const PaymentRequirement& r = accepts[i];
    std::optional<std::string> why;
    if (r.Scheme != "exact") {
      why = "scheme " + shownTerm(r.Scheme) + " \u2260 exact";
    } else if (!networkMatches(network_, r.Network)) {
      why = "network " + shownTerm(r.Network) + " \u2260 " + shownTerm(network_);
    }
    for (auto policy = policies_.begin(); !why && policy != policies_.end(); ++policy) {
      why = policy->refusal(r);
    }
    lines.push_back("requirement " + std::to_string(i + 1) + of + why.value_or("accepted"));
  }
  // With 12 requirements, ten lines are followed by "(2 more requirements not shown)".
  if (shown < accepts.size()) {
    lines.push_back("(" + std::to_string(accepts.size() - shown) + " more requirements not shown)");
  }
  return lines;
}

}  // namespace quarnel
