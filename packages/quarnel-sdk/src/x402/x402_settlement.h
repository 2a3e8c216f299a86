// Reading the settlement report of a paid call's final answer.
#pragma once

#include "http/http.h"
#include "quarnel/base/error.h"
#include "quarnel/sdk/types.h"

namespace quarnel {

// The settlement report of a final answer, from its first header of either name
// ("PAYMENT-RESPONSE", else "X-PAYMENT-RESPONSE"): base64 of a JSON SettlementResponse.
// Error: "paid response is missing a valid PAYMENT-RESPONSE header".
[[nodiscard]] Result<SettlementResponse> settlementOf(const HttpHeaders& headers);

// A settled report with a transaction, on the product's network when it names one
// (letter case aside). Errors: "x402 payment was not settled", "settlement network
// does not match the service quote".
[[nodiscard]] Result<void> checkSettlement(const SettlementResponse& settlement,
                                           const Product& product);

}  // namespace quarnel
