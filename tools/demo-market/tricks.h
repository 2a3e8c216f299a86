// Misbehaviours of the demo marketplace that tests switch on with POST /_demo/tricks,
// beside the modes of market.h: a catalogue whose terms change after some reads, calls
// redirected to the marketplace's second listener (another origin), a valid paid
// attempt answered with an error, and a slow service. Each departs from the catalogue or the protocol on
// purpose, so that a buyer's refusals can be shown; none charges anything that the
// buyer did not sign for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "catalog.h"
#include "quarnel/base/error.h"

namespace quarnel::demo {

// Which attempt of a paid call is redirected.
enum class RedirectedAttempt { None, Unpaid, Paid };

struct Tricks {
  // After this many reads of /v1/products, every product is listed, challenged and
  // settled with the terms below that are set. Negative: never.
  std::int64_t driftAfterReads = -1;
  std::optional<std::string> price;    // "priceUsdcAtomic"
  std::optional<std::string> payTo;    // "receiverWallet"
  std::optional<std::string> network;  // "network", "eip155:N"
  std::optional<std::string> asset;    // "tokenAddress"

  // The chosen attempt of a call on the first listener is answered with this redirect
  // status, to the same path on the second listener (another origin).
  RedirectedAttempt redirect = RedirectedAttempt::None;
  int redirectStatus = 307;

  // A paid attempt whose payment is valid is answered with this status and body
  // (a JSON value written as it came); nothing is charged. 0: off.
  int paidErrorStatus = 0;
  std::string paidErrorBody;

  // The service takes this long before it answers: the unpaid attempt before its
  // challenge, the paid attempt (a valid payment) before it is settled. 0: at once.
  std::int64_t unpaidDelayMs = 0;
  std::int64_t paidDelayMs = 0;

  // The catalogue's terms have changed after `reads` reads.
  [[nodiscard]] bool drifted(std::int64_t reads) const {
    return driftAfterReads >= 0 && reads > driftAfterReads;
  }
};

// Reads the body of POST /_demo/tricks:
//   {"drift": {"afterReads": 1, "priceUsdcAtomic": "4000", "receiverWallet": "0x..",
//              "network": "eip155:8453", "tokenAddress": "0x.."},
//    "redirect": {"attempt": "unpaid" | "paid", "status": 307},
//    "paidError": {"status": 400, "body": <any JSON>},
//    "delay": {"unpaidMs": 0, "paidMs": 2000}}
// Every member is optional; a missing one is off.
[[nodiscard]] Result<Tricks> parseTricks(std::string_view json);

// The product with the drifted terms of `tricks` in place.
[[nodiscard]] DemoProduct driftedProduct(DemoProduct product, const Tricks& tricks);

// The catalogue document with the drifted terms of `tricks` in every product.
[[nodiscard]] std::string driftedCatalogue(const Catalog& catalog, const Tricks& tricks);

}  // namespace quarnel::demo
