// quarnel-mcp: the paid service marketplace for AI agents, as an MCP server on
// standard input and output. It never accepts a private key: payments are signed with
// the keyring key of its profile, and files are read only below its --file-root
// directories.
//
// Exit status: 0 when the input ends (or for --version and --help), 1 when the client
// cannot be built or serving fails, 2 for an option error.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/client.h"
#include "quarnel/env.h"
#include "quarnel/flagset.h"
#include "quarnel/http_trace.h"
#include "quarnel/signer.h"
#include "quarnel/text.h"
#include "tools.h"

namespace quarnel {
namespace {

// The repeatable --file-root: each use is trimmed and must not be empty; the roots
// keep their command-line order. They are not checked for existence here.
class stringList final : public FlagValue {
 public:
  explicit stringList(std::vector<std::string>* roots) : roots_(roots) {}

  Result<void> set(std::string_view text) override {
    const std::string_view root = trimSpace(text);
    if (root.empty()) return fail("file root cannot be empty");
    roots_->emplace_back(root);
    return {};
  }

  [[nodiscard]] std::string string() const override {
    std::string joined;
    for (const std::string& root : *roots_) {
      if (!joined.empty()) joined += ':';
      joined += root;
    }
    return joined;
  }

 private:
  std::vector<std::string>* roots_;
};

// With QUARNEL_DEBUG set, an HTTP client that writes a trace of every exchange, its
// secrets removed, to standard error (standard output carries only MCP messages);
// otherwise none, and the library's default applies. Tool calls run at the same time,
// so each exchange's lines are written whole.
std::shared_ptr<const HttpClient> debugHTTPClient() {
  const char* debug = std::getenv("QUARNEL_DEBUG");
  if (debug == nullptr || !DebugTraceRequested(debug)) return nullptr;
  return NewTracingHTTPClient(kDefaultHTTPTimeout, [](const HttpExchangeTrace& trace) {
    static std::mutex lock;
    const std::scoped_lock held(lock);
    std::cerr << FormatHttpTrace(trace) << std::flush;
  });
}

// A fatal message: the error's text as one line, nothing else.
int fatal(const Error& error) {
  std::cerr << error.text() << '\n' << std::flush;
  return 1;
}

int run(const std::vector<std::string>& args) {
  std::string baseURL;
  std::string profile;
  bool version = false;
  std::vector<std::string> fileRoots;
  stringList roots(&fileRoots);

  FlagSet flags("quarnel-mcp", std::cerr);
  flags.stringVar(&baseURL, "base-url", envOr("QUARNEL_BASE_URL", kDefaultBaseURL),
                  "Marketplace API base URL");
  flags.stringVar(&profile, "profile", envOr("QUARNEL_PROFILE", kDefaultProfile),
                  "local signer profile");
  flags.boolVar(&version, "version", false, "print version and exit");
  flags.var(&roots, "file-root",
            "directory the MCP server may read for file inputs; repeatable");
  if (Result<void> parsed = flags.parse(args); !parsed) {
    // The reader has already written its message and the usage listing.
    return parsed.error().is(ErrHelp) ? 0 : 2;
  }

  if (version) {
    std::cout << kServerVersion << '\n' << std::flush;
    return std::cout ? 0 : 1;
  }

  Result<Client> client = NewClient(baseURL, debugHTTPClient(), kDefaultHTTPTimeout, profile,
                                    std::move(fileRoots), true, nullptr);
  if (!client) return fatal(client.error());
  Result<mcp::Server> server = newServer(*client);
  if (!server) return fatal(server.error());
  if (Result<void> served = server->serve(Context::background(), 0, 1); !served) {
    return fatal(served.error());
  }
  return 0;
}

}  // namespace
}  // namespace quarnel

int main(int argc, char** argv) {
  // A client that goes away must end serving with a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // MCP clients start their servers without the session bus in the environment.
  (void)quarnel::UseUserSessionBus();
  return quarnel::run(std::vector<std::string>(argv + 1, argv + argc));
}
