// Short builders for the JSON Schemas of tool inputs and outputs, in the form derived
// from a record: ordered properties, a required list, no extra members, lists that may
// be null, maps from text, and the schema that accepts everything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/json/record.h"

namespace quarnel::mcp {

// The identifier of the JSON Schema draft 2020-12 meta-schema.
inline constexpr std::string_view kSchemaDraft202012 =
    "https://json-schema.org/draft/2020-12/schema";

// {"type":"string"}, {"type":"integer"} (no bounds), {"type":"boolean"}.
[[nodiscard]] boost::json::object stringSchema();
[[nodiscard]] boost::json::object integerSchema();
[[nodiscard]] boost::json::object booleanSchema();

// A list, which may also be null: {"type":["null","array"],"items":<items>}.
[[nodiscard]] boost::json::object listSchema(boost::json::value items);

// A map from text to values: {"type":"object","additionalProperties":<values>}.
[[nodiscard]] boost::json::object mapSchema(boost::json::value values);

// The schema that accepts every value: true.
[[nodiscard]] boost::json::value anySchema();

// Any object, with the draft 2020-12 marker: {"$schema":...,"type":"object"}.
[[nodiscard]] boost::json::object anyObjectSchema();

// One member of a record.
struct SchemaProperty {
  std::string name{};           // the member's JSON name
  boost::json::value schema{};  // the member's own schema
  std::string description{};    // added as "description" unless empty
  bool required = true;         // false for a member left out when empty
};

// A record: {"type":"object","properties":{...},"required":[...],
// "additionalProperties":false}, the properties and the required names in the order
// given; "required" is left out when no member is required.
[[nodiscard]] boost::json::object recordSchema(const std::vector<SchemaProperty>& properties);

template <class T>
[[nodiscard]] boost::json::value schemaOf();

// The schema of a record described by a jsonTable (json_record.h), as recordSchema
// builds it: a member is required unless it is left out when empty.
template <JsonTableRecord R>
[[nodiscard]] boost::json::object recordSchemaOf() {
  std::vector<SchemaProperty> properties;
  forEachJsonMember<R>([&properties]<auto Member>(const JsonMember<Member>& row) {
    const bool raw = row.form == JsonForm::Raw || row.form == JsonForm::RawOrNull;
    properties.push_back({std::string(row.key),
                          raw ? anySchema() : schemaOf<JsonMemberType<Member>>(), "",
                          row.required()});
  });
  return recordSchema(properties);
}

// The schema of a member's type: texts, integers, booleans, generic objects, lists
// (which may be null, whether or not the member can be absent) and records.
template <class T>
boost::json::value schemaOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return stringSchema();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return integerSchema();
  } else if constexpr (std::is_same_v<T, bool>) {
    return booleanSchema();
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    return mapSchema(anySchema());
  } else if constexpr (json_record_detail::isVector<T>) {
    return listSchema(schemaOf<typename T::value_type>());
  } else if constexpr (json_record_detail::isOptional<T>) {
    // An absent list is written as null, which every list schema allows already.
    static_assert(json_record_detail::isVector<typename T::value_type>,
                  "only lists may be optional in a tool's record");
    return schemaOf<typename T::value_type>();
  } else {
    return recordSchemaOf<T>();
  }
}

}  // namespace quarnel::mcp
