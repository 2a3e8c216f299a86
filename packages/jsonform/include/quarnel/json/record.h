// Records described once: a table of members (JSON key, how it is written, member
// pointer) from which the record's JSON writer and its strict decoder are derived, and
// which other readers (streaming readers, schema builders) can walk.
//
// A record type R takes part by declaring, in its own namespace,
//   constexpr auto jsonTable(std::type_identity<R>) {
//     return std::tuple{jsonMember<&R::A>("a"), jsonMember<&R::B>("b", JsonForm::OmitEmpty)};
//   }
// It is then written by writeJson(JsonWriter&, const R&) as one object with its keys
// in table order, built as a generic value by toJsonValue without the text between,
// and decoded by decodeJson<R> (see json_decode.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/base/error.h"
#include "quarnel/json/decode.h"
#include "quarnel/json/writer.h"

namespace quarnel {

// How a member is written.
enum class JsonForm : std::uint8_t {
  Always,     // always, as its value
  OmitEmpty,  // left out when empty: false, 0, "", no reference, an absent or empty
              // list or object
  Raw,        // a std::string holding the text of one JSON value, embedded as that
              // value; left out when empty
  RawOrNull,  // as Raw, but written as null when empty
};

// One row of a record's table: the member `Member` under the JSON key `key`.
template <auto Member>
struct JsonMember {
  static constexpr auto member = Member;
  std::string_view key;
  JsonForm form = JsonForm::Always;

  // Whether the member must be present in every written object.
  [[nodiscard]] constexpr bool required() const {
    return form == JsonForm::Always || form == JsonForm::RawOrNull;
  }
};

template <auto Member>
constexpr JsonMember<Member> jsonMember(std::string_view key, JsonForm form = JsonForm::Always) {
  return {key, form};
}

// The record and the type of the member that a member pointer names.
template <auto Member>
struct JsonMemberTraits;
template <class R, class F, F R::*Member>
struct JsonMemberTraits<Member> {
  using Record = R;
  using Type = F;
};
template <auto Member>
using JsonMemberType = typename JsonMemberTraits<Member>::Type;

// Calls f(row) for every row of R's table, in table order.
template <JsonTableRecord R, class F>
constexpr void forEachJsonMember(F&& f) {
  std::apply([&f](const auto&... row) { (f(row), ...); }, jsonTable(std::type_identity<R>{}));
}

namespace json_record_detail {

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool isSharedPtr = false;
template <class T>
inline constexpr bool isSharedPtr<std::shared_ptr<T>> = true;
template <class T>
inline constexpr bool isVector = false;
template <class T>
inline constexpr bool isVector<std::vector<T>> = true;

template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (isOptional<T>) {
    return !value || isEmpty(*value);
  } else if constexpr (isSharedPtr<T>) {
    return value == nullptr;
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;  // a record is never empty
  }
}

// A Raw member: the value's compact text; null leaves it empty.
template <auto Member, class R>
bool decodeRaw(const boost::json::value& value, R& record, JsonDecodeFailure&) {
  if (value.is_null()) return true;
  JsonWriter writer(JsonLayout::Compact);
  writer.generic(value);
  record.*Member = writer.finish().value_or(std::string());
  return true;
}

template <class R, auto Member>
constexpr JsonField<R> decodingField(const JsonMember<Member>& row) {
  if constexpr (std::is_same_v<JsonMemberType<Member>, std::string>) {
    if (row.form == JsonForm::Raw || row.form == JsonForm::RawOrNull) {
      return JsonField<R>{row.key, &decodeRaw<Member, R>};
    }
  }
  return jsonField<Member>(row.key);
}

}  // namespace json_record_detail

// The strict decoder's view of a table record (see json_decode.h).
template <JsonTableRecord R>
std::span<const JsonField<R>> jsonFields(std::type_identity<R>) {
  static constexpr auto fields = std::apply(
      [](const auto&... row) {
        return std::array<JsonField<R>, sizeof...(row)>{
            json_record_detail::decodingField<R>(row)...};
      },
      jsonTable(std::type_identity<R>{}));
  return fields;
}

template <class T>
void writeJsonValue(JsonWriter& writer, const T& value);

// One object with the members of R's table, in table order.
template <JsonTableRecord R>
void writeJson(JsonWriter& writer, const R& record) {
  writer.beginObject();
  forEachJsonMember<R>([&]<auto Member>(const JsonMember<Member>& row) {
    const auto& value = record.*Member;
    if constexpr (std::is_same_v<JsonMemberType<Member>, std::string>) {
      if (row.form == JsonForm::Raw || row.form == JsonForm::RawOrNull) {
        if (value.empty()) {
          if (row.form == JsonForm::RawOrNull) writer.key(row.key).null();
        } else {
          writer.key(row.key).raw(value);
        }
        return;
      }
    }
    if (row.form == JsonForm::OmitEmpty && json_record_detail::isEmpty(value)) return;
    writer.key(row.key);
    writeJsonValue(writer, value);
  });
  writer.endObject();
}

// A member's value: texts, integers, booleans, generic JSON, lists (null when an
// optional list is absent), shared or optional values (null when absent) and records.
template <class T>
void writeJsonValue(JsonWriter& writer, const T& value) {
  using namespace json_record_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    writer.integer(value);
  } else if constexpr (std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::value>) {
    writer.generic(value);
  } else if constexpr (isOptional<T> || isSharedPtr<T>) {
    if (value) {
      writeJsonValue(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (isVector<T>) {
    writer.beginArray();
    for (const auto& element : value) writeJsonValue(writer, element);
    writer.endArray();
  } else {
    writeJson(writer, value);
  }
}

// Reads the text of a Raw member as one JSON value.
using JsonRawReader = Result<boost::json::value> (*)(std::string_view text);

namespace json_record_detail {

// A generic value as JsonWriter writes it and parseJson reads it back: members sorted
// by key, every number written as a double, every string valid UTF-8. A number that
// JSON cannot represent leaves its error in `error`.
[[nodiscard]] boost::json::value asWritten(const boost::json::value& value,
                                           std::optional<Error>& error);
[[nodiscard]] boost::json::value asWritten(const boost::json::object& object,
                                           std::optional<Error>& error);
[[nodiscard]] boost::json::value asWritten(std::string_view text);

class ValueBuilder {
 public:
  explicit ValueBuilder(JsonRawReader readRaw) : readRaw_(readRaw) {}

  template <class T>
  boost::json::value build(const T& value);

  std::optional<Error> error;

 private:
  template <JsonTableRecord R>
  boost::json::value buildRecord(const R& record);

  JsonRawReader readRaw_;
};

template <class T>
boost::json::value ValueBuilder::build(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return asWritten(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return boost::json::value(value);
  } else if constexpr (std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::value>) {
    return asWritten(value, error);
  } else if constexpr (isOptional<T> || isSharedPtr<T>) {
    return value ? build(*value) : boost::json::value(nullptr);
  } else if constexpr (isVector<T>) {
    boost::json::array array;
    array.reserve(value.size());
    for (const auto& element : value) array.push_back(build(element));
    return array;
  } else {
    return buildRecord(value);
  }
}

template <JsonTableRecord R>
boost::json::value ValueBuilder::buildRecord(const R& record) {
  boost::json::object object;
  forEachJsonMember<R>([&]<auto Member>(const JsonMember<Member>& row) {
    const auto& value = record.*Member;
    if constexpr (std::is_same_v<JsonMemberType<Member>, std::string>) {
      if (row.form == JsonForm::Raw || row.form == JsonForm::RawOrNull) {
        if (value.empty()) {
          if (row.form == JsonForm::RawOrNull) object[row.key] = nullptr;
        } else if (Result<boost::json::value> parsed = readRaw_(value)) {
          object[row.key] = std::move(*parsed);
        } else if (!error) {
          error = Error::wrap("raw JSON value is invalid: ", parsed.error());
        }
        return;
      }
    }
    if (row.form == JsonForm::OmitEmpty && isEmpty(value)) return;
    object[row.key] = build(value);
  });
  return object;
}

}  // namespace json_record_detail

// The value that writeJsonValue writes, as a generic value: what parseJson reads from
// the written text, without the text. Members in table order; numbers of generic
// members as doubles; Raw members read by `readRaw`, whose error (invalid JSON) fails
// the whole value.
template <class T>
[[nodiscard]] Result<boost::json::value> toJsonValue(
    const T& value,
    JsonRawReader readRaw = [](std::string_view text) { return parseJson(text); }) {
  try {
    json_record_detail::ValueBuilder builder(readRaw);
    boost::json::value out = builder.build(value);
    if (builder.error) return fail(*builder.error);
    return out;
  } catch (const std::exception& e) {  // out of memory
    return fail(std::string("JSON value cannot be built: ") + e.what());
  }
}

}  // namespace quarnel
