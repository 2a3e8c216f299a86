// Catalogue logic behind the Client's catalogue operations: the search over a product
// list, the summary row of a product, the grammar of service references, the lookup
// of the one product that a reference names, and the path of an exact-payment call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/product_reader.h"
#include "client/client_state.h"
#include "quarnel/sdk/client.h"
#include "quarnel/sdk/types.h"

namespace quarnel {

// The product list of the marketplace API.
inline constexpr std::string_view kProductsPath = "/v1/products";

// Search limits: a limit of zero or less means kDefaultSearchLimit, one above
// kMaxSearchLimit means kMaxSearchLimit.
inline constexpr std::int64_t kDefaultSearchLimit = 20;
inline constexpr std::int64_t kMaxSearchLimit = 100;

// A service reference taken apart: "key" alone, or "key@version".
struct ParsedServiceRef {
  std::string key;           // matched against a product's ID or Slug, byte for byte
  std::int64_t version = 0;  // 0 when the reference names no version
  bool hasVersion = false;

  bool operator==(const ParsedServiceRef&) const = default;
};

// Parses a service reference. The text is trimmed (Unicode White_Space); without an
// "@" the whole of it is the key. Otherwise it is split at the last "@": the trimmed
// part before is the key and must not be empty, the trimmed part after is an optional
// sign and decimal digits whose value fits int64 and is above 0 ("+3" and "03" are 3).
// Errors: "serviceRef is required", "serviceRef must use slug@positiveVersion".
[[nodiscard]] Result<ParsedServiceRef> parseServiceRef(std::string_view reference);

// The summary row of a product. A product without payment modes gets none (written
// as null), never an empty list.
[[nodiscard]] ServiceSummary summaryFromProduct(const Product& product);

// The search itself: the trimmed, lower-cased query is looked for as a contiguous
// substring of the lower-cased slug "\n" name "\n" description of each product, in
// list order; an empty query matches every product. At most the normalised limit of
// summaries are returned. The result is never absent.
[[nodiscard]] std::vector<ServiceSummary> searchProducts(std::span<const Product> products,
                                                         std::string_view query,
                                                         std::int64_t limit);

// The search as a product list is read: it takes the products one at a time and keeps
// the summaries of those searchProducts would return.
class ProductSearch {
 public:
  ProductSearch(std::string_view query, std::int64_t limit);

  // What the search and its summaries read ("version" comes always); nothing more
  // once the limit is reached.
  [[nodiscard]] const ProductFieldSet& wanted() const { return wanted_; }

  // Looks at the next product, which carries at least wanted().
  void take(const Product& p);

  [[nodiscard]] std::vector<ServiceSummary> found() && { return std::move(found_); }

 private:
  static inline const ProductFieldSet kSummaryFields =
      productFields({"id", "slug", "name", "description", "productType", "requestEncoding",
                     "supportedPaymentModes", "network", "tokenAddress", "priceUsdcAtomic"});

  std::string needle_;
  std::size_t max_;
  ProductFieldSet wanted_ = kSummaryFields;
  std::string text_;
  std::vector<ServiceSummary> found_;
};

// The product that a reference names: the first in list order whose ID or Slug equals
// the key. With requireVersion, a reference without a version fails before anything
// is fetched. Errors, after parseServiceRef's and ListProducts's: "a versioned
// serviceRef such as slug@3 is required"; APIError 404 "published service not found";
// "service version changed: requested <reference as passed>, current <slug@version>".
// The match carries the members in `fields` (see forEachProduct), "id" and "slug",
// and may leave the others empty.
[[nodiscard]] Result<Product> product(const ClientState& client, const Context& ctx,
                                      std::string_view reference, bool requireVersion,
                                      ProductFieldSet fields = kAllProductFields);

// The Client's catalogue operations, documented on Client: ListProducts,
// SearchServices, DescribeService and QuoteService.
[[nodiscard]] Result<std::vector<Product>> listProducts(const ClientState& client,
                                                        const Context& ctx);
[[nodiscard]] Result<std::vector<ServiceSummary>> searchServices(const ClientState& client,
                                                                 const Context& ctx,
                                                                 std::string_view query,
                                                                 std::int64_t limit);
[[nodiscard]] Result<ServiceDescriptor> describeService(const ClientState& client,
                                                        const Context& ctx,
                                                        std::string_view serviceRef);
[[nodiscard]] Result<Quote> quoteService(const ClientState& client, const Context& ctx,
                                         std::string_view serviceRef);

// Where a product is called with exact payment: CallPaths.Exact, else CallPath (the
// first that is not blank, untrimmed), else "/v1/products/" + ID + "/call".
[[nodiscard]] std::string exactCallPath(const Product& product);

}  // namespace quarnel
