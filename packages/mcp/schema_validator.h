// JSON Schema checks of tool arguments and tool output.
#pragma once

#include <memory>

#include <boost/json/value.hpp>

#include "quarnel/base/error.h"

namespace valijson {
class Schema;
}

namespace quarnel::mcp {

// A JSON Schema compiled once and used for many checks, on any number of threads at
// once. The schema keywords of draft 7 are understood (draft 2020-12 keeps them for
// everything the tools use); "$schema" is read as a marker only, and true and false
// are the schemas that accept everything and nothing.
class SchemaValidator {
 public:
  [[nodiscard]] static Result<SchemaValidator> compile(const boost::json::value& schema);

  // The error describes the first failure found: the validator's own words, after
  // the JSON pointer of the offending value when that is not the whole value.
  [[nodiscard]] Result<void> validate(const boost::json::value& v) const;

 private:
  explicit SchemaValidator(std::shared_ptr<const valijson::Schema> schema)
      : schema_(std::move(schema)) {}
  std::shared_ptr<const valijson::Schema> schema_;
};

}  // namespace quarnel::mcp
