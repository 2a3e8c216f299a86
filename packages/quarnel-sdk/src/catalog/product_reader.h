// A direct reader of the product list body: it parses the text once and fills each
// Product as its members go by, without building a document tree first, and hands the
// products over one at a time. A catalogue search thus holds the body and one product,
// never the whole decoded list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quarnel/base/error.h"
#include "quarnel/sdk/types.h"

namespace quarnel {

using ProductSink = std::function<void(Product&& product)>;

// A set of Product members, by their JSON names: bit i is the i-th member.
using ProductFieldSet = std::uint32_t;
inline constexpr ProductFieldSet kAllProductFields = ~ProductFieldSet{0};

// The set of the members named (JSON names, such as "slug" or "callPaths"); a name
// that no member has adds nothing.
[[nodiscard]] ProductFieldSet productFields(std::initializer_list<std::string_view> names);

// Hands the products of a body {"products": [...]} to `sink`, in document order, and
// returns true exactly when decodeProductListWhole succeeds on the body; the products
// are then those it returns. On false, some products may have been handed over.
//
// `wanted` names the members that the products carry (productFields); the others are
// read and checked as strictly, but left empty. It is looked at as each product
// begins, so the sink may narrow it once it has what it needs. "version" is always
// carried.
[[nodiscard]] bool forEachProduct(std::string_view body, const ProductSink& sink);
[[nodiscard]] bool forEachProduct(std::string_view body, const ProductSink& sink,
                                  const ProductFieldSet& wanted);

// The products of a body {"products": [...]}, as forEachProduct hands them over; none
// when forEachProduct would return false.
[[nodiscard]] std::optional<std::vector<Product>> readProductList(
    std::string_view body, const ProductFieldSet& wanted = kAllProductFields);

// Deeper documents are refused, as the whole-document decoder refuses them.
inline constexpr std::size_t kMaxProductReaderDepth = 10000;

// Told that the products handed over next belong to the list-th product list of the
// body (0 for the first). A body holds more than one only when its "products" member
// is given more than once; ProductListReader::chosenList() then names the one that
// stands.
using ProductListStart = std::function<void(std::size_t list)>;

// forEachProduct for a body that arrives in pieces (as a transfer delivers it): each
// piece is read as it is written and need not outlive the call, so the body is never
// held whole, and no piece is read twice. It settles everything that the whole-document
// decoder settles (the JSON grammar, numbers beyond the double range, nesting deeper
// than kMaxProductReaderDepth, a member given twice, of which the later value stands,
// invalid UTF-8 and lone surrogates, which read as U+FFFD, and the kind of every
// value), so finish() is true exactly when decodeProductListWhole succeeds on the
// concatenation of the pieces, however the body is split.
//
// The reader keeps its own copies of the sinks; the field set must outlive the reader.
class ProductListReader {
 public:
  ProductListReader(ProductSink sink, const ProductFieldSet& wanted,
                    ProductListStart onList = {});
  ~ProductListReader();
  ProductListReader(const ProductListReader&) = delete;
  ProductListReader& operator=(const ProductListReader&) = delete;

  // Reads the next piece of the body. Returns false once the body is known to be
  // invalid; later pieces are then ignored and finish() returns false.
  bool write(std::string_view piece);

  // Marks the end of the body. True when the body is a valid product list.
  [[nodiscard]] bool finish();

  // After finish() returned true: the list (as numbered for ProductListStart) whose
  // products the body stands for, or none for a body without products (no
  // "products" member, a null one, or a null body). Always list 0 when the sink was
  // told of one list only.
  [[nodiscard]] std::optional<std::size_t> chosenList() const;

  // Whether the body is known to be invalid.
  [[nodiscard]] bool failed() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// The general decoder of a product list body: the whole document is parsed into a
// tree and decoded by the strict record decoder. decodeProductList uses it for the
// error text of an invalid body.
[[nodiscard]] Result<std::vector<Product>> decodeProductListWhole(std::string_view body);

}  // namespace quarnel
