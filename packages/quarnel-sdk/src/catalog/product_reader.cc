#include "catalog/product_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "catalog/string_scan.h"
#include "quarnel/json/decode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarnel {
namespace {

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
constexpr bool asciiNames(const auto& fields) {
  return std::ranges::all_of(fields, [](const auto& f) {
    return std::ranges::none_of(f.name, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  });
}
static_assert(asciiNames(kProductFields) && asciiNames(kCallPathFields),
              "fieldIndex compares lengths first for ASCII keys");
static_assert(std::ranges::all_of(kCallPathFields,
                                  [](const auto& f) { return f.kind == FieldKind::Text; }),
              "call paths are read as texts only");


constexpr std::string_view kProductsKey = "products";

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether no two names of a record are the same without regard to case, so that a key
// names one field at most, exactly or folded.
constexpr bool distinctFolded(const auto& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (std::ranges::equal(fields[i].name, fields[j].name, {}, asciiLower, asciiLower)) return false;
    }
  }
  return true;
}
static_assert(distinctFolded(kProductFields) && distinctFolded(kCallPathFields),
              "fieldIndex takes the one field that a key matches");

// The fields of a record by the length of their names, one bit per field.
template <class R, std::size_t N>
constexpr std::array<std::uint32_t, 32> namesByLength(const std::array<ReaderField<R>, N>& fields) {
  std::array<std::uint32_t, 32> byLength{};
  for (std::size_t i = 0; i < N; ++i) byLength.at(fields[i].name.size()) |= std::uint32_t{1} << i;
  return byLength;
}

// The index of the field that a key names: its exact name (the field at `hint` is tried
// first, as keys usually come in table order), else its name without regard to letter
// case, which sets `folded`. -1 when the record has no such field. `byLength` is
// namesByLength(fields).
template <class R, std::size_t N>
int fieldIndex(const std::array<ReaderField<R>, N>& fields,
               const std::array<std::uint32_t, 32>& byLength, std::string_view key,
               std::size_t& hint, bool& folded) {
  if (hint < N && fields[hint].name == key) return static_cast<int>(hint++);
  const bool ascii = std::ranges::none_of(key, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (!ascii) {
    // Only folding can match: the names are ASCII.
    for (std::size_t i = 0; i < N; ++i) {
      if (jsonKeyFoldMatches(fields[i].name, key)) {
        folded = true;
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  // An ASCII key can only match a name of its own length, letter for letter without
  // regard to case (as jsonKeyFoldMatches compares two ASCII texts).
  if (key.size() >= byLength.size()) return -1;
  for (std::uint32_t candidates = byLength[key.size()]; candidates != 0; candidates &= candidates - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(candidates));
    const std::string_view name = fields[i].name;
    if (asciiLower(key[0]) != asciiLower(name[0])) continue;
    if (name == key) {
      hint = i + 1;
      return static_cast<int>(i);
    }
    if (jsonKeyFoldMatches(name, key)) {
      folded = true;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A field's name and closing quote as 32 bytes to compare a key with, and which of
// them count.
struct KeyPattern {
  std::array<char, 32> bytes{};
  std::uint32_t mask = 0;
};

template <class R, std::size_t N>
constexpr std::array<KeyPattern, N> keyPatterns(const std::array<ReaderField<R>, N>& fields) {
  std::array<KeyPattern, N> patterns{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = fields[i].name;
    if (name.size() >= 32) continue;  // compared byte by byte
    std::ranges::copy(name, patterns[i].bytes.begin());
    patterns[i].bytes[name.size()] = '"';
    patterns[i].mask = static_cast<std::uint32_t>((std::uint64_t{1} << (name.size() + 1)) - 1);
  }
  return patterns;
}

constexpr auto kProductNameLengths = namesByLength(kProductFields);
constexpr auto kCallPathNameLengths = namesByLength(kCallPathFields);
constexpr auto kProductKeys = keyPatterns(kProductFields);
constexpr auto kCallPathKeys = keyPatterns(kCallPathFields);

// The index of the field whose name, closed by a quote, starts at p (just after a key's
// opening quote), trying `hint` only: such a key is the field's name exactly, with no
// escape. -1 when the bytes there are anything else, or the piece ends first.
template <class R, std::size_t N>
int predictedField(const std::array<ReaderField<R>, N>& fields,
                   const std::array<KeyPattern, N>& patterns, std::size_t hint, const char* p,
                   const char* end) {
  if (hint >= N) return -1;
#if defined(__SSE2__)
  const KeyPattern& pattern = patterns[hint];
  if (end - p >= 32 && pattern.mask != 0) {
    const auto equal = [&](int at) {
      const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.bytes.data() + at));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(have, want)));
    };
    const std::uint32_t same = equal(0) | equal(16) << 16;
    return (same & pattern.mask) == pattern.mask ? static_cast<int>(hint) : -1;
  }
#else
  (void)patterns;
#endif
  const std::string_view name = fields[hint].name;
  if (static_cast<std::size_t>(end - p) <= name.size() || p[name.size()] != '"' ||
      std::memcmp(p, name.data(), name.size()) != 0) {
    return -1;
  }
  return static_cast<int>(hint);
}

// ---- Tokens ------------------------------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberByte(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
bool isLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the whole token is one JSON number; `integer` when it has neither fraction
// nor exponent.
bool validNumber(std::string_view t, bool& integer) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  integer = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    integer = false;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    integer = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Empties a record member as a fresh record has it, keeping the storage of texts.
template <class R, auto Member>
void emptyMember(R& record, const JsonMember<Member>& row);

template <class T>
void emptyValue(T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    value.clear();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    value = 0;
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    value.reset();
  } else {
    std::apply([&value](const auto&... row) { (emptyMember(value, row), ...); },
               jsonTable(std::type_identity<T>{}));
  }
}

template <class R, auto Member>
void emptyMember(R& record, const JsonMember<Member>&) {
  emptyValue(record.*Member);
}

// Stores the value of a string token (quotes included) in `out`.
void assignString(std::string& out, std::string_view token, const StringScan& s) {
  if (!s.escapes && !s.high) {
    out.assign(token.data() + 1, token.size() - 2);
    return;
  }
  out.clear();
  appendJsonStringValue(out, token);
}

}  // namespace

// ---- The reader ----------------------------------------------------------------------

struct ProductListReader::Parser {
  Parser(ProductSink s, const ProductFieldSet& w, ProductListStart l)
      : sink(std::move(s)), wanted(w), onList(std::move(l)) {}

  ProductSink sink;
  const ProductFieldSet& wanted;
  ProductListStart onList;

  // The grammar: what comes next, the open containers, and a token begun in an
  // earlier piece.
  enum class Expect : std::uint8_t { Value, ValueOrEnd, Key, KeyOrEnd, Colon, CommaOrEnd, Nothing };
  enum class Partial : std::uint8_t { None, String, Key, Number, Literal };
  Expect expect = Expect::Value;
  std::string brackets;  // one '{' or '[' per open container
  Partial partial = Partial::None;
  std::string carry;
  StringScan carryScan;
  std::string keyText;  // a key with escapes or bytes above 0x7F, decoded
  bool failed = false;
  bool finished = false;

  // The meaning: the records being filled.
  enum class Frame : std::uint8_t { Envelope, Products, Product, CallPaths, Modes };
  enum class Slot : std::uint8_t {
    Body,            // the whole body
    ProductList,     // the value of a "products" member
    ProductElement,  // one element of it
    ProductField,    // the value of kProductFields[pending]
    CallPathField,   // the value of kCallPathFields[pending]
    Mode,            // one element of a list of texts ("supportedPaymentModes")
    Ignored,         // the value of a member that the record does not have
  };
  std::vector<Frame> frames;
  std::size_t skipping = 0;  // depth inside a value that is only checked
  int pending = -1;          // the field that the last key names; -1 for none
  bool nullBody = false;

  // Every "products" member of the body by its exact key, in the order the keys first
  // occur, with the value that stands for it (the last one): the list it is, none for
  // null, or a value of the wrong kind.
  struct ListMember {
    std::string key;
    std::optional<std::size_t> list;
    bool bad = false;
  };
  std::vector<ListMember> members;
  std::size_t member = 0;  // the member whose value is being read
  std::size_t lists = 0;
  std::optional<std::size_t> chosen;

  // The product being read. A product whose members are unusual (a member given twice
  // or in another letter case, a value of the wrong kind) is decoded again from its
  // text by the record decoder, which settles those as for the whole document; its
  // text is therefore kept while it crosses pieces.
  Product product;
  ProductCallPaths* callPaths = nullptr;
  std::optional<std::vector<std::string>>* modes = nullptr;
  ProductFieldSet keep = 0;
  std::uint32_t productSeen = 0;
  std::uint32_t callPathSeen = 0;
  std::size_t productHint = 0;
  std::size_t callPathHint = 0;
  bool keepCallPaths = false;
  bool keepModes = false;
  bool unusual = false;
  bool inProduct = false;
  const char* pieceBegin = nullptr;
  const char* productBegin = nullptr;  // in the current piece; null when in productText
  std::string productText;

  // ---- meaning ----

  [[nodiscard]] Slot slot() const {
    if (frames.empty()) return Slot::Body;
    switch (frames.back()) {
      case Frame::Envelope:
        return pending >= 0 ? Slot::ProductList : Slot::Ignored;
      case Frame::Products:
        return Slot::ProductElement;
      case Frame::Product:
        return pending >= 0 ? Slot::ProductField : Slot::Ignored;
      case Frame::CallPaths:
        return pending >= 0 ? Slot::CallPathField : Slot::Ignored;
      case Frame::Modes:
        return Slot::Mode;
    }
    return Slot::Ignored;
  }

  [[nodiscard]] bool kept() const {
    return pending >= 0 && (keep & (ProductFieldSet{1} << pending)) != 0;
  }

  void fail() { failed = true; }
  void listIsBad() { members[member].bad = true; }
  [[nodiscard]] FieldKind fieldKind() const { return kProductFields[pending].kind; }

  // A value of the wrong kind where the caller reads it; containers are only checked.
  void wrongKind(Slot where, bool container) {
    if (container) skipping = 1;
    switch (where) {
      case Slot::Body:
        fail();
        break;
      case Slot::ProductList:
      case Slot::ProductElement:
        listIsBad();
        break;
      default:
        unusual = true;
    }
  }

  void beginContainer(bool object, const char* at) {
    if (skipping > 0) {
      ++skipping;
      return;
    }
    const Slot where = slot();
    switch (where) {
      case Slot::Body:
        if (!object) return fail();
        frames.push_back(Frame::Envelope);
        return;
      case Slot::ProductList:
        if (object) return wrongKind(where, true);
        members[member].list = lists;
        if (onList) onList(lists);
        ++lists;
        frames.push_back(Frame::Products);
        return;
      case Slot::ProductElement:
        if (!object) return wrongKind(where, true);
        beginProduct(at);
        return;
      case Slot::ProductField:
        if (object && fieldKind() == FieldKind::Record) {
          callPaths = &(product.*kProductFields[pending].record);
          keepCallPaths = kept();
          callPathSeen = 0;
          callPathHint = 0;
          frames.push_back(Frame::CallPaths);
        } else if (!object && fieldKind() == FieldKind::Texts) {
          modes = &(product.*kProductFields[pending].texts);
          keepModes = kept();
          if (keepModes) modes->emplace();
          frames.push_back(Frame::Modes);
        } else {
          wrongKind(where, true);
        }
        return;
      case Slot::Ignored:
        skipping = 1;
        return;
      default:
        return wrongKind(where, true);
    }
  }

  void endContainer(const char* at) {
    if (skipping > 0) {
      --skipping;
      return;
    }
    const Frame closed = frames.back();
    frames.pop_back();
    pending = -1;
    if (closed == Frame::Product) endProduct(at);
  }

  void beginProduct(const char* at) {
    emptyValue(product);
    keep = wanted;
    productSeen = 0;
    productHint = 0;
    unusual = false;
    inProduct = true;
    productBegin = at;
    productText.clear();
    frames.push_back(Frame::Product);
  }

  void endProduct(const char* at) {
    inProduct = false;
    if (unusual) {
      std::string_view text;
      if (productBegin != nullptr) {
        text = std::string_view(productBegin, static_cast<std::size_t>(at + 1 - productBegin));
      } else {
        productText.append(pieceBegin, at + 1);
        text = productText;
      }
      auto decoded = decodeJsonText<Product>(text);
      productText.clear();
      if (!decoded) return listIsBad();
      product = std::move(*decoded);
      narrow(product);
    }
    productText.clear();
    sink(std::move(product));
  }

  // Leaves empty, as Product{} has them, the members that the product does not carry;
  // the integer ("version") is always carried.
  void narrow(Product& p) const {
    for (std::size_t i = 0; i < kProductFields.size(); ++i) {
      if ((keep & (ProductFieldSet{1} << i)) != 0) continue;
      const auto& f = kProductFields[i];
      switch (f.kind) {
        case FieldKind::Text:
          (p.*f.text).clear();
          break;
        case FieldKind::Texts:
          (p.*f.texts).reset();
          break;
        case FieldKind::Record:
          p.*f.record = {};
          break;
        case FieldKind::Integer:
          break;
      }
    }
  }

  void onKey(std::string_view key) {
    if (skipping > 0) return;
    bool folded = false;
    switch (frames.back()) {
      case Frame::Envelope:
        pending = -1;
        if (key == kProductsKey || jsonKeyFoldMatches(kProductsKey, key)) {
          pending = 0;
          auto same = std::ranges::find(members, key, &ListMember::key);
          if (same == members.end()) {
            same = members.insert(members.end(), ListMember{std::string(key), std::nullopt, false});
          }
          same->list.reset();  // a later value replaces the earlier one
          same->bad = false;
          member = static_cast<std::size_t>(same - members.begin());
        }
        return;
      case Frame::Product:
        pending = fieldIndex(kProductFields, kProductNameLengths, key, productHint, folded);
        noteMember(productSeen, folded);
        return;
      default:
        pending = fieldIndex(kCallPathFields, kCallPathNameLengths, key, callPathHint, folded);
        noteMember(callPathSeen, folded);
        return;
    }
  }

  // A member given twice, or under another letter case, is left to the record decoder.
  void noteMember(std::uint32_t& seen, bool folded) {
    if (pending < 0) return;
    const std::uint32_t bit = 1u << pending;
    if (folded || (seen & bit) != 0) unusual = true;
    seen |= bit;
  }

  void onString(std::string_view token, const StringScan& s) {
    if (skipping > 0) return;
    const Slot where = slot();
    switch (where) {
      case Slot::ProductField:
        return onProductString(token, s);
      case Slot::CallPathField:
        if (keepCallPaths) assignString((*callPaths).*kCallPathFields[pending].text, token, s);
        return;
      case Slot::Mode:
        if (keepModes) assignString((*modes)->emplace_back(), token, s);
        return;
      case Slot::Ignored:
        return;
      default:
        return wrongKind(where, false);
    }
  }

  // A string as the value of kProductFields[pending].
  void onProductString(std::string_view token, const StringScan& s) {
    const auto& field = kProductFields[pending];
    if (field.kind != FieldKind::Text) return wrongKind(Slot::ProductField, false);
    if (kept()) assignString(product.*field.text, token, s);
  }

  void onInteger(std::int64_t value) {
    if (skipping > 0) return;
    const Slot where = slot();
    if (where == Slot::Ignored) return;
    if (where != Slot::ProductField || fieldKind() != FieldKind::Integer) return wrongKind(where, false);
    product.*kProductFields[pending].integer = value;
  }

  // true, false, or a number that is not an int64.
  void onOther() {
    if (skipping > 0) return;
    const Slot where = slot();
    if (where != Slot::Ignored) wrongKind(where, false);
  }

  void onNull() {
    if (skipping > 0) return;
    switch (slot()) {
      case Slot::Body:
        nullBody = true;
        return;
      case Slot::ProductList:
        return;  // no list: members[member] was reset by its key
      case Slot::ProductElement:
        sink(Product{});
        return;
      case Slot::Mode:
        if (keepModes) (*modes)->emplace_back();
        return;
      default:
        return;  // null leaves a field as it is
    }
  }

  // ---- grammar ----

  void afterValue() { expect = brackets.empty() ? Expect::Nothing : Expect::CommaOrEnd; }

  void string(std::string_view token, const StringScan& s, bool key) {
    if (s.special && !validJsonEscapes(token.substr(1, token.size() - 2))) return fail();
    if (!key) {
      onString(token, s);
      return afterValue();
    }
    expect = Expect::Colon;
    if (!s.escapes && !s.high) return onKey(token.substr(1, token.size() - 2));
    keyText.clear();
    appendJsonStringValue(keyText, token);
    onKey(keyText);
  }

  void number(std::string_view token) {
    bool integer = false;
    if (!validNumber(token, integer)) return fail();
    afterValue();
    if (integer && token.size() <= 18) {
      std::int64_t value = 0;
      const bool negative = token.front() == '-';
      for (const char c : token.substr(negative ? 1 : 0)) value = value * 10 + (c - '0');
      return onInteger(negative ? -value : value);
    }
    // Without an exponent, fewer than 300 digits stay within the double range.
    if (!integer && token.size() < 300 && token.find_first_of("eE") == std::string_view::npos) {
      return onOther();
    }
    std::int64_t value = 0;
    switch (classifyJsonNumber(token, integer, value)) {
      case JsonNumberKind::Int64:
        return onInteger(value);
      case JsonNumberKind::OutOfRange:
        return fail();
      default:
        return onOther();
    }
  }

  void literal(std::string_view token) {
    afterValue();
    if (token == "null") return onNull();
    if (token == "true" || token == "false") return onOther();
    fail();
  }

  void open(bool object, const char* at) {
    if (brackets.size() >= kMaxProductReaderDepth) return fail();
    brackets.push_back(object ? '{' : '[');
    expect = object ? Expect::KeyOrEnd : Expect::ValueOrEnd;
    beginContainer(object, at);
  }

  void close(const char* at) {
    brackets.pop_back();
    afterValue();
    endContainer(at);
  }

  // A string or key from its opening quote at p.
  const char* stringAt(const char* p, const char* end, bool key) {
    StringScan s;
    const char* q = shortJsonStringEnd(p + 1, end, s);
    if (q == nullptr) q = scanJsonString(p + 1, end, s);
    if (q == end) {
      carry.assign(p, end);
      carryScan = s;
      partial = key ? Partial::Key : Partial::String;
      return end;
    }
    string(std::string_view(p, static_cast<std::size_t>(q + 1 - p)), s, key);
    return q + 1;
  }

  template <class Part>
  const char* runAt(const char* p, const char* end, Part part, Partial kind) {
    const char* q = p;
    while (q < end && part(*q)) ++q;
    if (q == end) {
      carry.assign(p, end);
      partial = kind;
      return end;
    }
    const std::string_view token(p, static_cast<std::size_t>(q - p));
    if (kind == Partial::Number) {
      number(token);
    } else {
      literal(token);
    }
    return q;
  }

  // The members of a product in their usual shape, "name":"text" or "name":number, with
  // the name that the table order makes likely, are read here without going through the
  // general loop: from the opening quote of a key of the product being read (expect is
  // Key or KeyOrEnd), up to where anything else comes, which run() then reads with
  // `expect` set as it would have set it. The grammar and the meaning are those of the
  // general loop, which the bytes left over (a key of another name, whitespace, a
  // container or literal value, the end of the piece) go back to.
  const char* productMembers(const char* p, const char* end) {
    while (p != end && *p == '"') {
      if (!predictedKey(kProductFields, kProductKeys, productHint, productSeen, p, end)) return p;
      if (*p == '"') {
        StringScan s;
        const char* q = quickString(p, end, s);
        if (q == end && (partial != Partial::None || failed)) return end;
        onProductString(std::string_view(p, static_cast<std::size_t>(q - p)), s);
        expect = Expect::CommaOrEnd;
        p = q;
      } else if (isDigit(*p) || *p == '-') {
        p = runAt(p, end, isNumberByte, Partial::Number);
        if (failed || partial != Partial::None) return p;
      } else {
        return p;
      }
      if (p == end || *p != ',') return p;
      ++p;
      expect = Expect::Key;
    }
    return p;
  }

  // The key that the table order makes likely, and its colon, from the key's opening
  // quote at p: true with p after the colon, `pending` naming the field and a value's
  // first byte at p; false when the bytes there are anything else or the piece ends,
  // with p where the general loop goes on and `expect` as it would have set it.
  template <class R, std::size_t N>
  bool predictedKey(const std::array<ReaderField<R>, N>& fields, const std::array<KeyPattern, N>& keys,
                    std::size_t& hint, std::uint32_t& seen, const char*& p, const char* end) {
    const int field = predictedField(fields, keys, hint, p + 1, end);
    if (field < 0) return false;
    pending = field;
    hint = static_cast<std::size_t>(field) + 1;
    noteMember(seen, false);
    p += fields[static_cast<std::size_t>(field)].name.size() + 2;
    expect = Expect::Colon;
    if (p == end || *p != ':') return false;
    ++p;
    expect = Expect::Value;
    return p != end;
  }

  // The string value of a member whose key and colon the quick paths read, from its
  // opening quote at p: the position after it, or end when the piece ends inside it
  // (carried as the general loop carries it) or the string is invalid.
  [[gnu::always_inline]] const char* quickString(const char* p, const char* end, StringScan& s) {
    const char* q = shortJsonStringEnd(p + 1, end, s);
    if (q == nullptr) q = scanJsonString(p + 1, end, s);
    if (q == end) {
      carry.assign(p, end);
      carryScan = s;
      partial = Partial::String;
      return end;
    }
    if (s.special && !validJsonEscapes(std::string_view(p + 1, static_cast<std::size_t>(q - p - 1)))) {
      fail();
      return end;
    }
    return q + 1;
  }

  // productMembers for the members of call paths, "name":"text".
  const char* callPathMembers(const char* p, const char* end) {
    while (p != end && *p == '"') {
      if (!predictedKey(kCallPathFields, kCallPathKeys, callPathHint, callPathSeen, p, end)) return p;
      if (*p != '"') return p;
      StringScan s;
      const char* q = quickString(p, end, s);
      if (q == end && (partial != Partial::None || failed)) return end;
      if (keepCallPaths) {
        assignString((*callPaths).*kCallPathFields[static_cast<std::size_t>(pending)].text,
                     std::string_view(p, static_cast<std::size_t>(q - p)), s);
      }
      expect = Expect::CommaOrEnd;
      p = q;
      if (p == end || *p != ',') return p;
      ++p;
      expect = Expect::Key;
    }
    return p;
  }

  // Goes on with the token begun in an earlier piece: the position after it, or end.
  const char* resume(const char* p, const char* end) {
    const char* q = p;
    if (partial == Partial::String || partial == Partial::Key) {
      q = scanJsonString(p, end, carryScan);
      carry.append(p, q == end ? end : q + 1);
      if (q == end) return end;
      ++q;
    } else {
      while (q < end && (partial == Partial::Number ? isNumberByte(*q) : isLetter(*q))) ++q;
      carry.append(p, q);
      if (q == end) return end;
    }
    endPartial();
    return q;
  }

  // Reads the carried token, which is complete.
  void endPartial() {
    const Partial kind = std::exchange(partial, Partial::None);
    switch (kind) {
      case Partial::String:
      case Partial::Key:
        string(carry, carryScan, kind == Partial::Key);
        break;
      case Partial::Number:
        number(carry);
        break;
      case Partial::Literal:
        literal(carry);
        break;
      case Partial::None:
        break;
    }
    carry.clear();
  }

  void run(const char* p, const char* end) {
    while (!failed) {
      while (p < end && isSpace(*p)) ++p;
      if (p == end) return;
      const char c = *p;
      switch (expect) {
        case Expect::Nothing:
          return fail();
        case Expect::Colon:
          if (c != ':') return fail();
          ++p;
          expect = Expect::Value;
          continue;
        case Expect::CommaOrEnd: {
          const bool inObject = brackets.back() == '{';
          if (c == ',') {
            ++p;
            expect = inObject ? Expect::Key : Expect::Value;
          } else if (c == (inObject ? '}' : ']')) {
            close(p++);
          } else {
            return fail();
          }
          continue;
        }
        case Expect::KeyOrEnd:
          if (c == '}') {
            close(p++);
            continue;
          }
          [[fallthrough]];
        case Expect::Key:
          if (c != '"') return fail();
          if (skipping == 0 && frames.back() == Frame::Product) {
            const char* q = productMembers(p, end);
            if (q != p) {
              p = q;
              continue;
            }
          } else if (skipping == 0 && frames.back() == Frame::CallPaths) {
            const char* q = callPathMembers(p, end);
            if (q != p) {
              p = q;
              continue;
            }
          }
          p = stringAt(p, end, true);
          continue;
        case Expect::ValueOrEnd:
          if (c == ']') {
            close(p++);
            continue;
          }
          [[fallthrough]];
        case Expect::Value:
          break;
      }
      switch (c) {
        case '{':
        case '[':
          open(c == '{', p++);
          break;
        case '"':
          p = stringAt(p, end, false);
          break;
        case 't':
        case 'f':
        case 'n':
          p = runAt(p, end, isLetter, Partial::Literal);
          break;
        default:
          if (c != '-' && !isDigit(c)) return fail();
          p = runAt(p, end, isNumberByte, Partial::Number);
      }
    }
  }

  void write(std::string_view piece) {
    const char* p = piece.data();
    const char* end = p + piece.size();
    pieceBegin = p;
    if (partial != Partial::None) p = resume(p, end);
    run(p, end);
    if (inProduct && !failed) {
      productText.append(productBegin != nullptr ? productBegin : pieceBegin, end);
      productBegin = nullptr;
    }
  }

  void finish() {
    if (partial == Partial::String || partial == Partial::Key) return fail();
    endPartial();
    if (failed) return;
    if (expect != Expect::Nothing) return fail();
    for (const ListMember& m : members) {
      if (m.bad) return fail();
      if (m.list) chosen = m.list;
    }
  }
};

ProductListReader::ProductListReader(ProductSink sink, const ProductFieldSet& wanted,
                                     ProductListStart onList)
    : parser_(std::make_unique<Parser>(std::move(sink), wanted, std::move(onList))) {}

ProductListReader::~ProductListReader() = default;

bool ProductListReader::write(std::string_view piece) {
  Parser& p = *parser_;
  if (p.failed || p.finished || piece.empty()) return !p.failed;
  try {
    p.write(piece);
  } catch (const std::exception&) {  // out of memory
    p.failed = true;
  }
  return !p.failed;
}

bool ProductListReader::finish() {
  Parser& p = *parser_;
  if (p.finished) return !p.failed;
  p.finished = true;
  if (p.failed) return false;
  try {
    p.finish();
  } catch (const std::exception&) {
    p.failed = true;
  }
  return !p.failed;
}

std::optional<std::size_t> ProductListReader::chosenList() const { return parser_->chosen; }

bool ProductListReader::failed() const { return parser_->failed; }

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
  return forEachProduct(body, sink, kAllProductFields);
}

bool forEachProduct(std::string_view body, const ProductSink& sink, const ProductFieldSet& wanted) {
  auto list = readProductList(body, wanted);
  if (!list) return false;
  for (Product& p : *list) sink(std::move(p));
  return true;
}

std::optional<std::vector<Product>> readProductList(std::string_view body,
                                                    const ProductFieldSet& wanted) {
  // Each list's products are gathered until the body says which one stands.
  std::vector<std::vector<Product>> lists;
  ProductListReader reader([&lists](Product&& p) { lists.back().push_back(std::move(p)); },
                           wanted, [&lists](std::size_t) { lists.emplace_back(); });
  reader.write(body);
  if (!reader.finish()) return std::nullopt;
  const auto chosen = reader.chosenList();
  return chosen ? std::move(lists[*chosen]) : std::vector<Product>{};
}

}  // namespace quarnel
