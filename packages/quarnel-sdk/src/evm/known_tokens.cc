#include "quarnel/sdk/known_tokens.h"

#include <algorithm>

#include "evm/known_networks.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/base/text.h"

namespace quarnel {

namespace json = boost::json;

namespace {

// Circle's USDC deployments. Testnets whose token domain could not be confirmed are
// left out: a missing row gives a clear error, a wrong one an unusable signature.
constexpr KnownNetwork kKnownNetworks[] = {
    {"eip155:1", 1, "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48", "USD Coin", "2", 6},
    {"eip155:10", 10, "0x0b2C639c533813f4Aa9D7837CAf62653d097Ff85", "USD Coin", "2", 6},
    {"eip155:137", 137, "0x3c499c542cEF5E3811e1192ce70d8cC03d5c3359", "USD Coin", "2", 6},
    {"eip155:8453", 8453, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "USD Coin", "2", 6},
    {"eip155:42161", 42161, "0xaf88d065e77c8cC2239327C5EDb3A432268e5831", "USD Coin", "2", 6},
    {"eip155:43114", 43114, "0xB97EF9Ef8734C71904D8002F8b6Bc66Dd9c48a6E", "USD Coin", "2", 6},
    {"eip155:84532", 84532, "0x036CbD53842c5426634e7929541eC2318f3dCF7e", "USDC", "2", 6},
    {"eip155:11155111", 11155111, "0x1c7D4B196Cb0C7B01d743Fbc6116a902379C7238", "USDC", "2", 6},
};

const json::string* extraText(const PaymentRequirement& requirement, std::string_view key) {
  const auto it = requirement.Extra.find(key);
  return it == requirement.Extra.end() ? nullptr : it->value().if_string();
}

// The table's tokens are well-formed EIP-55 texts.
Address tokenOf(const KnownNetwork& known) { return Address::parse(known.token).value(); }

TokenDomain domainOf(const KnownNetwork& known) {
  return {tokenOf(known), std::string(known.name), std::string(known.version)};
}

}  // namespace

bool isKnownUSDC(std::string_view network, std::string_view asset) {
  const KnownNetwork* known = findKnownNetwork(network);
  return known != nullptr && equalFold(asset, known->token);
}

std::string lowerHexAddress(std::string_view text) {
  std::string lower = toLower(text);
  return lower.starts_with("0x") ? lower : "0x" + lower;
}

std::span<const KnownNetwork> knownNetworks() { return kKnownNetworks; }

const KnownNetwork* findKnownNetwork(std::string_view network) {
  const auto it = std::ranges::find(kKnownNetworks, network, &KnownNetwork::network);
  return it == std::end(kKnownNetworks) ? nullptr : &*it;
}

// The asset is read once into its 20 bytes; the table's token is compared by those
// bytes, so "0x833589fc..." and "833589FC..." both name Base's USDC.
Result<TokenDomain> resolveTokenDomain(const PaymentRequirement& requirement) {
  const KnownNetwork* known = findKnownNetwork(requirement.Network);
  TokenDomain domain;
  if (const auto asset = Address::parse(requirement.Asset)) {
    if (known != nullptr && tokenOf(*known) == *asset) {
      domain = domainOf(*known);
    } else {
      domain = {*asset, "Unknown Token", "1"};
    }
  } else if (known != nullptr) {
    domain = domainOf(*known);
  } else {
    return fail("no default asset configured for network " + requirement.Network +
                "; specify an explicit asset address or register a money parser");
  }
  if (const json::string* name = extraText(requirement, "name")) domain.name = *name;
  if (const json::string* version = extraText(requirement, "version")) domain.version = *version;
  return domain;
}

}  // namespace quarnel
