// EIP-3009 transferWithAuthorization: the EIP-712 typed data that a token holder signs
// to let anyone move `value` of the token to `to` once, between validAfter and
// validBefore, under a one-time 32-byte nonce. Buyer and seller build it here alike.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quarnel/eip712.h"

namespace quarnel {

inline constexpr std::string_view kTransferWithAuthorizationType = "TransferWithAuthorization";

// A token contract and its EIP-712 domain name and version.
struct TokenDomain {
  std::string address;  // "0x" and 40 hexadecimal digits, any letter case
  std::string name;
  std::string version;
};

// The typed data of one authorisation.
// Preconditions: none; values are checked only when the data is hashed.
// Result: domain {name, version, chainId, verifyingContract = token.address},
//   primary type TransferWithAuthorization(address from, address to, uint256 value,
//   uint256 validAfter, uint256 validBefore, bytes32 nonce), and `authorization` as the
//   message (texts as they travel in the payment; members that are not fields are
//   ignored by the hash). chainId is decimal text, as the network names it.
// Thread safety: a pure function.
[[nodiscard]] TypedData transferWithAuthorizationData(const TokenDomain& token,
                                                      std::string_view chainId,
                                                      boost::json::object authorization);

}  // namespace quarnel
