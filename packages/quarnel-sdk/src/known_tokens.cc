/*
 * Matches an asset, ignoring letter case, against its network's known token; unknown networks give
 * false.
 */
#include "quarnel/known_tokens.h"

#include "quarnel/text.h"
#include "x402.h"

namespace quarnel {

bool isKnownUSDC(std::string_view network, std::string_view asset) {
  const KnownNetwork* known = findKnownNetwork(network);
  return known != nullptr && equalFold(asset, known->token);
}

}  // namespace quarnel
