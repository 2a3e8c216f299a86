// quarnel services search|describe: the read-only catalogue listing and a service's
// descriptor. They spend nothing and need no signer.
#include <cstdint>

#include "commands.h"
#include "output.h"
#include "quarnel/base/text.h"
#include "quarnel/flagset/flagset.h"
#include "quarnel/sdk/types.h"

namespace quarnel::cli {
namespace {

// The result of services search: {"services": [...]}, an empty list as [].
struct SearchResult {
  const std::vector<ServiceSummary>& services;
};

void writeJson(JsonWriter& w, const SearchResult& result) {
  w.beginObject();
  w.key("services");
  quarnel::writeJson(w, result.services);
  w.endObject();
}

// services search [--limit N] [query...]: options stop at the first query word.
Result<void> search(const App& app, const Invocation& in) {
  FlagSet flags("services search", app.stderr_);
  std::int64_t limit = 0;
  flags.intVar(&limit, "limit", 20, "maximum results");
  QUARNEL_TRY(flags.parse(std::vector<std::string>(in.args.begin() + 1, in.args.end())));
  QUARNEL_TRY(const auto found, in.client->SearchServices(in.ctx, joinWords(flags.args()), limit));
  return writeJSON(app.stdout_, SearchResult{found});
}

}  // namespace

Result<void> servicesCommand(const App& app, const Invocation& in) {
  if (in.args.empty()) return fail("services requires search or describe");
  const std::string& command = in.args[0];
  if (command == "search") return search(app, in);
  if (command == "describe") {
    if (in.args.size() != 2) return fail("usage: quarnel services describe <slug-or-serviceRef>");
    QUARNEL_TRY(const auto descriptor, in.client->DescribeService(in.ctx, in.args[1]));
    return writeJSON(app.stdout_, descriptor);
  }
  return fail("unknown services command " + quarnel::quote(command));
}

}  // namespace quarnel::cli
