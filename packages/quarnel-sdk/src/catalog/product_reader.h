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

// Hands every product of a body {"products": [...]} to `sink`, in document order, and
// returns true; the products are those that decodeProductList returns for the body.
// Returns false, possibly after some products were handed over, when it cannot vouch
// for that: the text is not strict JSON of valid UTF-8 (or holds an escaped lone
// surrogate), a value has the wrong kind, a number lies beyond the double range,
// values nest deeper than kMaxProductReaderDepth levels, or a member of one record is
// given twice (also when spelled in another letter case). The caller then decodes the
// body with decodeProductList, which settles every such case.
//
// `wanted` names the members that the products carry (productFields); the others are
// read and checked as strictly, but left empty. It is looked at as each product
// begins, so the sink may narrow it once it has what it needs. "version" is always
// carried.
[[nodiscard]] bool forEachProduct(std::string_view body, const ProductSink& sink);
[[nodiscard]] bool forEachProduct(std::string_view body, const ProductSink& sink,
                                  const ProductFieldSet& wanted);

inline constexpr std::size_t kMaxProductReaderDepth = 64;

// forEachProduct for a body that arrives in pieces (as a transfer delivers it): each
// piece is read as it is written and need not outlive the call, so the body is never
// held whole. The products, and the verdict of finish(), are exactly those of
// forEachProduct on the concatenation of the pieces, however the body is split.
//
// The reader keeps its own copy of the sink; the field set must outlive the reader.
class ProductListReader {
 public:
  ProductListReader(ProductSink sink, const ProductFieldSet& wanted);
  ~ProductListReader();
  ProductListReader(const ProductListReader&) = delete;
  ProductListReader& operator=(const ProductListReader&) = delete;

  // Reads the next piece of the body. Returns false once the reader has given up (the
  // body is one it cannot vouch for, see forEachProduct); later pieces are then
  // ignored and finish() returns false.
  bool write(std::string_view piece);

  // Marks the end of the body. True when every product of the whole body was handed
  // to the sink, as forEachProduct returns true; false otherwise, possibly after some
  // products were handed over.
  [[nodiscard]] bool finish();

  // Whether the reader has given up.
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  bool failed_ = false;
  bool finished_ = false;
};

// The general decoder of a product list body: the whole document is parsed into a
// tree and decoded by the strict record decoder. decodeProductList falls back to it.
[[nodiscard]] Result<std::vector<Product>> decodeProductListWhole(std::string_view body);

}  // namespace quarnel
