// quarnel quote: the catalogue's terms for one call of a service, read without paying.
#include "commands.h"
#include "output.h"
#include "quarnel/sdk/types.h"

namespace quarnel::cli {

Result<void> quoteCommand(const App& app, const Invocation& in) {
  if (in.args.size() != 1) return fail("usage: quarnel quote <serviceRef>");
  QUARNEL_TRY(const Quote quoted, in.client->QuoteService(in.ctx, in.args[0]));
  return writeJSON(app.stdout_, quoted);
}

}  // namespace quarnel::cli
