// The demo marketplace's catalogue: the product list it serves, as the file's own
// bytes, and the facts about each product that the server acts on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/base/error.h"

namespace quarnel::demo {

// One input parameter of a product, from its "requestSchema" text.
struct DemoParameter {
  std::string name;
  std::string type;  // "file", "json", or a text type such as "string"
  bool required = false;
  std::string accept;            // file parameters: accepted content types
  std::int64_t maxBytes = 0;     // file parameters: largest decoded size; 0 = no limit
  std::int64_t maxLength = 0;    // text parameters: most code points; 0 = no limit
  std::vector<std::string> options;  // allowed values of a text parameter; empty = any
};

struct DemoProduct {
  std::string id;
  std::string slug;
  std::int64_t version = 0;
  std::string name;
  std::string description;
  std::string network;       // "eip155:" and the decimal chain id
  std::uint64_t chainId = 0;
  std::string tokenAddress;
  std::string receiverWallet;
  std::string price;         // atomic units, canonical base-10 text
  std::uint64_t priceAtomic = 0;
  std::string callPath;      // where a paid call is posted
  std::vector<DemoParameter> parameters;

  // "%s@%d" of slug and version.
  [[nodiscard]] std::string serviceRef() const;
};

struct Catalog {
  std::string raw;  // the product list exactly as read, served unchanged
  std::vector<DemoProduct> products;

  [[nodiscard]] const DemoProduct* byCallPath(std::string_view path) const;
};

// Reads a product list {"products": [...]}. Each product needs an id, a slug with a
// demo service behind it, a positive integer version, an "eip155:N" network, token and
// receiver addresses, a positive price that fits 64 bits, a unique call path and a
// readable request schema.
[[nodiscard]] Result<Catalog> parseCatalog(std::string text);
[[nodiscard]] Result<Catalog> loadCatalog(const std::string& path);

// Parses base-10 digits (no sign, no leading zeros unless the text is "0") that fit in
// 64 bits.
[[nodiscard]] Result<std::uint64_t> parseAtomic(std::string_view text);

}  // namespace quarnel::demo
