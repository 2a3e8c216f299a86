// A service's input: the parameter definitions carried in a product's requestSchema
// text, and the JSON Schema (draft 2020-12) that describes them to callers. File
// parameters are marked with the extension members "x-quarnel-file", "x-accept" and
// "x-maxBytes".
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "quarnel/base/error.h"
#include "quarnel/sdk/types.h"

namespace quarnel {

// The meta-schema identifier of JSON Schema draft 2020-12.
inline constexpr std::string_view kJSONSchemaDialect =
    "https://json-schema.org/draft/2020-12/schema";

inline constexpr std::string_view kInvalidRequestSchema = "service requestSchema is invalid";

// The parameter definitions of a requestSchema text. Blank text and the JSON null give
// no list; "[]" gives an empty one. Anything else that is not a JSON array of
// definition objects with members of the right kinds fails with
// "service requestSchema is invalid", whatever the cause.
[[nodiscard]] Result<std::optional<std::vector<ParameterDefinition>>> decodeParameterDefinitions(
    std::string_view requestSchema);

// The input object's schema: "$schema" (the draft 2020-12 dialect), "type" "object",
// "properties" with one member per parameter name (a later parameter of the same name
// replaces an earlier one), "additionalProperties" false, and "required" listing the
// name of every required parameter in order, once per occurrence (absent when none).
[[nodiscard]] boost::json::object inputJSONSchema(std::span<const ParameterDefinition> parameters);

// The schema of one parameter: "description" (the first of description, helpText and
// label that is not blank, trimmed; else ""), the members of its type ("file",
// "json", "array", "number", "integer", "boolean", else a text), and "enum" of the
// option values as texts when it has options.
[[nodiscard]] boost::json::object parameterJSONSchema(const ParameterDefinition& parameter);

}  // namespace quarnel
