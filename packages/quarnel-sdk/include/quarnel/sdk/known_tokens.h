// The token contracts that the payment layer knows: one USDC deployment per known EVM
// network. A payment may name any token; these are the ones a person expects.
#pragma once

#include <string_view>

namespace quarnel {

// True when `asset` is the known USDC contract of `network` (a CAIP-2 id such as
// eip155:8453), its letters compared without regard to case. False for an unknown
// network, for another token, and for a text that is not an address.
[[nodiscard]] bool isKnownUSDC(std::string_view network, std::string_view asset);

}  // namespace quarnel
