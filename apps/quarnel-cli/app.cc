/*
 * Turns a command line into one call of a command function. The global options are parsed first,
 * with defaults taken from the environment, and the first word left over is looked up in a
 * constant table. An entry that needs no client runs at once; otherwise the client is built from
 * the options and lent to the command by pointer. The table and the usage text are kept
 * separately, so a new client command has to be added to both.
 */
#include "app.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "commands.h"
#include "output.h"
#include "quarnel/base/env.h"
#include "quarnel/base/text.h"
#include "quarnel/flagset/flagset.h"
#include "quarnel/sdk/http_trace.h"
#include "quarnel/sdk/signer.h"

namespace quarnel::cli {
namespace {

// With QUARNEL_DEBUG set, an HTTP client that writes a trace of every exchange, its
// secrets removed, to the error stream; otherwise none, and the library's default
// applies.
std::shared_ptr<const HttpClient> debugHTTPClient(std::ostream& errors) {
  const char* debug = std::getenv("QUARNEL_DEBUG");
  if (debug == nullptr || !DebugTraceRequested(debug)) return nullptr;
  // The callback keeps a reference to `errors`, so the stream must outlive the client that holds
  // the callback.
  return NewTracingHTTPClient(kDefaultHTTPTimeout, [&errors](const HttpExchangeTrace& trace) {
    errors << FormatHttpTrace(trace) << std::flush;
  });
}

// The words after the name are ignored, so `help services` prints the same text as `help`.
Result<void> helpCommand(const App& app, const Invocation&) {
  return writeText(app.stdout_, app.usage() + "\n");
}

Result<void> versionCommand(const App& app, const Invocation&) {
  return writeText(app.stdout_, std::string(kVersion) + "\n");
}

constexpr Command kCommands[] = {
    {"services", servicesCommand},
    {"quote", quoteCommand},
    {"call", callCommand},
    {"orders", ordersCommand},
    {"payments", paymentsCommand},
    {"signer", signerCommand},
    {"doctor", doctorCommand},
    {"help", helpCommand, false},
    {"--help", helpCommand, false},
    {"version", versionCommand, false},
    {"--version", versionCommand, false},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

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
         "  quarnel payments reconcile [--rpc NETWORK=URL ...] [--journal URL]\n"
         "  quarnel [--profile NAME] signer import|status|delete\n"
         "  quarnel [--base-url URL] [--profile NAME] doctor\n"
         "\n"
         "Private keys are never accepted in flags, JSON, or environment variables.";
}

Result<void> App::run(const Context& ctx, const std::vector<std::string>& args) const {
  FlagSet flags("quarnel", stderr_);
  std::string baseURL, profile;
  // The environment supplies only the default, so an option on the command line wins over it. The
  // listing for -h shows that default too.
  flags.stringVar(&baseURL, "base-url", envOr("QUARNEL_BASE_URL", kDefaultBaseURL),
                  "Marketplace API base URL");
  flags.stringVar(&profile, "profile", envOr("QUARNEL_PROFILE", kDefaultProfile),
                  "local signer profile");
  // As operands these two words reach the table, which has entries for them, instead of being
  // refused as undefined options the way --colour is.
  flags.setOperandWords({"--help", "--version"});
  QUARNEL_TRY(flags.parse(args));

  // No words at all ask for help.
  const std::vector<std::string>& words = flags.args();
  const std::string_view name = words.empty() ? std::string_view("help") : words[0];
  const auto found = std::ranges::find(kCommands, name, &Command::name);
  // The invocation refers to the local `profile` and, later, the local client, so a command must
  // not keep it after returning. The empty check guards `begin() + 1`, which is invalid on an
  // empty vector.
  Invocation invocation{.ctx = ctx,
                        .client = nullptr,
                        .profile = profile,
                        .args = words.empty() ? std::vector<std::string>()
                                              : std::vector<std::string>(words.begin() + 1,
                                                                         words.end())};
  // `found` may be the end iterator, so that comparison has to come before the dereference.
  if (found != std::ranges::end(kCommands) && !found->needsClient) {
    return found->run(*this, invocation);
  }

  ClientOptions options;
  options.BaseURL = baseURL;
  options.Http = debugHTTPClient(stderr_);
  options.TimeLimit = kDefaultHTTPTimeout;
  options.Profile = profile;
  QUARNEL_TRY(const Client client, NewClient(std::move(options)));
  if (found == std::ranges::end(kCommands)) {
    return fail("unknown command " + quarnel::quote(name) + "; run `quarnel help`");
  }
  invocation.client = &client;
  return found->run(*this, invocation);
}

}  // namespace quarnel::cli
