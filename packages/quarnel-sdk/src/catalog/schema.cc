/*
 * Turns a stored request schema, a JSON list of parameter definitions, into typed definitions, and
 * turns such definitions into a JSON Schema object. Decoding and schema building are separate
 * steps: the caller passes the decoded list on to inputJSONSchema, which has parameterJSONSchema
 * build one property for each definition. That function chooses the members by the definition's
 * type and calls itself for array items. No state is kept between calls.
 */
#include "catalog/schema.h"

#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "quarnel/json/decode.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

// The first of description, helpText and label that is not blank, trimmed.
std::string_view descriptionOf(const ParameterDefinition& d) {
  for (const std::string* text : {&d.Description, &d.HelpText, &d.Label}) {
    const std::string_view trimmed = trimSpace(*text);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

void putText(boost::json::object& schema, std::string_view member, std::string_view text) {
  if (!text.empty()) schema[member] = text;
}

// Zero and negative values count as unset, so a MaxLength of 0 writes no "maxLength" rather than a
// limit of 0.
void putPositive(boost::json::object& schema, std::string_view member, std::int64_t value) {
  if (value > 0) schema[member] = value;
}

void addFileMembers(boost::json::object& schema, const ParameterDefinition& d) {
  schema["type"] = "string";
  schema["format"] = "uri-reference";
  schema["x-quarnel-file"] = true;
  putText(schema, "x-accept", d.Accept);
  putPositive(schema, "x-maxBytes", d.MaxBytes);
}

void addArrayMembers(boost::json::object& schema, const ParameterDefinition& d) {
  schema["type"] = "array";
  // Recurses through the item definition, so an array of arrays of numbers gives "items" within
  // "items", ending at a definition that is not an array.
  if (d.Items) schema["items"] = parameterJSONSchema(*d.Items);
  putPositive(schema, "minItems", d.MinItems);
  putPositive(schema, "maxItems", d.MaxItems);
  if (d.UniqueItems) schema["uniqueItems"] = true;
}

void addTextMembers(boost::json::object& schema, const ParameterDefinition& d) {
  schema["type"] = "string";
  putText(schema, "format", d.Format);
  putPositive(schema, "minLength", d.MinLength);
  putPositive(schema, "maxLength", d.MaxLength);
  putText(schema, "pattern", d.Pattern);
}

}  // namespace

Result<std::optional<std::vector<ParameterDefinition>>> decodeParameterDefinitions(
    std::string_view requestSchema) {
  using List = std::optional<std::vector<ParameterDefinition>>;
  const std::string_view text = trimSpace(requestSchema);
  // Blank input succeeds with an empty optional, which callers can tell from the error for
  // malformed text.
  if (text.empty()) return List{};
  auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();
  auto value = parseJson(text, std::move(arena));
  // Syntax errors and wrongly shaped definitions give the same error text; the underlying detail
  // is dropped.
  if (!value) return fail(std::string(kInvalidRequestSchema));
  auto list = decodeParameterList(*value);
  if (!list) return fail(std::string(kInvalidRequestSchema));
  return std::move(*list);
}

boost::json::object inputJSONSchema(std::span<const ParameterDefinition> parameters) {
  boost::json::object properties;
  boost::json::array required;
  for (const ParameterDefinition& d : parameters) {
    properties[d.Name] = parameterJSONSchema(d);
    if (d.Required) required.emplace_back(d.Name);
  }
  boost::json::object schema;
  schema["$schema"] = kJSONSchemaDialect;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  // Left out when no parameter is required, rather than written as an empty array.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

boost::json::object parameterJSONSchema(const ParameterDefinition& d) {
  boost::json::object schema;
  // Written even when all three source texts are blank, as an empty string.
  schema["description"] = descriptionOf(d);
  if (d.Type == "file") {
    addFileMembers(schema, d);
  } else if (d.Type == "json") {
    schema["type"] = "object";
  } else if (d.Type == "array") {
    addArrayMembers(schema, d);
  } else if (d.Type == "number" || d.Type == "integer" || d.Type == "boolean") {
    schema["type"] = d.Type;
  } else {
    // Any unrecognised type, an empty one included, is treated as text.
    addTextMembers(schema, d);
  }
  if (!d.Options.empty()) {
    boost::json::array values;
    values.reserve(d.Options.size());
    for (const ParameterOption& option : d.Options) values.emplace_back(option.Value);
    schema["enum"] = std::move(values);
  }
  return schema;
}

}  // namespace quarnel
