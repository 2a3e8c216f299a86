// JSON-RPC 2.0 answers and the MCP methods the server answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "quarnel/base/context.h"
#include "quarnel/mcp/server.h"
#include "quarnel/mcp/tool_session.h"
#include "tool_registry.h"

namespace quarnel::mcp {

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// A failure of the server's own tool output.
inline constexpr int kToolOutputError = 0;
// A request refused because the server holds as many as it may (implementation-defined
// server error).
inline constexpr int kServerBusy = -32000;

struct RpcError {
  int code;
  std::string message;
};

// The "result" of a request, or its "error".
using RpcResult = std::expected<boost::json::value, RpcError>;

[[nodiscard]] boost::json::value response(const boost::json::value& id, const RpcResult& result);

// The client's protocol version when the server speaks it, else the newest.
[[nodiscard]] std::string_view negotiateVersion(std::string_view requested);

// "initialize"; answered in order on the reading thread.
[[nodiscard]] RpcResult initialize(const Implementation& info, const boost::json::value* params);

// "logging/setLevel": the level the client asks for.
[[nodiscard]] std::expected<LogLevel, RpcError> requestedLogLevel(const boost::json::value* params);

// "ping" and "tools/list", answered on the reading thread so that they never wait
// behind slow calls; nothing for another method.
[[nodiscard]] std::optional<RpcResult> answerAtOnce(const ToolRegistry& tools,
                                                    std::string_view method);

// Every other request, on a worker. `params` is null when absent.
[[nodiscard]] RpcResult dispatch(ToolSession& session, const ToolRegistry& tools,
                                 std::string_view method, const boost::json::value* params);

// "tools/call": the arguments checked against the input schema, decoded and run, the
// output checked against the output schema and returned as structured content and as
// its JSON text.
[[nodiscard]] RpcResult callTool(ToolSession& session, const ToolRegistry& tools,
                                 const boost::json::value* params);

// A notification: {"jsonrpc":"2.0","method":...,"params":...}.
[[nodiscard]] boost::json::value notification(std::string_view method, boost::json::object params);

}  // namespace quarnel::mcp
