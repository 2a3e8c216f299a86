// The EVM networks that the payment layer knows, and what a requirement's network and
// asset mean on them: the chain id, and the token's EIP-712 domain.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarnel/sdk/eip3009.h"
#include "quarnel/base/error.h"
#include "x402/x402_challenge.h"

namespace quarnel {

// One EVM network that the payment layer knows, with its default token (a USDC
// deployment) and that token's EIP-712 domain.
struct KnownNetwork {
  std::string_view network;  // CAIP-2 id
  std::uint64_t chainID;
  std::string_view token;  // EIP-55 address
  std::string_view name;
  std::string_view version;
  int decimals;
};
[[nodiscard]] std::span<const KnownNetwork> knownNetworks();
[[nodiscard]] const KnownNetwork* findKnownNetwork(std::string_view network);

// The token of a requirement: an "asset" that is an address is the table's default
// token when it names the same 20 bytes, else "Unknown Token" version "1" at that
// address; an "asset" that is not an address means the network's default token (a
// service may name its token by symbol). Texts "name" and "version" of "extra" take
// precedence.
[[nodiscard]] Result<TokenDomain> resolveTokenDomain(const PaymentRequirement& requirement);

// The lower-case form of an address text, with "0x" in front.
[[nodiscard]] std::string lowerHexAddress(std::string_view text);

}  // namespace quarnel
