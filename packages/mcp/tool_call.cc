#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quarnel/json/generic.h"
#include "quarnel/json/writer.h"
#include "protocol.h"
#include "quarnel/base/text.h"
#include "tool_registry.h"

namespace quarnel::mcp {
namespace json = boost::json;

const ErrorKind ErrMarshalOutput{"marshal output"};

namespace {

json::object textContent(std::string text) {
  json::object item;
  item["type"] = "text";
  item["text"] = std::move(text);
  return item;
}

// A tool result that reports a failure to the agent; for JSON-RPC it is a success.
json::value errorResult(std::string text) {
  json::object result;
  result["content"] = json::array{textContent(std::move(text))};
  result["isError"] = true;
  return result;
}

// The output twice: as its JSON text and, when it is an object as the protocol asks,
// as structured content. Both are written by the same writer, so they are identical.
json::value successResult(json::value output) {
  json::object result;
  result["content"] = json::array{textContent(protocolJson(output))};
  if (output.is_object()) result["structuredContent"] = std::move(output);
  return result;
}

bool rootTypeIsObject(const json::object& schema) {
  const json::value* type = schema.if_contains("type");
  return type != nullptr && type->is_string() && type->get_string() == "object";
}

RpcResult runTool(ToolSession& session, const RegisteredTool& tool, const json::value& arguments) {
  if (Result<void> valid = tool.input.validate(arguments); !valid) {
    std::string text = "validating \"arguments\": " + valid.error().text();
    if (tool.tool.argumentHint) {
      if (std::string hint = tool.tool.argumentHint(arguments.get_object()); !hint.empty()) {
        text += '\n';
        text += hint;
      }
    }
    return errorResult(std::move(text));
  }
  Result<json::value> output = tool.tool.call(session, arguments.get_object());
  if (!output) {
    if (output.error().is(ErrMarshalOutput)) {
      return std::unexpected(RpcError{kToolOutputError, output.error().text()});
    }
    return errorResult(output.error().text());
  }
  json::value value = genericValue(*output);
  if (value.is_null() && tool.outputIsObject) value = json::object();
  if (tool.output) {
    if (Result<void> valid = tool.output->validate(value); !valid) {
      return std::unexpected(
          RpcError{kToolOutputError, "validating tool output: " + valid.error().text()});
    }
  }
  return successResult(std::move(value));
}

}  // namespace

RpcResult callTool(ToolSession& session, const ToolRegistry& tools, const json::value* params) {
  const json::object* fields = params != nullptr ? params->if_object() : nullptr;
  const json::value* name = fields != nullptr ? fields->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    return std::unexpected(RpcError{kInvalidParams, "invalid params: \"name\" must be a string"});
  }
  const std::string_view toolName(name->get_string().data(), name->get_string().size());
  const auto tool = tools.find(toolName);
  if (tool == tools.end()) {
    return std::unexpected(RpcError{kInvalidParams, "unknown tool " + quote(toolName)});
  }
  json::value arguments = json::object();
  if (const json::value* given = fields->if_contains("arguments"); given && !given->is_null()) {
    if (!given->is_object()) {
      return std::unexpected(
          RpcError{kInvalidParams, "invalid params: \"arguments\" must be an object"});
    }
    arguments = genericValue(*given);
  }
  return runTool(session, tool->second, arguments);
}

Result<RegisteredTool> registerTool(Tool tool) {
  const std::string name = quote(tool.name);
  if (tool.name.empty()) return fail("a tool needs a name");
  if (!tool.call) return fail("tool " + name + " has no call");
  if (!rootTypeIsObject(tool.inputSchema)) {
    return fail("the input schema of tool " + name + " must have \"type\" \"object\"");
  }
  Result<SchemaValidator> input = SchemaValidator::compile(tool.inputSchema);
  if (!input) return fail(Error::wrap("the input schema of tool " + name + ": ", input.error()));
  std::optional<SchemaValidator> output;
  bool outputIsObject = false;
  if (tool.outputSchema) {
    Result<SchemaValidator> compiled = SchemaValidator::compile(*tool.outputSchema);
    if (!compiled) {
      return fail(Error::wrap("the output schema of tool " + name + ": ", compiled.error()));
    }
    output = std::move(*compiled);
    outputIsObject = rootTypeIsObject(*tool.outputSchema);
  }
  return RegisteredTool{std::move(tool), std::move(*input), std::move(output), outputIsObject};
}

}  // namespace quarnel::mcp
