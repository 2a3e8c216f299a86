// The MCP tools of quarnel-mcp: three catalogue tools that never sign or pay
// (search_services, describe_service, get_order), the quote that does not pay either
// (quote_service) and the one tool that pays (call_service). Handlers pass their
// arguments unchanged to the library; every check beyond the input schema is the
// library's.
#pragma once

#include <string_view>
#include <vector>

#include "quarnel/client.h"
#include "quarnel/error.h"
#include "quarnel/mcp/server.h"
#include "quarnel/mcp/tool.h"

namespace quarnel {

// The server's identity in the "initialize" exchange; the version is also what
// quarnel-mcp --version prints.
inline constexpr std::string_view kServerName = "quarnel-buyer";
inline constexpr std::string_view kServerVersion = "0.1.0";

// The five tools in registration order: search_services, describe_service,
// quote_service, call_service, get_order. Each handler holds a copy of the client,
// which shares the one client state.
[[nodiscard]] std::vector<mcp::Tool> newTools(const Client& client);

// The MCP server "quarnel-buyer" with the five tools registered.
[[nodiscard]] Result<mcp::Server> newServer(const Client& client);

}  // namespace quarnel
