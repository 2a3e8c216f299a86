#include "protocol.h"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quarnel/base/text.h"

namespace quarnel::mcp {
namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 8> kLogLevels = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

RpcResult invalidParams(std::string message) {
  return std::unexpected(RpcError{kInvalidParams, "invalid params: " + std::move(message)});
}

json::object annotations(const ToolAnnotations& hints) {
  json::object out;
  const auto add = [&out](std::string_view name, const std::optional<bool>& hint) {
    if (hint) out[name] = *hint;
  };
  add("readOnlyHint", hints.readOnlyHint);
  add("destructiveHint", hints.destructiveHint);
  add("idempotentHint", hints.idempotentHint);
  add("openWorldHint", hints.openWorldHint);
  return out;
}

json::object toolEntry(const Tool& tool) {
  json::object entry;
  entry["name"] = tool.name;
  if (!tool.title.empty()) entry["title"] = tool.title;
  if (!tool.description.empty()) entry["description"] = tool.description;
  entry["inputSchema"] = tool.inputSchema;
  if (tool.outputSchema) entry["outputSchema"] = *tool.outputSchema;
  if (json::object hints = annotations(tool.annotations); !hints.empty()) {
    entry["annotations"] = std::move(hints);
  }
  return entry;
}

RpcResult listTools(const ToolRegistry& tools) {
  json::array list;
  for (const auto& [name, registered] : tools) list.push_back(toolEntry(registered.tool));
  json::object result;
  result["tools"] = std::move(list);
  return result;
}

}  // namespace

json::value response(const json::value& id, const RpcResult& result) {
  json::object message;
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  if (result) {
    message["result"] = *result;
  } else {
    json::object error;
    error["code"] = result.error().code;
    error["message"] = result.error().message;
    message["error"] = std::move(error);
  }
  return message;
}

std::string_view negotiateVersion(std::string_view requested) {
  for (std::string_view version : kProtocolVersions) {
    if (version == requested) return version;
  }
  return std::end(kProtocolVersions)[-1];
}

RpcResult initialize(const Implementation& info, const json::value* params) {
  const json::value* requested = params != nullptr && params->is_object()
                                     ? params->get_object().if_contains("protocolVersion")
                                     : nullptr;
  if (requested == nullptr || !requested->is_string()) {
    return invalidParams("\"protocolVersion\" must be a string");
  }
  // The tools are fixed for the life of the server: there is no list change to announce.
  json::object capabilities;
  capabilities["tools"] = json::object();
  capabilities["logging"] = json::object();
  json::object server;
  server["name"] = info.name;
  server["version"] = info.version;

  json::object result;
  const json::string& version = requested->get_string();
  result["protocolVersion"] = negotiateVersion(std::string_view(version.data(), version.size()));
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server);
  return result;
}

std::string_view logLevelName(LogLevel level) { return kLogLevels.at(static_cast<std::size_t>(level)); }

std::optional<LogLevel> parseLogLevel(std::string_view name) {
  const auto it = std::ranges::find(kLogLevels, name);
  if (it == kLogLevels.end()) return std::nullopt;
  return static_cast<LogLevel>(it - kLogLevels.begin());
}

std::expected<LogLevel, RpcError> requestedLogLevel(const json::value* params) {
  const json::value* level =
      params != nullptr && params->is_object() ? params->get_object().if_contains("level") : nullptr;
  if (level == nullptr || !level->is_string()) {
    return std::unexpected(invalidParams("\"level\" must be a string").error());
  }
  const std::string_view name(level->get_string().data(), level->get_string().size());
  const std::optional<LogLevel> parsed = parseLogLevel(name);
  if (!parsed) return std::unexpected(invalidParams("unknown log level " + quote(name)).error());
  return *parsed;
}

json::value notification(std::string_view method, json::object params) {
  json::object message;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  return message;
}

std::optional<RpcResult> answerAtOnce(const ToolRegistry& tools, std::string_view method) {
  if (method == "tools/list") return listTools(tools);
  if (method == "ping") return json::object();
  return std::nullopt;
}

RpcResult dispatch(ToolSession& session, const ToolRegistry& tools, std::string_view method,
                   const json::value* params) {
  if (method == "tools/call") return callTool(session, tools, params);
  if (std::optional<RpcResult> answer = answerAtOnce(tools, method)) return *answer;
  return std::unexpected(RpcError{kMethodNotFound, "method not found: " + quote(method)});
}

}  // namespace quarnel::mcp
