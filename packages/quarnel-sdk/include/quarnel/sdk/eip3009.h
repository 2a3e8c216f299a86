// EIP-3009 transferWithAuthorization: the EIP-712 typed data that a token holder signs
// to let anyone move `value` of the token to `to` once, between validAfter and
// validBefore, under a one-time 32-byte nonce. Buyer and seller build it here alike.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quarnel/sdk/address.h"
#include "quarnel/sdk/eip712.h"
#include "quarnel/sdk/network.h"

namespace quarnel {

inline constexpr std::string_view kTransferWithAuthorizationType = "TransferWithAuthorization";

// A token contract and its EIP-712 domain name and version.
struct TokenDomain {
  Address address;
  std::string name;
  std::string version;
};

// The typed data of one authorisation.
// Preconditions: none; values are checked only when the data is hashed.
// Result: domain {name, version, chainId, verifyingContract = token.address},
//   primary type TransferWithAuthorization(address from, address to, uint256 value,
//   uint256 validAfter, uint256 validBefore, bytes32 nonce), and `authorization` as the
//   message (texts as they travel in the payment; members that are not fields are
//   ignored by the hash). Addresses go into the domain in lower case; the hash reads
//   only their bytes.
// Thread safety: a pure function.
[[nodiscard]] TypedData transferWithAuthorizationData(const TokenDomain& token,
                                                      const ChainId& chainId,
                                                      boost::json::object authorization);

}  // namespace quarnel
