// Reading JSON: the validity test, parsing into generic values, and a strict,
// table-driven decoder of records.
//
// Strict decoding walks an object's members in document order and matches each key
// to a field by its exact name, else without regard to letter case; unknown keys are
// ignored and a null leaves its field untouched. A value of the wrong kind anywhere
// (a string or a fraction for an integer, a number for a text, an object where a
// list is wanted, ...) fails the whole document.
//
// A record type R takes part by a jsonTable (json_record.h), or by declaring, in its
// own namespace,
//   std::span<const JsonField<R>> jsonFields(std::type_identity<R>);
// built from jsonField<&R::Member>("key") entries.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "quarnel/base/error.h"

namespace quarnel {

// Parses exactly one JSON value (RFC 8259), with white space around it allowed.
// Integers without fraction or exponent become int64 (or uint64 above its range);
// every other number becomes the nearest double, and one beyond the double range is
// an error. Of two members with the same key the later one stays. An escaped lone
// surrogate and each byte of invalid UTF-8 in a string become U+FFFD. Documents
// nested deeper than 10,000 levels are refused. The value's memory comes from
// `storage` (the default heap when none is given).
[[nodiscard]] Result<boost::json::value> parseJson(std::string_view text,
                                                   boost::json::storage_ptr storage = {});

// parseJson for a document that must not be lost, such as a service's paid answer:
// a number beyond the double range (1e400, -1e400, an integer of 400 digits) becomes
// a string holding the number's exact text instead of an error. Every other number
// is read as parseJson reads it.
[[nodiscard]] Result<boost::json::value> parseJsonKeepingHugeNumbers(std::string_view text);

// What parseJson makes of a number token (one that the JSON grammar accepts; `integer`
// when it has neither fraction nor exponent): an int64 (stored in `value`), a uint64
// above the int64 range, a double, or an error for a number beyond the double range.
enum class JsonNumberKind : std::uint8_t { Int64, Uint64, Double, OutOfRange };
[[nodiscard]] JsonNumberKind classifyJsonNumber(std::string_view token, bool integer,
                                                std::int64_t& value);

// Appends the text of a string token (quotes included, its grammar already checked)
// as parseJson decodes it: escapes decoded, an escaped lone surrogate and each byte of
// invalid UTF-8 replaced by U+FFFD.
void appendJsonStringValue(std::string& out, std::string_view token);

// Whether the text is one JSON value by the grammar that parseJson reads.
[[nodiscard]] bool isValidJson(std::string_view text);

// Where a strict decoding failed; filled while the failure unwinds.
class JsonDecodeFailure {
 public:
  // Records what the offending value should have been; always returns false.
  bool expected(std::string_view what) {
    expected_ = what;
    return false;
  }
  bool inMember(std::string_view key) {
    path_.emplace_back(key);
    return false;
  }
  bool inElement(std::size_t index) {
    path_.push_back("[" + std::to_string(index) + "]");
    return false;
  }
  // "JSON value at products[2].version is not an integer".
  [[nodiscard]] Error error() const;

 private:
  std::string_view expected_;
  std::vector<std::string> path_;  // innermost first
};

template <class R>
struct JsonField {
  std::string_view name;
  bool (*decode)(const boost::json::value& value, R& record, JsonDecodeFailure& failure);
};

// A record described by a jsonTable (json_record.h); its fields come from the table.
template <class R>
concept JsonTableRecord = requires { jsonTable(std::type_identity<R>{}); };
template <JsonTableRecord R>
std::span<const JsonField<R>> jsonFields(std::type_identity<R>);

template <class R>
concept JsonRecord = requires {
  { jsonFields(std::type_identity<R>{}) } -> std::convertible_to<std::span<const JsonField<R>>>;
};

// Each overload stores `value` in `out`, or returns false after noting the failure.
bool decodeJsonValue(const boost::json::value& value, std::string& out, JsonDecodeFailure& failure);
bool decodeJsonValue(const boost::json::value& value, std::int64_t& out, JsonDecodeFailure& failure);
bool decodeJsonValue(const boost::json::value& value, bool& out, JsonDecodeFailure& failure);
bool decodeJsonValue(const boost::json::value& value, boost::json::object& out,
                     JsonDecodeFailure& failure);
bool decodeJsonValue(const boost::json::value& value, boost::json::value& out,
                     JsonDecodeFailure& failure);
template <class T>
bool decodeJsonValue(const boost::json::value& value, std::vector<T>& out,
                     JsonDecodeFailure& failure);
template <class T>
bool decodeJsonValue(const boost::json::value& value, std::optional<T>& out,
                     JsonDecodeFailure& failure);
template <class T>
bool decodeJsonValue(const boost::json::value& value, std::shared_ptr<const T>& out,
                     JsonDecodeFailure& failure);
template <JsonRecord R>
bool decodeJsonValue(const boost::json::value& value, R& out, JsonDecodeFailure& failure);

// Whether a key names a field when letter case is ignored.
[[nodiscard]] bool jsonKeyFoldMatches(std::string_view fieldName, std::string_view key);

// The field entry for the member `Member` (a pointer to data member) under `name`.
template <auto Member>
constexpr auto jsonField(std::string_view name) {
  return []<class R, class F>(F R::*, std::string_view key) {
    return JsonField<R>{key, [](const boost::json::value& v, R& r, JsonDecodeFailure& f) {
                          return decodeJsonValue(v, r.*Member, f);
                        }};
  }(Member, name);
}

// The field for a key: exact name first, searched from `hint` (fields usually come
// in table order), then without regard to letter case.
template <class R>
const JsonField<R>* findJsonField(std::span<const JsonField<R>> fields, std::string_view key,
                                  std::size_t& hint) {
  const std::size_t n = fields.size();
  for (std::size_t k = 0, i = hint; k < n; ++k, ++i) {
    if (i == n) i = 0;
    if (fields[i].name == key) {
      hint = i + 1;
      return &fields[i];
    }
  }
  for (const JsonField<R>& field : fields) {
    if (jsonKeyFoldMatches(field.name, key)) return &field;
  }
  return nullptr;
}

template <class R>
bool decodeJsonRecord(const boost::json::value& value, R& out,
                      std::span<const JsonField<R>> fields, JsonDecodeFailure& failure) {
  if (value.is_null()) return true;
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return failure.expected("an object");
  std::size_t hint = 0;
  for (const auto& member : *object) {
    const JsonField<R>* field = findJsonField(fields, member.key(), hint);
    if (field != nullptr && !field->decode(member.value(), out, failure)) {
      return failure.inMember(member.key());
    }
  }
  return true;
}

template <JsonRecord R>
bool decodeJsonValue(const boost::json::value& value, R& out, JsonDecodeFailure& failure) {
  return decodeJsonRecord(value, out, std::span<const JsonField<R>>(jsonFields(std::type_identity<R>{})),
                          failure);
}

template <class T>
bool decodeJsonValue(const boost::json::value& value, std::vector<T>& out,
                     JsonDecodeFailure& failure) {
  if (value.is_null()) return true;
  const boost::json::array* array = value.if_array();
  if (array == nullptr) return failure.expected("an array");
  std::vector<T> list(array->size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!decodeJsonValue((*array)[i], list[i], failure)) return failure.inElement(i);
  }
  out = std::move(list);
  return true;
}

template <class T>
bool decodeJsonValue(const boost::json::value& value, std::optional<T>& out,
                     JsonDecodeFailure& failure) {
  if (value.is_null()) return true;
  T decoded{};
  if (!decodeJsonValue(value, decoded, failure)) return false;
  out = std::move(decoded);
  return true;
}

template <class T>
bool decodeJsonValue(const boost::json::value& value, std::shared_ptr<const T>& out,
                     JsonDecodeFailure& failure) {
  if (value.is_null()) return true;
  auto decoded = std::make_shared<T>();
  if (!decodeJsonValue(value, *decoded, failure)) return false;
  out = std::move(decoded);
  return true;
}

// Decodes a whole value into a fresh T; nothing is returned unless all of it fits.
template <class T>
[[nodiscard]] Result<T> decodeJson(const boost::json::value& value) {
  try {
    T out{};
    JsonDecodeFailure failure;
    if (!decodeJsonValue(value, out, failure)) return fail(failure.error());
    return out;
  } catch (const std::exception& e) {  // out of memory
    return fail(std::string("JSON value cannot be decoded: ") + e.what());
  }
}

// parseJson, then decodeJson. The intermediate value lives in one arena that is
// dropped as a whole.
template <class T>
[[nodiscard]] Result<T> decodeJsonText(std::string_view text) {
  QUARNEL_TRY(const boost::json::value value,
              parseJson(text, boost::json::make_shared_resource<boost::json::monotonic_resource>()));
  return decodeJson<T>(value);
}

}  // namespace quarnel
