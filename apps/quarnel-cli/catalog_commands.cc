// quarnel services search|describe and quarnel quote: the read-only catalogue commands.
// They spend nothing and need no signer.
#include <cstdint>
#include <span>

#include "app.h"
#include "output.h"
#include "quarnel/flagset/flagset.h"
#include "quarnel/base/text.h"
#include "quarnel/sdk/types.h"

namespace quarnel::cli {
namespace {

// The result of services search: {"services": [...]}, an empty list as [].
struct SearchResult {
  // Held by reference, so a SearchResult must not outlive the list it wraps; in servicesSearch
  // that list stays in `found` until writeJSON has returned.
  const std::vector<ServiceSummary>& services;
};

void writeJson(JsonWriter& w, const SearchResult& result) {
  w.beginObject();
  w.key("services");
  quarnel::writeJson(w, result.services);
  w.endObject();
}

// A space goes in only before the second and later words: {"image", "tools"} gives "image tools".
// An empty span gives "", which servicesSearch passes on as its query.
std::string joinWords(std::span<const std::string> words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

}  // namespace

Result<void> App::services(const Context& ctx, const Client& client,
                           const std::vector<std::string>& args) const {
  if (args.empty()) return fail("services requires search or describe");
  const std::string& command = args[0];
  if (command == "search") {
    return servicesSearch(ctx, client, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (command == "describe") {
    if (args.size() != 2) return fail("usage: quarnel services describe <slug-or-serviceRef>");
    auto descriptor = client.DescribeService(ctx, args[1]);
    if (!descriptor) return fail(descriptor.error());
    return writeJSON(stdout_, *descriptor);
  }
  // The qualification is needed: inside a member function plain `quote` would find App::quote, the
  // command, and not the text helper.
  return fail("unknown services command " + quarnel::quote(command));
}

Result<void> App::servicesSearch(const Context& ctx, const Client& client,
                                 const std::vector<std::string>& args) const {
  FlagSet flags("services search", stderr_);
  std::int64_t limit = 0;
  flags.intVar(&limit, "limit", 20, "maximum results");
  // The flag set was given stderr_ and reports the problem there itself, so its error is returned
  // as it stands.
  if (auto parsed = flags.parse(args); !parsed) return parsed;

  // No range check is made on limit here; zero, negative and very large values go to the client as
  // parsed.
  auto found = client.SearchServices(ctx, joinWords(flags.args()), limit);
  if (!found) return fail(found.error());
  return writeJSON(stdout_, SearchResult{*found});
}

Result<void> App::quote(const Context& ctx, const Client& client,
                        const std::vector<std::string>& args) const {
  // The count is checked before args[0] is read and before the client is used, so a wrong count
  // costs no request.
  if (args.size() != 1) return fail("usage: quarnel quote <serviceRef>");
  auto quoted = client.QuoteService(ctx, args[0]);
  if (!quoted) return fail(quoted.error());
  return writeJSON(stdout_, *quoted);
}

}  // namespace quarnel::cli
