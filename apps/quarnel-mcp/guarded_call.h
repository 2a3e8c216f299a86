// call_service under the operator guards, and the payment_status tool that shows them.
// Without guards neither is used: the tools behave exactly as without this file.
#pragma once

#include <memory>
#include <string>

#include "guards.h"
#include "quarnel/sdk/client.h"
#include "quarnel/mcp/tool.h"
#include "quarnel/mcp/tool_session.h"

namespace quarnel {

// The lines that follow call_service's description when guards are configured.
[[nodiscard]] std::string guardsDescription(const guards::Config& config);

// One paid call under the guards: the catalogue's quote is judged before the service
// is contacted (terms, rate, pause, budget as the journal stands, then the user's
// approval through an elicitation request when the price is above the threshold);
// the call pays only the quoted terms, and when they are about to be authorised they
// are judged again and admitted in the journal under its lock. A refusal pays
// nothing, is recorded in the journal as refused and is returned as the error.
// `options.Observer` (when set) sees every stage after the guards.
[[nodiscard]] Result<CallResult> guardedCall(const Client& client, guards::Guards& guards,
                                             mcp::ToolSession& session, CallOptions options);

// The read-only tool payment_status: the configured guards, the budget spent and left
// in the window, paused services and the window's last payments from the journal.
[[nodiscard]] mcp::Tool paymentStatusTool(std::shared_ptr<guards::Guards> guards);

}  // namespace quarnel
