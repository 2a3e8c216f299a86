// quarnel orders get: one order as the marketplace holds it.
#include "commands.h"
#include "output.h"

namespace quarnel::cli {

Result<void> ordersCommand(const App& app, const Invocation& in) {
  if (in.args.size() != 2 || in.args[0] != "get") {
    return fail("usage: quarnel orders get <orderId>");
  }
  QUARNEL_TRY(const auto order, in.client->GetOrder(in.ctx, in.args[1]));
  return writeJSON(app.stdout_, order);
}

}  // namespace quarnel::cli
