/*
 * Reads the settlement report from a paid answer's headers and checks it against the product.
 * settlementOf only decodes, so a report of a failed payment passes it; checkSettlement then
 * judges the content.
 */
#include "x402/x402_settlement.h"

#include "quarnel/base/base64.h"
#include "quarnel/base/text.h"

namespace quarnel {

namespace {

constexpr std::string_view kPaymentResponseHeader = "PAYMENT-RESPONSE";
constexpr std::string_view kLegacyPaymentResponseHeader = "X-PAYMENT-RESPONSE";
constexpr std::string_view kMissingReport =
    "paid response is missing a valid PAYMENT-RESPONSE header";

}  // namespace

Result<SettlementResponse> settlementOf(const HttpHeaders& headers) {
  auto header = headers.get(kPaymentResponseHeader);
  // Consulted only when the first header is absent, not when it is malformed.
  if (!header) header = headers.get(kLegacyPaymentResponseHeader);
  if (!header) return fail(std::string(kMissingReport));
  // Whatever is wrong with the report, the caller learns only that there is no valid one.
  const auto json = base64Decode(*header);
  auto settlement = json ? decodeSettlement(*json) : fail(json.error());
  if (!settlement) return fail(std::string(kMissingReport));
  return settlement;
}

Result<void> checkSettlement(const SettlementResponse& settlement, const Product& product) {
  // The success flag alone is not enough; a blank transaction also counts as unsettled.
  if (!settlement.Success || isBlank(settlement.Transaction)) {
    return fail("x402 payment was not settled");
  }
  // A report that names no network passes this check.
  if (!settlement.Network.empty() && !equalFold(settlement.Network, product.Network)) {
    return fail("settlement network does not match the service quote");
  }
  return {};
}

}  // namespace quarnel
