#include "schema_validator.h"

#include <exception>
#include <string>
#include <vector>

#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "quarnel/base/text.h"

namespace quarnel::mcp {

namespace {

// valijson names each step of a path "[name]" or "[index]" below "<root>"; this is
// the JSON pointer (RFC 6901) of the same place.
std::string jsonPointer(const std::vector<std::string>& context) {
  std::string pointer;
  for (const std::string& step : context) {
    if (step.size() < 2 || step.front() != '[' || step.back() != ']') continue;
    pointer += '/';
    for (char c : std::string_view(step).substr(1, step.size() - 2)) {
      if (c == '~') {
        pointer += "~0";
      } else if (c == '/') {
        pointer += "~1";
      } else {
        pointer += c;
      }
    }
  }
  return pointer;
}

// valijson writes sentences ("Missing required property 'x'."); messages here begin
// with a small letter and end without a full stop.
std::string messageForm(std::string description) {
  if (!description.empty() && description.back() == '.') description.pop_back();
  if (!description.empty() && description.front() >= 'A' && description.front() <= 'Z') {
    description.front() = static_cast<char>(description.front() - 'A' + 'a');
  }
  return description;
}

}  // namespace

Result<SchemaValidator> SchemaValidator::compile(const boost::json::value& schema) {
  try {
    auto compiled = std::make_shared<valijson::Schema>();
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    parser.populateSchema(valijson::adapters::BoostJsonAdapter(schema), *compiled);
    return SchemaValidator(std::move(compiled));
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON Schema: ") + e.what());
  }
}

Result<void> SchemaValidator::validate(const boost::json::value& v) const {
  try {
    valijson::Validator validator;
    valijson::ValidationResults results;
    if (validator.validate(*schema_, valijson::adapters::BoostJsonAdapter(v), &results)) return {};
    valijson::ValidationResults::Error first;
    if (!results.popError(first)) return fail("value does not match the schema");
    std::string text = messageForm(first.description);
    const std::string pointer = jsonPointer(first.context);
    if (!pointer.empty()) text = "at " + quote(pointer) + ": " + text;
    return fail(std::move(text));
  } catch (const std::exception& e) {
    return fail(std::string("checking against the schema: ") + e.what());
  }
}

}  // namespace quarnel::mcp
