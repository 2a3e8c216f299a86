// Short builders for the JSON Schemas of tool inputs and outputs, in the form derived
// from a record: ordered properties, a required list, no extra members, lists that may
// be null, maps from text, and the schema that accepts everything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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

}  // namespace quarnel::mcp
