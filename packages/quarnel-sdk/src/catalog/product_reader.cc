#include "catalog/product_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "quarnel/json/decode.h"

namespace quarnel {
namespace {

using boost::json::error_code;
using boost::json::string_view;

enum class FieldKind : std::uint8_t { Text, Texts, Integer, Record };

// A member of a record as this reader fills it, derived from the record's jsonTable.
template <class R>
struct ReaderField {
  std::string_view name;
  FieldKind kind = FieldKind::Text;
  std::string R::*text = nullptr;                               // FieldKind::Text
  std::optional<std::vector<std::string>> R::*texts = nullptr;  // FieldKind::Texts
  std::int64_t R::*integer = nullptr;                           // FieldKind::Integer
  ProductCallPaths R::*record = nullptr;                        // FieldKind::Record
};

template <class>
inline constexpr bool kUnreadable = false;

template <class R, auto Member>
constexpr ReaderField<R> readerField(const JsonMember<Member>& row) {
  using T = JsonMemberType<Member>;
  ReaderField<R> field{row.key};
  if constexpr (std::is_same_v<T, std::string>) {
    field.text = Member;
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    field.kind = FieldKind::Texts;
    field.texts = Member;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    field.kind = FieldKind::Integer;
    field.integer = Member;
  } else if constexpr (std::is_same_v<T, ProductCallPaths>) {
    field.kind = FieldKind::Record;
    field.record = Member;
  } else {
    static_assert(kUnreadable<T>, "a member kind that the product reader does not read");
  }
  return field;
}

template <class R>
constexpr auto readerFields() {
  return std::apply(
      [](const auto&... row) {
        return std::array<ReaderField<R>, sizeof...(row)>{readerField<R>(row)...};
      },
      jsonTable(std::type_identity<R>{}));
}

// The members of a Product and of its call paths, as their JSON form names them.
constexpr auto kProductFields = readerFields<Product>();
constexpr auto kCallPathFields = readerFields<ProductCallPaths>();
static_assert(kProductFields.size() <= 32, "a ProductFieldSet holds one bit per member");
static_assert(std::ranges::all_of(kCallPathFields,
                                  [](const auto& f) { return f.kind == FieldKind::Text; }),
              "call paths are read as texts only");

constexpr std::string_view kEnvelopeFields[] = {"products"};

template <class R>
std::string_view nameOf(const ReaderField<R>& f) {
  return f.name;
}
std::string_view nameOf(std::string_view name) { return name; }

// The index of the field that a key names: its exact name, searched from `hint` (keys
// usually come in table order), else its name without regard to letter case. -1 when
// the record has no such field.
template <class Field>
int fieldIndex(std::span<const Field> fields, std::string_view key, std::size_t& hint) {
  const std::size_t n = fields.size();
  for (std::size_t k = 0, i = hint; k < n; ++k, ++i) {
    if (i == n) i = 0;
    if (nameOf(fields[i]) == key) {
      hint = i + 1;
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (jsonKeyFoldMatches(nameOf(fields[i]), key)) return static_cast<int>(i);
  }
  return -1;
}

// The parse events of a product list, applied to one Product at a time. A handler
// that returns false stops the parse; the reader then gives up.
class ProductListHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  ProductListHandler(const ProductSink& sink, const ProductFieldSet& wanted)
      : sink_(sink), wanted_(wanted) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (skipping_ > 0) return ++skipping_, true;
    switch (slot()) {
      case Slot::Envelope:
        return enter(Frame::Envelope);
      case Slot::ProductElement:
        product_ = Product{};
        productHint_ = 0;
        keep_ = wanted_;
        return enter(Frame::Product);
      case Slot::ProductField:
        if (kProductFields[pending_].kind != FieldKind::Record) return refuse(ec);
        record_ = &(product_.*kProductFields[pending_].record);
        callPathHint_ = 0;
        keepCallPaths_ = kept();
        return enter(Frame::CallPaths);
      case Slot::Ignored:
        skipping_ = 1;
        return true;
      default:
        return refuse(ec);
    }
  }

  bool on_object_end(std::size_t, error_code&) {
    if (skipping_ > 0) return --skipping_, true;
    const Frame closed = levels_.back().frame;
    levels_.pop_back();
    if (closed == Frame::Product) sink_(std::move(product_));
    return true;
  }

  bool on_array_begin(error_code& ec) {
    if (skipping_ > 0) return ++skipping_, true;
    switch (slot()) {
      case Slot::ProductList:
        return enter(Frame::Products);
      case Slot::ProductField:
        if (kProductFields[pending_].kind != FieldKind::Texts) return refuse(ec);
        texts_ = &(product_.*kProductFields[pending_].texts);
        keepModes_ = kept();
        if (keepModes_) texts_->emplace();
        return enter(Frame::Modes);
      case Slot::Ignored:
        skipping_ = 1;
        return true;
      default:
        return refuse(ec);
    }
  }

  bool on_array_end(std::size_t, error_code&) {
    if (skipping_ > 0) return --skipping_, true;
    levels_.pop_back();
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (skipping_ == 0) text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (skipping_ > 0) return true;
    const std::string_view key = piece(s);
    Level& level = levels_.back();
    switch (level.frame) {
      case Frame::Envelope:
        pending_ = fieldIndex<std::string_view>(kEnvelopeFields, key, envelopeHint_);
        break;
      case Frame::Product:
        pending_ = fieldIndex<ReaderField<Product>>(kProductFields, key, productHint_);
        break;
      default:
        pending_ = fieldIndex<ReaderField<ProductCallPaths>>(kCallPathFields, key, callPathHint_);
        break;
    }
    text_.clear();
    if (pending_ < 0) return true;
    // A second value for the same member: which one stands is the general
    // decoder's to say.
    const std::uint32_t bit = 1u << pending_;
    if ((level.seen & bit) != 0) return refuse(ec);
    level.seen |= bit;
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (skipping_ == 0 && storing(slot())) text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (skipping_ > 0) return true;
    const Slot where = slot();
    if (where == Slot::Ignored) return true;
    bool stored = true;
    if (where == Slot::ProductField && kProductFields[pending_].kind == FieldKind::Text) {
      if (kept()) (product_.*kProductFields[pending_].text).assign(piece(s));
    } else if (where == Slot::CallPathField) {
      if (keepCallPaths_) ((*record_).*kCallPathFields[pending_].text).assign(piece(s));
    } else if (where == Slot::Mode) {
      if (keepModes_) (*texts_)->emplace_back(piece(s));
    } else {
      stored = false;
    }
    text_.clear();
    return stored || refuse(ec);
  }

  bool on_number_part(string_view, error_code&) { return true; }

  bool on_int64(std::int64_t i, string_view, error_code& ec) {
    if (ignoring()) return true;
    if (slot() != Slot::ProductField || kProductFields[pending_].kind != FieldKind::Integer) {
      return refuse(ec);
    }
    product_.*kProductFields[pending_].integer = i;
    return true;
  }

  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return ignoring() || refuse(ec); }

  bool on_double(double d, string_view, error_code& ec) {
    // The general decoder refuses numbers beyond the double range anywhere, and this
    // parser may round some of those down to a finite value.
    if (!std::isfinite(d) || std::fabs(d) >= 1e308) return refuse(ec);
    return ignoring() || refuse(ec);
  }

  bool on_bool(bool, error_code& ec) { return ignoring() || refuse(ec); }

  bool on_null(error_code&) {
    if (ignoring()) return true;
    switch (slot()) {
      case Slot::ProductElement:
        sink_(Product{});
        break;
      case Slot::Mode:
        if (keepModes_) (*texts_)->emplace_back();
        break;
      default:  // null leaves a field empty; a null body or list is no products
        break;
    }
    return true;
  }

  bool on_comment_part(string_view, error_code& ec) { return refuse(ec); }
  bool on_comment(string_view, error_code& ec) { return refuse(ec); }

 private:
  enum class Frame : std::uint8_t { Envelope, Products, Product, CallPaths, Modes };
  // What the next value is.
  enum class Slot : std::uint8_t {
    Envelope,        // the whole body
    ProductList,     // the value of "products"
    ProductElement,  // one element of it
    ProductField,    // the value of kProductFields[pending_]
    CallPathField,   // the value of kCallPathFields[pending_]
    Mode,            // one element of a list of texts ("supportedPaymentModes")
    Ignored,         // the value of a member that the record does not have
  };
  struct Level {
    Frame frame;
    std::uint32_t seen = 0;  // bit i: field i had a value
  };

  [[nodiscard]] Slot slot() const {
    if (levels_.empty()) return Slot::Envelope;
    switch (levels_.back().frame) {
      case Frame::Envelope:
        return pending_ == 0 ? Slot::ProductList : Slot::Ignored;
      case Frame::Products:
        return Slot::ProductElement;
      case Frame::Product:
        return pending_ >= 0 ? Slot::ProductField : Slot::Ignored;
      case Frame::CallPaths:
        return pending_ >= 0 ? Slot::CallPathField : Slot::Ignored;
      case Frame::Modes:
        return Slot::Mode;
    }
    return Slot::Ignored;
  }

  // Whether the member whose value comes next is one the product carries.
  [[nodiscard]] bool kept() const {
    return pending_ >= 0 && (keep_ & (ProductFieldSet{1} << pending_)) != 0;
  }

  // Whether a string in this slot is stored, so that its parts must be gathered.
  [[nodiscard]] bool storing(Slot where) const {
    switch (where) {
      case Slot::ProductField:
        return kept();
      case Slot::CallPathField:
        return keepCallPaths_;
      case Slot::Mode:
        return keepModes_;
      case Slot::Ignored:
        return false;
      default:
        return true;
    }
  }

  [[nodiscard]] bool ignoring() const { return skipping_ > 0 || slot() == Slot::Ignored; }

  bool enter(Frame frame) {
    levels_.push_back(Level{frame});
    pending_ = -1;
    return true;
  }

  // The whole text of a key or string that may have come in parts.
  std::string_view piece(string_view last) {
    if (text_.empty()) return {last.data(), last.size()};
    text_.append(last.data(), last.size());
    return text_;
  }

  static bool refuse(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  const ProductSink& sink_;
  const ProductFieldSet& wanted_;
  ProductFieldSet keep_ = kAllProductFields;  // wanted_ as the current product began
  bool keepCallPaths_ = true, keepModes_ = true;
  std::vector<Level> levels_;
  int pending_ = -1;          // the field whose value comes next; -1: not a field
  std::size_t skipping_ = 0;  // depth inside the value of an ignored member
  std::size_t envelopeHint_ = 0, productHint_ = 0, callPathHint_ = 0;
  Product product_;
  ProductCallPaths* record_ = nullptr;                       // the record member being read
  std::optional<std::vector<std::string>>* texts_ = nullptr;  // the list member being read
  std::string text_;  // the parts of a key or string so far
};

}  // namespace

ProductFieldSet productFields(std::initializer_list<std::string_view> names) {
  ProductFieldSet set = 0;
  for (const std::string_view name : names) {
    for (std::size_t i = 0; i < std::size(kProductFields); ++i) {
      if (kProductFields[i].name == name) set |= ProductFieldSet{1} << i;
    }
  }
  return set;
}

bool forEachProduct(std::string_view body, const ProductSink& sink) {
  static constexpr ProductFieldSet kAll = kAllProductFields;
  return forEachProduct(body, sink, kAll);
}

bool forEachProduct(std::string_view body, const ProductSink& sink,
                    const ProductFieldSet& wanted) {
  ProductListReader reader(sink, wanted);
  reader.write(body);
  return reader.finish();
}

struct ProductListReader::Parser {
  static boost::json::parse_options options() {
    boost::json::parse_options o;
    o.max_depth = kMaxProductReaderDepth;
    return o;
  }
  Parser(ProductSink sinkTaken, const ProductFieldSet& wanted)
      : sink(std::move(sinkTaken)), parser(options(), sink, wanted) {}
  ProductSink sink;  // the handler refers to it: declared, so built, first
  boost::json::basic_parser<ProductListHandler> parser;
};

ProductListReader::ProductListReader(ProductSink sink, const ProductFieldSet& wanted) {
  try {
    parser_ = std::make_unique<Parser>(std::move(sink), wanted);
  } catch (const std::exception&) {  // out of memory: the general decoder reports it
    failed_ = true;
  }
}

ProductListReader::~ProductListReader() = default;

namespace {

// JSON white space (RFC 8259): the only text allowed after the value.
bool isJsonSpace(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

bool ProductListReader::write(std::string_view piece) {
  if (failed_ || finished_ || piece.empty()) return !failed_;
  auto& parser = parser_->parser;
  if (parser.done()) {
    // The value is complete; what follows may only be white space.
    failed_ = !isJsonSpace(piece);
    return !failed_;
  }
  try {
    error_code ec;
    const std::size_t used = parser.write_some(true, piece.data(), piece.size(), ec);
    failed_ = ec.failed() ||
              (used != piece.size() && !(parser.done() && isJsonSpace(piece.substr(used))));
  } catch (const std::exception&) {  // out of memory: the general decoder reports it
    failed_ = true;
  }
  return !failed_;
}

bool ProductListReader::finish() {
  if (failed_ || finished_) return finished_ = true, !failed_;
  finished_ = true;
  auto& parser = parser_->parser;
  if (parser.done()) return true;
  try {
    error_code ec;
    parser.write_some(false, "", 0, ec);
    failed_ = ec.failed() || !parser.done();
  } catch (const std::exception&) {
    failed_ = true;
  }
  return !failed_;
}

}  // namespace quarnel
