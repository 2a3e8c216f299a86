// The tools of a server with their compiled schemas.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "quarnel/mcp/server.h"
#include "quarnel/mcp/tool.h"
#include "schema_validator.h"

namespace quarnel::mcp {

struct RegisteredTool {
  Tool tool;
  SchemaValidator input;
  std::optional<SchemaValidator> output;
  bool outputIsObject = false;  // the output schema's root "type" is "object"
};

// Ordered by name, which is the order of "tools/list".
using ToolRegistry = std::map<std::string, RegisteredTool, std::less<>>;

[[nodiscard]] Result<RegisteredTool> registerTool(Tool tool);

}  // namespace quarnel::mcp
