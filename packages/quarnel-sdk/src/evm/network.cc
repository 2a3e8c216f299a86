#include "quarnel/sdk/network.h"

#include <algorithm>

#include "quarnel/base/text.h"

namespace quarnel {

namespace {

constexpr std::string_view kEIP155Prefix = "eip155:";

bool allDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<ChainId> ChainId::parse(std::string_view digits) {
  if (!allDigits(digits)) return fail("invalid chain id " + quote(digits));
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  return ChainId(std::string(digits));
}

Result<Network> Network::parse(std::string_view text) {
  if (text.starts_with(kEIP155Prefix)) {
    if (auto chainId = ChainId::parse(text.substr(kEIP155Prefix.size()))) {
      return Network(std::string(text), std::move(*chainId));
    }
  }
  return fail("unsupported network: " + std::string(text) + " (expected eip155:CHAIN_ID)");
}

}  // namespace quarnel
