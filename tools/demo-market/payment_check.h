// x402 version 2, scheme "exact" on EVM networks, from the seller's side: the payment
// requirement of a product, the challenge that carries it, and the check of a payment
// (an EIP-3009 TransferWithAuthorization or a Permit2 PermitWitnessTransferFrom, each
// signed as EIP-712 typed data) against the requirement that was offered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "catalog.h"
#include "quarnel/base/error.h"

namespace quarnel::demo {

// {"scheme":"exact","network","asset","amount","payTo","maxTimeoutSeconds":300,
//  "extra":{"name":"USDC","version":"2"}} for the product's catalogue terms.
[[nodiscard]] boost::json::object exactRequirement(const DemoProduct& product);

// {"x402Version":2,["error",]"resource":{"url","description","mimeType"},"accepts":[requirement]}.
[[nodiscard]] boost::json::object paymentChallenge(const DemoProduct& product,
                                                   std::string_view resourceURL,
                                                   const boost::json::object& requirement,
                                                   std::string_view error = {});

struct VerifiedPayment {
  std::string payer;        // the authorising address, EIP-55
  std::string amount;       // the requirement's amount, atomic units
  std::string network;
  std::string replayKey;    // names the authorisation's nonce for replay protection
  std::string transaction;  // "0x" and the Keccak-256 of the payment header, in hex
};

// Checks the value of a "PAYMENT-SIGNATURE" header (standard base64 of the payment
// JSON) against the requirement that was offered, at Unix time `now`: version 2, the
// same "accepted" requirement, and an authorisation of the kind the requirement asks
// for (Permit2 when its extra says "assetTransferMethod":"permit2", else EIP-3009) that
// pays exactly the amount to payTo, is valid now and is signed by its "from". The typed
// data is built by the library's own EIP-3009 and Permit2 builders, the ones a buyer
// signs with. Whether the nonce is fresh and the payer can pay is the ledger's question.
[[nodiscard]] Result<VerifiedPayment> verifyPayment(std::string_view header,
                                                    const boost::json::object& requirement,
                                                    std::int64_t now);

// JSON equality in which numbers compare by value (300, 300.0 and 3E2 are equal).
[[nodiscard]] bool sameJSON(const boost::json::value& a, const boost::json::value& b);

}  // namespace quarnel::demo
