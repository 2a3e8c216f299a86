// EVM networks as CAIP-2 ids ("eip155:8453") and their EIP-155 chain ids.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "quarnel/base/error.h"

namespace quarnel {

// An EIP-155 chain id, of any size: EIP-712 encodes it as a uint256, so it is kept as
// canonical base-10 digits (no sign, no leading zeros).
// A plain value: copies are independent; any number of threads may read one at once.
class ChainId {
 public:
  // Reads one or more base-10 digits (no sign, no white space; leading zeros are
  // dropped, "000" is 0).
  // Error: "invalid chain id <quoted text>".
  // Thread safety: a pure function.
  [[nodiscard]] static Result<ChainId> parse(std::string_view digits);

  // The canonical digits, as EIP-712 domains and the payment write the chain id.
  [[nodiscard]] const std::string& decimal() const { return digits_; }

  // By value (the digits are canonical).
  friend bool operator==(const ChainId&, const ChainId&) = default;

 private:
  explicit ChainId(std::string digits) : digits_(std::move(digits)) {}
  std::string digits_;
};

// A CAIP-2 network id of the EVM namespace: "eip155:" and the chain id in base-10.
// It keeps its text, which the catalogue and a challenge compare byte for byte.
// A plain value: copies are independent; any number of threads may read one at once.
class Network {
 public:
  // Reads "eip155:<digits>" exactly as given (leading zeros allowed, no sign).
  // Error: "unsupported network: <text> (expected eip155:CHAIN_ID)".
  // Thread safety: a pure function.
  [[nodiscard]] static Result<Network> parse(std::string_view text);

  // The text as it was read.
  [[nodiscard]] const std::string& text() const { return text_; }
  // The chain id of the text, canonical ("eip155:08453" gives 8453).
  [[nodiscard]] const ChainId& chainId() const { return chainId_; }

  // By text: "eip155:8453" and "eip155:08453" are different networks to the policy.
  friend bool operator==(const Network& a, const Network& b) { return a.text_ == b.text_; }

 private:
  Network(std::string text, ChainId chainId) : text_(std::move(text)), chainId_(std::move(chainId)) {}
  std::string text_;
  ChainId chainId_;
};

}  // namespace quarnel
