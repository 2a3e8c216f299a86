// Permit2 permitWitnessTransferFrom (Uniswap's Permit2 contract, EIP-712 signed): the
// typed data that lets the x402 exact-scheme proxy move one token amount to the witness
// receiver before a deadline, under a one-time nonce. Buyer and seller build it here.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

#include "quarnel/sdk/eip712.h"
#include "quarnel/sdk/network.h"

namespace quarnel {

// The canonical Permit2 contract, the verifying contract of every Permit2 signature.
inline constexpr std::string_view kPermit2Address = "0x000000000022D473030F116dDEE9F6B43aC78BA3";
// The x402 exact-scheme Permit2 proxy, the spender of a Permit2 authorisation.
inline constexpr std::string_view kPermit2ProxyAddress =
    "0x402085c248EeA27D92E8b30b2C58ed07f9E20001";

inline constexpr std::string_view kPermitWitnessTransferFromType = "PermitWitnessTransferFrom";

// The typed data of one Permit2 authorisation.
// Preconditions: none; values are checked only when the data is hashed.
// Result: domain {name "Permit2", chainId, verifyingContract kPermit2Address}, primary
//   type PermitWitnessTransferFrom(TokenPermissions permitted, address spender,
//   uint256 nonce, uint256 deadline, Witness witness) with TokenPermissions(address
//   token, uint256 amount) and Witness(address to, uint256 validAfter), and `message`
//   as the message.
// Thread safety: a pure function.
[[nodiscard]] TypedData permitWitnessTransferFromData(const ChainId& chainId,
                                                      boost::json::object message);

}  // namespace quarnel
