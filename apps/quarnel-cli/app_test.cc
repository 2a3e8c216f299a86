// End-to-end runs of the built quarnel command: help, version, global options,
// dispatch through the command table, and the error line with exit status 1.
#include "app.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarnel/testing/local_server.h"
#include "quarnel_program.h"

namespace quarnel::testing {
namespace {

// The help text: the usage and a line feed.
std::string help() { return cli::App{0, std::cout, std::cerr}.usage() + "\n"; }

TEST(CliSpine, HelpAndVersionNeedNoClient) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, help()},
      {{"help"}, help()},
      {{"help", "services"}, help()},
      {{"--help"}, help()},
      {{"--profile", "work", "--help"}, help()},
      {{"version"}, "0.1.0\n"},
      {{"--version"}, "0.1.0\n"},
      {{"--profile", "work", "--version"}, "0.1.0\n"},
  };
  for (const Case& c : cases) {
    // An unusable base URL and profile in the environment change nothing here.
    const auto r =
        runQuarnel(c.args, {{"QUARNEL_BASE_URL", "ftp://x"}, {"QUARNEL_PROFILE", "a b"}});
    EXPECT_EQ(r.exitStatus, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
  }
}

// Each usage line names a command of the dispatch table, and each command that the
// table runs after building the client has its usage line; help and version run
// without one (above).
TEST(CliSpine, UsageNamesTheCommandsOfTheDispatchTable) {
  const std::string usage = cli::App{0, std::cout, std::cerr}.usage();
  std::set<std::string> named;
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  quarnel ")) continue;
    // Without the bracketed options, the word after "quarnel" is the command.
    std::istringstream words(std::regex_replace(line, std::regex(R"(\[[^\]]*\])"), ""));
    std::string program, command;
    words >> program >> command;
    named.insert(command);
  }
  std::set<std::string> dispatched;
  for (const cli::Command& command : cli::commands()) {
    if (command.needsClient) dispatched.emplace(command.name);
  }
  EXPECT_EQ(named, dispatched);
  EXPECT_TRUE(usage.ends_with(
      "\n\nPrivate keys are never accepted in flags, JSON, or environment variables."))
      << usage;
}

TEST(CliSpine, DashHWritesTheGlobalUsageAndFails) {
  const auto r = runQuarnel({"-h"}, {{"QUARNEL_PROFILE", "  work  "}});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Usage of quarnel:\n"
            "  -base-url string\n"
            "    \tMarketplace API base URL (default \"https://demo-api.quarnel.dev\")\n"
            "  -profile string\n"
            "    \tlocal signer profile (default \"work\")\n"
            "Error: flag: help requested\n");
}

TEST(CliSpine, FailuresPrintOneErrorLine) {
  const FailingRun runs[] = {
      {{"--base-url", "ftp://x", "orders", "get", "1"},
       "Error: base URL must be an absolute HTTP or HTTPS URL\n"},
      {{"--base-url", "localhost:8080", "Services"},
       "Error: base URL must be an absolute HTTP or HTTPS URL\n"},
      {{"--profile", "a/b", "signer", "status"},
       "Error: profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens\n"},
      {{"--profile", "a/b", "payments", "list"},
       "Error: profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens\n"},
      {{"Services"}, "Error: unknown command \"Services\"; run `quarnel help`\n"},
      {{"--colour"},
       "flag provided but not defined: -colour\n"
       "Usage of quarnel:\n"
       "  -base-url string\n"
       "    \tMarketplace API base URL (default \"https://demo-api.quarnel.dev\")\n"
       "  -profile string\n"
       "    \tlocal signer profile (default \"default\")\n"
       "Error: flag provided but not defined: -colour\n"},
  };
  expectFailures(runs);
}

TEST(CliSpine, ProfileFromEnvironmentIsTrimmedOrDefaulted) {
  // An invalid profile stops every command; a blank one becomes "default".
  EXPECT_EQ(runQuarnel({"orders", "get", " "}, {{"QUARNEL_PROFILE", "   "}}).err,
            "Error: orderId is required\n");
  EXPECT_EQ(runQuarnel({"orders", "get", " "}, {{"QUARNEL_PROFILE", " work "}}).err,
            "Error: orderId is required\n");
  EXPECT_EQ(runQuarnel({"orders", "get", " "}, {{"QUARNEL_PROFILE", "w o"}}).err,
            "Error: profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens\n");
}

// QUARNEL_DEBUG traces each HTTP exchange on the error stream, secrets removed; the
// result on standard output is the same.
TEST(CliSpine, DebugTracesTheExchangeOnTheErrorStream) {
  LocalServer server;
  server.handle("GET", "/v1/orders/42", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=cookie-value");
    res.set_content(R"({"id":"42"})", "application/json");
  });
  const std::vector<std::string> args = {"--base-url", server.baseURL(), "orders", "get", "42"};
  const auto plain = runQuarnel(args);
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  for (const char* off : {"", "0", " "}) {
    const auto quiet = runQuarnel(args, {{"QUARNEL_DEBUG", off}});
    EXPECT_EQ(quiet.err, "") << "QUARNEL_DEBUG=" << off;
    EXPECT_EQ(quiet.out, plain.out);
  }
  const auto traced = runQuarnel(args, {{"QUARNEL_DEBUG", "1"}});
  EXPECT_EQ(traced.exitStatus, 0);
  EXPECT_EQ(traced.out, plain.out);
  EXPECT_TRUE(traced.err.starts_with("debug: http: GET " + server.url("/v1/orders/42") +
                                     " -> 200 in "))
      << traced.err;
  EXPECT_TRUE(traced.err.contains("debug: http:   > Accept: application/json\n")) << traced.err;
  EXPECT_TRUE(traced.err.contains("debug: http:   < Set-Cookie: [redacted]\n")) << traced.err;
  EXPECT_FALSE(traced.err.contains("cookie-value")) << traced.err;
}

}  // namespace
}  // namespace quarnel::testing
