#include "quarnel/mcp/schema.h"

#include <boost/json/array.hpp>

namespace quarnel::mcp {
namespace json = boost::json;

namespace {

json::object typed(std::string_view type) {
  json::object schema;
  schema["type"] = type;
  return schema;
}

// A property's schema with its description last; true becomes an object so that it
// can carry one.
json::value describedSchema(const SchemaProperty& property) {
  if (property.description.empty()) return property.schema;
  json::object schema;
  if (property.schema.is_object()) {
    schema = property.schema.get_object();
  } else if (property.schema.is_bool() && !property.schema.get_bool()) {
    schema["not"] = json::object();
  }
  schema["description"] = property.description;
  return schema;
}

}  // namespace

json::object stringSchema() { return typed("string"); }
json::object integerSchema() { return typed("integer"); }
json::object booleanSchema() { return typed("boolean"); }

json::object listSchema(json::value items) {
  json::object schema;
  schema["type"] = json::array{"null", "array"};
  schema["items"] = std::move(items);
  return schema;
}

json::object mapSchema(json::value values) {
  json::object schema = typed("object");
  schema["additionalProperties"] = std::move(values);
  return schema;
}

json::value anySchema() { return true; }

json::object anyObjectSchema() {
  json::object schema;
  schema["$schema"] = kSchemaDraft202012;
  schema["type"] = "object";
  return schema;
}

json::object recordSchema(const std::vector<SchemaProperty>& properties) {
  json::object members;
  json::array required;
  for (const SchemaProperty& property : properties) {
    members[property.name] = describedSchema(property);
    if (property.required) required.emplace_back(property.name);
  }
  json::object schema = typed("object");
  schema["properties"] = std::move(members);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace quarnel::mcp
