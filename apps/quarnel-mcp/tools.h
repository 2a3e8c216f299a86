// The MCP tools of quarnel-mcp: three catalogue tools that never sign or pay
// (search_services, describe_service, get_order), the quote that does not pay either
// (quote_service) and the one tool that pays (call_service). Handlers pass their
// arguments unchanged to the library; every check beyond the input schema is the
// library's.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guards.h"
#include "quarnel/sdk/client.h"
#include "quarnel/base/error.h"
#include "quarnel/journal/journal.h"
#include "quarnel/mcp/server.h"
#include "quarnel/mcp/tool.h"
#include "quarnel/mcp/tool_session.h"

namespace quarnel {

// The server's identity in the "initialize" exchange; the version is also what
// quarnel-mcp --version prints.
inline constexpr std::string_view kServerName = "quarnel-buyer";
inline constexpr std::string_view kServerVersion = "0.1.0";

// What call_service tells the agent while a paid call runs: progress at each stage
// (catalogue read, challenge received, payment signed, paid request sent, settled; a
// total of 5) and a log message for the same stages, the terms being authorised and a
// failure after the paid request. Never refuses a stage.
[[nodiscard]] CallObserver callReporter(mcp::ToolSession& session);

// The line that follows a validation failure of call_service when the fix is plain
// (an amount given as a number); empty otherwise.
[[nodiscard]] std::string callArgumentHint(const boost::json::object& arguments);

// The five tools in registration order: search_services, describe_service,
// quote_service, call_service, get_order. Each handler holds a copy of the client,
// which shares the one client state. With guards that configure at least one guard,
// call_service runs under them and states them in its description, and a sixth tool,
// payment_status, follows. call_service records every paid attempt in the payment
// journal (a null journal: the default one of this user, see defaultPaymentJournal);
// a journal that cannot be written refuses the payment before signing. Guards that are
// in force keep the journal themselves and must have been given the same journal.
[[nodiscard]] std::vector<mcp::Tool> newTools(const Client& client,
                                              std::shared_ptr<guards::Guards> guards = nullptr,
                                              std::shared_ptr<journal::Journal> journal = nullptr);

// The MCP server "quarnel-buyer" with those tools registered.
[[nodiscard]] Result<mcp::Server> newServer(const Client& client,
                                            std::shared_ptr<guards::Guards> guards = nullptr,
                                            std::shared_ptr<journal::Journal> journal = nullptr);

// The journal at journal::defaultJournalPath(), or one that refuses every payment with
// the reason why there is none.
[[nodiscard]] std::shared_ptr<journal::Journal> defaultPaymentJournal();

}  // namespace quarnel
