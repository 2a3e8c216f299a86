/*
 * Computes the EIP-712 digest of typed data, the value that gets signed. typedDataDigest hashes
 * the domain and the message as structs and joins the two hashes under a fixed prefix. A struct
 * hash covers the hash of its type text followed by one 32-byte word for each field. The Encoder
 * builds these words by recursion through nested structs and arrays, and the helpers before it
 * turn JSON integers and hexadecimal texts into bytes. Errors gain the name of a field or the
 * index of an element at each level on the way out.
 */
#include "quarnel/sdk/eip712.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <set>
#include <string_view>

#include <boost/json/value.hpp>

#include "quarnel/sdk/evm.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

namespace json = boost::json;

constexpr std::string_view kDomainType = "EIP712Domain";

// "T[]" or "T[k]" → "T"; any other type is returned unchanged.
std::string_view elementType(std::string_view type) {
  if (!type.ends_with(']')) return type;
  const auto open = type.rfind('[');
  return open == std::string_view::npos ? type : type.substr(0, open);
}

// Strips one pair of brackets at a time from the right: "T[2][]" gives "T[2]", then "T". A text
// that ends in "]" but has no "[" comes back unchanged, which also ends the loop.
std::string_view innermostType(std::string_view type) {
  while (elementType(type) != type) type = elementType(type);
  return type;
}

// Reads the size N of "bytesN", "uintN" or "intN": decimal, without a leading zero,
// a multiple of `step` from `step` to `max`.
bool typeSize(std::string_view digits, unsigned step, unsigned max, unsigned& n) {
  // Refusing a leading zero rules out "08" as well as a size of 0, which would pass the
  // multiple-of-step test below.
  if (digits.empty() || digits.starts_with('0')) return false;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses trailing characters, as in "8x". n is looked at only after the
  // conversion is known to have succeeded.
  return ec == std::errc() && end == digits.data() + digits.size() && n % step == 0 && n <= max;
}

// Counts the bits up to the highest one set, 0 for a zero word. For 256 the first non-zero byte is
// word[30] = 1: 8 * 2 minus 7 leading zeros gives 9.
unsigned bitLength(const Hash32& word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != 0) return static_cast<unsigned>(8 * (32 - i) - std::countl_zero(word[i]));
  }
  return 0;
}

// Parses decimal (or, after "0x", hexadecimal) digits into a 256-bit big-endian word;
// false on an empty text, a non-digit or a value of 2^256 or more.
bool parseMagnitude(std::string_view text, Hash32& word) {
  word = Hash32{};
  unsigned base = 10;
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    unsigned carry = digit;  // word = word * base + digit
    // Goes from the last byte to the first, as the carry moves upward. Reading the 6 of "256", the
    // last byte holds 25: 25 * 10 + 6 = 256 leaves 0 there and carries 1 into the byte before it.
    for (std::size_t i = word.size(); i-- > 0;) {
      const unsigned v = word[i] * base + carry;
      word[i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
    // A carry out of the first byte means 2^256 or more. It must be tested after each digit, since
    // the next round would lose it.
    if (carry != 0) return false;
  }
  return true;
}

// A number that the JSON parser stored as a double, such as 1.5 or 1e30, is refused, because a
// double may not hold the exact integer. Large values can be passed as texts instead.
Result<std::string> integerText(const json::value& value) {
  if (value.is_int64()) return std::to_string(value.get_int64());
  if (value.is_uint64()) return std::to_string(value.get_uint64());
  if (value.is_string()) return std::string(value.get_string());
  return fail("expected an integer or an integer text");
}

// uintN and intN, the latter in 256-bit two's complement.
Result<Hash32> encodeInteger(bool isSigned, unsigned bits, const json::value& value) {
  QUARNEL_TRY(const std::string& text, integerText(value));
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  // The sign comes off before the "0x" test, so "-0x10" reads as -16. parseMagnitude knows no
  // signs, so "+5" and "--5" fail there.
  if (negative) digits.remove_prefix(1);
  Hash32 word;
  if (!parseMagnitude(digits, word)) return fail("invalid integer " + quote(text));
  const unsigned length = bitLength(word);
  bool fits;
  if (!isSigned) {
    fits = !negative && length <= bits;
  } else if (!negative) {
    // One bit is kept for the sign: for int8, 127 has 7 bits and fits, while 128 has 8 and does
    // not.
    fits = length <= bits - 1;
  } else {  // -2^(bits-1) is the smallest value: a magnitude of one bit followed by zeros
    Hash32 limit{};
    // Sets bit number bits - 1 of the big-endian word. For int8 that is 0x80 in byte 31, for int16
    // 0x80 in byte 30.
    limit[31 - (bits - 1) / 8] = static_cast<std::uint8_t>(1u << ((bits - 1) % 8));
    // A magnitude with fewer than bits bits is below the limit, and the limit itself is allowed
    // too: -128 fits int8, -129 does not.
    fits = length < bits || word == limit;
  }
  if (!fits) {
    return fail("integer " + quote(text) + " is out of range for " + (isSigned ? "int" : "uint") +
                std::to_string(bits));
  }
  // Negates by inverting the bits and adding one, from the last byte up: 1 becomes ff...fe, then
  // ff...ff. The cast is needed because ~ works on an int and would set higher bits. For "-0" the
  // carry runs off the first byte and the word stays zero.
  if (negative) {
    unsigned carry = 1;
    for (std::size_t i = word.size(); i-- > 0;) {
      const unsigned v = static_cast<std::uint8_t>(~word[i]) + carry;
      word[i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
  }
  return word;
}

Result<std::vector<std::uint8_t>> hexBytes(const json::value& value) {
  const auto* text = value.if_string();
  if (text == nullptr || !text->subview().starts_with("0x")) {
    return fail("expected a hexadecimal text beginning with \"0x\"");
  }
  const auto digits = text->subview().substr(2);
  std::vector<std::uint8_t> bytes(digits.size() / 2);
  // "0x" alone gives an empty vector. An odd number of digits is refused, since the last one would
  // be half a byte.
  if (digits.size() % 2 != 0 || !decodeHex(digits, bytes)) {
    return fail("invalid hexadecimal text " + quote(*text));
  }
  return bytes;
}

// Walks a value along its type: hashStruct, encodeValue and encodeArray call one another as the
// nesting demands. It holds data by reference, so the TypedData must outlive it.
class Encoder {
 public:
  explicit Encoder(const TypedData& data) : data_(data) {}

  Result<std::string> encodeType(const std::string& type) const {
    const auto primary = data_.types.find(type);
    if (primary == data_.types.end()) return fail("unknown struct type " + quote(type));
    // The views point at the keys of data_.types, which outlive this call. The set gives the name
    // order that the standard requires for referenced structs.
    std::set<std::string_view> referenced;
    collect(primary->first, referenced);
    // The primary type is written first, so it must not be repeated even when its fields lead back
    // to it.
    referenced.erase(primary->first);
    std::string out = describe(primary->first, primary->second);
    for (const auto name : referenced) out += describe(name, data_.types.at(std::string(name)));
    return out;
  }

  Result<Hash32> hashStruct(const std::string& type, const json::object& value) const {
    QUARNEL_TRY(const std::string typeText, encodeType(type));
    std::vector<std::uint8_t> encoded;
    const Hash32 typeHash = keccak256(typeText);
    encoded.insert(encoded.end(), typeHash.begin(), typeHash.end());
    // The declared order of the fields decides the encoding, not the order of the JSON members,
    // and members the type does not name are not read. at cannot fail here, because encodeType has
    // already found the type.
    for (const auto& field : data_.types.at(type)) {
      const auto* member = value.if_contains(field.name);
      Result<Hash32> word = member ? encodeValue(field.type, *member) : fail("missing value");
      if (!word) return fail(Error::wrap(type + "." + field.name + ": ", word.error()));
      encoded.insert(encoded.end(), word->begin(), word->end());
    }
    return keccak256(encoded);
  }

 private:
  // Every struct type reachable from `type`, itself included.
  void collect(std::string_view type, std::set<std::string_view>& found) const {
    const auto it = data_.types.find(std::string(innermostType(type)));
    // Built-in types are not in the map and end the walk. So does a type found earlier, without
    // which a struct that refers to itself would recurse forever.
    if (it == data_.types.end() || !found.insert(it->first).second) return;
    for (const auto& field : it->second) collect(field.type, found);
  }

  static std::string describe(std::string_view name, const std::vector<TypedField>& fields) {
    std::string out(name);
    out += '(';
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ',';
      out += fields[i].type + ' ' + fields[i].name;
    }
    return out + ')';
  }

  // The 32-byte word that stands for one value in encodeData.
  Result<Hash32> encodeValue(std::string_view type, const json::value& value) const {
    // The last brackets are the outermost dimension, so they come off first: "T[2][]" is a list of
    // "T[2]".
    if (type.ends_with(']')) return encodeArray(type, value);
    if (data_.types.contains(std::string(type))) {
      const auto* object = value.if_object();
      if (object == nullptr) return fail("expected an object");
      return hashStruct(std::string(type), *object);
    }
    Hash32 word{};
    if (type == "string") {
      const auto* text = value.if_string();
      if (text == nullptr) return fail("expected a text");
      return keccak256(text->subview());
    }
    if (type == "bytes") {
      QUARNEL_TRY(const auto bytes, hexBytes(value));
      return keccak256(bytes);
    }
    if (type == "bool") {
      if (!value.is_bool()) return fail("expected a boolean");
      word[31] = value.get_bool() ? 1 : 0;
      return word;
    }
    if (type == "address") {
      const auto* text = value.if_string();
      if (text == nullptr) return fail("expected an address text");
      QUARNEL_TRY(const Address address, Address::parse(*text));
      // Addresses sit at the right end of the word, after 12 zero bytes, as numbers do.
      std::copy(address.bytes().begin(), address.bytes().end(), word.begin() + 12);
      return word;
    }
    unsigned size = 0;
    // Plain "bytes" was handled above. A size that typeSize refuses, as in "bytes33", falls
    // through to the unknown type error.
    if (type.starts_with("bytes") && typeSize(type.substr(5), 1, 32, size)) {
      return encodeFixedBytes(size, value);
    }
    if (type.starts_with("uint") && typeSize(type.substr(4), 8, 256, size)) {
      return encodeInteger(false, size, value);
    }
    if (type.starts_with("int") && typeSize(type.substr(3), 8, 256, size)) {
      return encodeInteger(true, size, value);
    }
    return fail("unknown type " + quote(type));
  }

  static Result<Hash32> encodeFixedBytes(unsigned size, const json::value& value) {
    QUARNEL_TRY(const auto bytes, hexBytes(value));
    if (bytes.size() != size) {
      return fail("expected " + std::to_string(size) + " bytes, got " +
                  std::to_string(bytes.size()));
    }
    // Fixed bytes sit at the left with zeros after them, unlike numbers: 0x01020304 as bytes4 is
    // followed by 28 zero bytes.
    Hash32 word{};
    std::copy(bytes.begin(), bytes.end(), word.begin());
    return word;
  }

  // keccak256 of the concatenated words of the elements.
  Result<Hash32> encodeArray(std::string_view type, const json::value& value) const {
    const auto element = elementType(type);
    const auto* array = value.if_array();
    if (element == type || array == nullptr) return fail("expected an array");
    // Takes the text between the brackets: for "uint8[2]" the element has 5 characters, so 8 - 5 -
    // 2 = 1 character from position 6, "2". It is empty for "uint8[]", which accepts an array of
    // whatever length.
    const auto size = type.substr(element.size() + 1, type.size() - element.size() - 2);
    if (!size.empty() && std::to_string(array->size()) != size) {
      return fail("expected " + std::string(size) + " elements, got " +
                  std::to_string(array->size()));
    }
    std::vector<std::uint8_t> encoded;
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto word = encodeValue(element, (*array)[i]);
      if (!word) return fail(Error::wrap("[" + std::to_string(i) + "]: ", word.error()));
      encoded.insert(encoded.end(), word->begin(), word->end());
    }
    return keccak256(encoded);
  }

  const TypedData& data_;
};

}  // namespace

Result<std::string> encodeType(const TypedData& data, const std::string& type) {
  return Encoder(data).encodeType(type);
}

Result<Hash32> hashStruct(const TypedData& data, const std::string& type,
                           const json::object& value) {
  return Encoder(data).hashStruct(type, value);
}

// The domain is an ordinary struct here, so data.types must define "EIP712Domain"; otherwise this
// fails as an unknown struct type.
Result<Hash32> domainSeparator(const TypedData& data) {
  return hashStruct(data, std::string(kDomainType), data.domain);
}

Result<Hash32> typedDataDigest(const TypedData& data) {
  QUARNEL_TRY(const Hash32 domain, domainSeparator(data));
  QUARNEL_TRY(const Hash32 message, hashStruct(data, data.primaryType, data.message));
  // The layout is 2 prefix bytes, then the domain hash at 2 and the message hash at 34: 2 + 32 +
  // 32 = 66.
  std::array<std::uint8_t, 66> preimage{0x19, 0x01};
  std::copy(domain.begin(), domain.end(), preimage.begin() + 2);
  std::copy(message.begin(), message.end(), preimage.begin() + 34);
  return keccak256(preimage);
}

}  // namespace quarnel
