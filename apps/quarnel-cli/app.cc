#include "app.h"

#include <chrono>
#include <cstdlib>
#include <ostream>

#include "output.h"
#include "quarnel/base/env.h"
#include "quarnel/flagset/flagset.h"
#include "quarnel/sdk/http_trace.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"

namespace quarnel::cli {
namespace {

// With QUARNEL_DEBUG set, an HTTP client that writes a trace of every exchange, its
// secrets removed, to the error stream; otherwise none, and the library's default
// applies.
std::shared_ptr<const HttpClient> debugHTTPClient(std::ostream& errors) {
  const char* debug = std::getenv("QUARNEL_DEBUG");
  if (debug == nullptr || !DebugTraceRequested(debug)) return nullptr;
  return NewTracingHTTPClient(kDefaultHTTPTimeout, [&errors](const HttpExchangeTrace& trace) {
    errors << FormatHttpTrace(trace) << std::flush;
  });
}

}  // namespace

std::string App::usage() const {
  return "quarnel \u2014 paid service marketplace CLI\n"
         "\n"
         "Usage:\n"
         "  quarnel [--base-url URL] [--profile NAME] services search [query]\n"
         "  quarnel [--base-url URL] [--profile NAME] services describe <slug-or-serviceRef>\n"
         "  quarnel [--base-url URL] [--profile NAME] quote <serviceRef>\n"
         "  quarnel [--base-url URL] [--profile NAME] call <serviceRef> --max-amount-atomic N "
         "[--data JSON] [--file field=path]\n"
         "  quarnel [--base-url URL] [--profile NAME] orders get <orderId>\n"
         "  quarnel payments list [--since DURATION] [--journal URL]\n"
         "  quarnel [--profile NAME] signer import|status|delete\n"
         "  quarnel [--base-url URL] [--profile NAME] doctor\n"
         "\n"
         "Private keys are never accepted in flags, JSON, or environment variables.";
}

Result<void> App::run(const Context& ctx, const std::vector<std::string>& args) const {
  FlagSet flags("quarnel", stderr_);
  std::string baseURL, profile;
  flags.stringVar(&baseURL, "base-url", envOr("QUARNEL_BASE_URL", kDefaultBaseURL),
                  "Marketplace API base URL");
  flags.stringVar(&profile, "profile", envOr("QUARNEL_PROFILE", kDefaultProfile),
                  "local signer profile");
  flags.setOperandWords({"--help", "--version"});
  if (auto parsed = flags.parse(args); !parsed) return parsed;

  const std::vector<std::string>& words = flags.args();
  if (words.empty() || words[0] == "help" || words[0] == "--help") {
    return writeText(stdout_, usage() + "\n");
  }
  if (words[0] == "version" || words[0] == "--version") {
    return writeText(stdout_, std::string(kVersion) + "\n");
  }

  auto client = NewClient(baseURL, debugHTTPClient(stderr_), kDefaultHTTPTimeout, profile, {},
                          false, nullptr);
  if (!client) return fail(client.error());

  const std::string& command = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (command == "services") return services(ctx, *client, rest);
  if (command == "quote") return quote(ctx, *client, rest);
  if (command == "call") return call(ctx, *client, profile, rest);
  if (command == "orders") return orders(ctx, *client, rest);
  if (command == "payments") return payments(rest);
  if (command == "signer") return signer(profile, rest);
  if (command == "doctor") return doctor(ctx, *client, profile);
  return fail("unknown command " + quarnel::quote(command) + "; run `quarnel help`");
}

Result<void> App::orders(const Context& ctx, const Client& client,
                         const std::vector<std::string>& args) const {
  if (args.size() != 2 || args[0] != "get") return fail("usage: quarnel orders get <orderId>");
  auto order = client.GetOrder(ctx, args[1]);
  if (!order) return fail(order.error());
  return writeJSON(stdout_, *order);
}

}  // namespace quarnel::cli
