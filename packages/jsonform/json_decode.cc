/*
 * Turns JSON text into boost::json values, and those values into C++ fields. A scanner yields one
 * token at a time; buildValue pushes them onto a value_stack, where a container is assembled from
 * the children pushed before it. The two parse functions wrap that loop and turn exceptions into
 * errors. isValidJson runs the same scanner without building anything. The decodeJsonValue
 * overloads copy a parsed value into a field and report a wrong kind through a JsonDecodeFailure,
 * which puts the path to it into the message.
 */
#include "quarnel/json/decode.h"

#include <charconv>
#include <exception>
#include <limits>

#include <boost/json/value_stack.hpp>

#include "json_scan.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

// The power of ten of the first significant digit of a JSON number token (2 for
// 123.4, -3 for 0.00123, -3 for 1e-3); a zero has none and yields 0.
long long leadingPowerOfTen(std::string_view number) {
  // The token must be non-empty and already follow the JSON grammar: front() and the digit
  // arithmetic below check nothing.
  std::size_t i = number.front() == '-' ? 1 : 0;
  long long integerDigits = 0;
  long long firstSignificant = -1;  // index among all mantissa digits
  long long index = 0;
  bool fraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) ++integerDigits;
    if (firstSignificant < 0 && number[i] != '0') firstSignificant = index;
    ++index;
  }
  // With no digit other than zero the exponent does not matter, so 0e999 yields 0 here.
  if (firstSignificant < 0) return 0;
  long long exponent = 0;
  if (i < number.size()) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    // Stopping once the exponent reaches 10^9 keeps a very long digit string from overflowing; the
    // result stays below 10^10, and its sign still tells huge from tiny.
    for (; i < number.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  // For 0.00123 there is one integer digit and the first nonzero digit has index 3, so 1 - 1 - 3 =
  // -3. For 123.4e2 it is 3 - 1 - 0 + 2 = 4.
  return integerDigits - 1 - firstSignificant + exponent;
}

// Pushes a Number token: int64, else uint64 for a larger integer, else the nearest
// double. Beyond the double range is an error, or with `hugeAsText` a string of the
// token's exact text; below it the value is a signed zero.
Result<void> pushNumber(boost::json::value_stack& stack, std::string_view number, bool integer,
                        bool hugeAsText) {
  std::int64_t i = 0;
  switch (classifyJsonNumber(number, integer, i)) {
    case JsonNumberKind::Int64:
      stack.push_int64(i);
      return {};
    case JsonNumberKind::Uint64: {
      std::uint64_t u = 0;
      // The classifier hands back only an int64, so the token is read again; it has just been read
      // as a uint64 there, so this cannot fail.
      std::from_chars(number.data(), number.data() + number.size(), u);
      stack.push_uint64(u);
      return {};
    }
    case JsonNumberKind::OutOfRange:
      if (hugeAsText) {
        stack.push_string(number);
        return {};
      }
      return fail("JSON number " + std::string(number) + " is out of range");
    case JsonNumberKind::Double:
      break;
  }
  double d = 0;
  const char* last = number.data() + number.size();
  const auto result = std::from_chars(number.data(), last, d);
  // from_chars uses one code for too large and too small and leaves d unchanged. Too large has
  // left through OutOfRange, so this is a token like -1e-400, whose sign must come from its text.
  if (result.ec == std::errc::result_out_of_range) {
    d = number.front() == '-' ? -0.0 : 0.0;  // below the range: classified as Double
  } else if (result.ec != std::errc{} || result.ptr != last) {
    return fail("JSON number " + std::string(number) + " cannot be read");
  }
  stack.push_double(d);
  return {};
}

Result<boost::json::value> buildValue(std::string_view text, boost::json::storage_ptr storage,
                                      bool hugeAsText) {
  JsonScanner scanner(text);
  boost::json::value_stack stack;
  // The stack must be reset before the first push; the finished value then lives in this storage.
  stack.reset(std::move(storage));
  std::vector<std::size_t> sizes;  // members or elements of each open container
  std::string buffer;
  // The view points into the input or into `buffer`, which the next escaped string overwrites, so
  // it has to be consumed by the push it is passed to.
  const auto decoded = [&]() -> std::string_view {
    if (scanner.plainString()) return scanner.token().substr(1, scanner.token().size() - 2);
    buffer.clear();
    appendJsonString(buffer, scanner.token());
    return buffer;
  };
  for (;;) {
    QUARNEL_TRY(const JsonToken token, scanner.next());
    switch (token) {
      case JsonToken::BeginObject:
      case JsonToken::BeginArray:
        sizes.push_back(0);
        continue;  // counted when it closes
      case JsonToken::EndObject:
        stack.push_object(sizes.back());
        sizes.pop_back();
        break;
      case JsonToken::EndArray:
        stack.push_array(sizes.back());
        sizes.pop_back();
        break;
      case JsonToken::Key:
        stack.push_key(decoded());
        continue;  // the member is counted with its value
      case JsonToken::String:
        stack.push_string(decoded());
        break;
      case JsonToken::Number:
        QUARNEL_TRY(pushNumber(stack, scanner.token(), scanner.integerNumber(), hugeAsText));
        break;
      case JsonToken::True:
        stack.push_bool(true);
        break;
      case JsonToken::False:
        stack.push_bool(false);
        break;
      case JsonToken::Null:
        stack.push_null();
        break;
      case JsonToken::End:
        return stack.release();
    }
    // Reached after each complete value, including a container that has just been popped, so it
    // counts for its parent. For [1,{"a":2}] the counts go [0], [1], [1,0], [1,1]; closing the
    // object pops to [1], which becomes [2] for push_array.
    if (!sizes.empty()) ++sizes.back();
  }
}

}  // namespace

// `value` is set only for Int64. Integers fall through in order: 18446744073709551615 is Uint64,
// one more is Double, and a negative one below the int64 range goes straight to Double.
JsonNumberKind classifyJsonNumber(std::string_view number, bool integer, std::int64_t& value) {
  const char* first = number.data();
  const char* last = first + number.size();
  if (integer) {
    if (std::from_chars(first, last, value).ec == std::errc{}) return JsonNumberKind::Int64;
    std::uint64_t u = 0;
    if (number.front() != '-' && std::from_chars(first, last, u).ec == std::errc{}) {
      return JsonNumberKind::Uint64;
    }
  }
  double d = 0;
  // The error code alone does not give the direction, so the leading power of ten does: 400 for
  // 1e400 means too large, -400 for 1e-400 means too small, which stays a Double.
  if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range &&
      leadingPowerOfTen(number) >= 0) {
    return JsonNumberKind::OutOfRange;
  }
  return JsonNumberKind::Double;
}

void appendJsonStringValue(std::string& out, std::string_view token) { appendJsonString(out, token); }

// Syntax and range errors arrive as a failed Result; the catch is for what Boost.JSON and the
// standard containers throw, such as a failed allocation.
Result<boost::json::value> parseJson(std::string_view text, boost::json::storage_ptr storage) {
  try {
    return buildValue(text, std::move(storage), false);
  } catch (const std::exception& e) {
    return fail(std::string("JSON input cannot be held in memory: ") + e.what());
  }
}

Result<boost::json::value> parseJsonKeepingHugeNumbers(std::string_view text) {
  try {
    return buildValue(text, {}, true);
  } catch (const std::exception& e) {
    return fail(std::string("JSON input cannot be held in memory: ") + e.what());
  }
}

// Seeing one complete value is not enough: `{} x` fails only at the token after the object, so the
// loop must go on to End.
bool isValidJson(std::string_view text) {
  JsonScanner scanner(text);
  for (;;) {
    auto token = scanner.next();
    if (!token) return false;
    if (*token == JsonToken::End) return true;
  }
}

Error JsonDecodeFailure::error() const {
  std::string where;
  // The innermost step is stored first, hence the reverse walk. Steps Size, next, [1], nodes give
  // nodes[1].next.Size: an index gets no dot before it.
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (!where.empty() && it->front() != '[') where += '.';
    where += *it;
  }
  std::string text = "JSON value";
  if (!where.empty()) text += " at " + where;
  return Error(text + " is not " + std::string(expected_));
}

// A null succeeds and leaves `out` as it was, without clearing it, as in the overloads for
// integers, booleans and objects.
bool decodeJsonValue(const boost::json::value& value, std::string& out, JsonDecodeFailure& failure) {
  if (value.is_null()) return true;
  const boost::json::string* s = value.if_string();
  if (s == nullptr) return failure.expected("a string");
  out.assign(s->data(), s->size());
  return true;
}

bool decodeJsonValue(const boost::json::value& value, std::int64_t& out, JsonDecodeFailure& failure) {
  if (value.is_null()) return true;
  // Nothing is converted: 3.0 is held as a double and 9223372036854775808 as a uint64, so both are
  // refused.
  const std::int64_t* i = value.if_int64();
  if (i == nullptr) return failure.expected("an integer in the 64-bit range");
  out = *i;
  return true;
}

bool decodeJsonValue(const boost::json::value& value, bool& out, JsonDecodeFailure& failure) {
  if (value.is_null()) return true;
  const bool* b = value.if_bool();
  if (b == nullptr) return failure.expected("a boolean");
  out = *b;
  return true;
}

bool decodeJsonValue(const boost::json::value& value, boost::json::object& out,
                     JsonDecodeFailure& failure) {
  if (value.is_null()) return true;
  const boost::json::object* o = value.if_object();
  if (o == nullptr) return failure.expected("an object");
  out = *o;
  return true;
}

// Unlike the overloads above, this one stores a null instead of skipping it, and it cannot report
// a wrong kind.
bool decodeJsonValue(const boost::json::value& value, boost::json::value& out, JsonDecodeFailure&) {
  out = value;
  return true;
}

bool jsonKeyFoldMatches(std::string_view fieldName, std::string_view key) {
  const auto ascii = [](std::string_view s) {
    for (const char c : s) {
      // Where char is signed, a byte above 0x7F is negative, so without the cast the test would
      // miss it.
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  // This must come before the size check, because names that match under Unicode folding can
  // differ in bytes: U+017F takes two and folds to the one-byte s.
  if (!ascii(key) || !ascii(fieldName)) return equalFold(fieldName, key);
  if (fieldName.size() != key.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (lower(fieldName[i]) != lower(key[i])) return false;
  }
  return true;
}

}  // namespace quarnel
