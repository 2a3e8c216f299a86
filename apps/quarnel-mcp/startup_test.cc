// Start-up of the quarnel-mcp program: options, environment defaults, --version, the
// exit statuses and what reaches standard error.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "quarnel/testing/local_server.h"
#include "quarnel/testing/subprocess.h"

namespace quarnel {
namespace {

using testing::ProcessResult;

// Compared with the whole of standard error, so the closing newline is part of the expectation.
// The limit is tested from both sides: a profile of 65 letters ends with this text, and one of 64
// letters serves normally in ServesUntilTheInputEnds.
constexpr std::string_view kProfileMessage =
    "profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens\n";

// Gives the complete listing, which the tests compare byte for byte with standard error. Only the
// two defaults vary; the rest is fixed text, so adding an option to the program or rewording one
// means changing this string as well, in the listing's alphabetical order.
std::string usage(std::string_view baseURL, std::string_view profile) {
  return "Usage of quarnel-mcp:\n"
         "  -allow-asset value\n"
         "    \tpay only in this token (contract address); repeatable; with an amount guard "
         "and none given, only the network's known USDC\n"
         "  -allow-pay-to value\n"
         "    \tpay only this receiver address; repeatable\n"
         "  -allow-service value\n"
         "    \tpay only this service (slug or slug@version); repeatable\n"
         "  -base-url string\n"
         "    \tMarketplace API base URL (default \"" + std::string(baseURL) + "\")\n"
         "  -budget-atomic value\n"
         "    \trefuse a paid call that would take the payments of the --budget-window over "
         "this many atomic units (counted from the payment journal)\n"
         "  -budget-key string\n"
         "    \tthe name under which servers sharing a --journal database share one budget and "
         "rate limit (default the profile)\n"
         "  -budget-window value\n"
         "    \tthe rolling window of --budget-atomic and --pause-after-failures, e.g. 90m, "
         "24h, 7d (default 24h)\n"
         "  -confirm-above-atomic value\n"
         "    \task the user through the MCP client before paying more than this many atomic "
         "units\n"
         "  -file-root value\n"
         "    \tdirectory the MCP server may read for file inputs; repeatable\n"
         "  -journal string\n"
         "    \tkeep the payment journal, budget and rate limit in this PostgreSQL database "
         "(postgresql://user@host/db), shared by every server that names it; default "
         "$QUARNEL_JOURNAL, else the local journal file\n"
         "  -max-amount-atomic-per-call value\n"
         "    \trefuse a paid call whose catalog price exceeds this many atomic units\n"
         "  -max-paid-calls-per-minute value\n"
         "    \trefuse paid calls beyond this many in the last minute\n"
         "  -pause-after-failures value\n"
         "    \trefuse paid calls to a service after this many consecutive failed paid "
         "attempts to it\n"
         "  -profile string\n"
         "    \tlocal signer profile (default \"" + std::string(profile) + "\")\n"
         "  -version\n"
         "    \tprint version and exit\n";
}

// quarnel-mcp with the given words, environment and standard input (empty: the input
// ends at once). The QUARNEL_ variables come only from `env`.
ProcessResult mcp(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  std::string input = "") {
  testing::ProcessOptions options;
  // A value inherited from the shell that runs the tests could change the defaults in the listing,
  // or add trace lines where a test expects an empty standard error.
  options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_DEBUG", "QUARNEL_JOURNAL"};
  options.setEnv = std::move(env);
  options.stdinData = std::move(input);
  return testing::runProcess(QUARNEL_MCP_BINARY, args, options);
}

// The version is printed only once the whole command line has been accepted. A bad option after
// --version therefore still ends with status 2 and prints no version, while a bad profile or base
// URL does no harm, because those are judged later.
TEST(Startup, VersionIsPrintedAfterTheOptionsAreRead) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, 0, "0.1.0\n"},
      {{"-version=true"}, 0, "0.1.0\n"},
      // The client is never built, so its settings are not judged.
      {{"--profile", std::string(65, 'p'), "--base-url", "ftp://x", "--version"}, 0, "0.1.0\n"},
      {{"--version=false"}, 0, ""},
      {{"--version", "--file-root", ""}, 2, ""},
      {{"--version", "--file-root=\u3000\n"}, 2, ""},
      {{"--version", "--nope"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // No input is given, so the --version=false case goes on to serve, meets the end of its input
    // at once and leaves with status 0 and no output.
    const ProcessResult run = mcp(c.args);
    EXPECT_EQ(run.exitStatus, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    // The failing cases do write to standard error. Their exact text is the subject of the next
    // test, so only a silent success is checked here.
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST(Startup, OptionErrorsEndWithStatusTwoAndTheUsage) {
  // The cases set no environment variables, so the listing carries the built-in defaults.
  const std::string listing = usage("https://demo-api.quarnel.dev", "default");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Options are given with two hyphens, but the messages name them with one. Both ways of passing
  // a value are covered, as a separate word and after an equals sign. In the case with two file
  // roots the first is valid and the second is empty, which shows that a good value does not
  // excuse a later bad one. A tab in a refused value is printed as the escape \t.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope\n"},
      {{"--profile"}, "flag needs an argument: -profile\n"},
      {{"---profile=x"}, "bad flag syntax: ---profile=x\n"},
      {{"--version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error\n"},
      {{"--file-root", "/tmp", "--file-root", ""},
       "invalid value \"\" for flag -file-root: file root cannot be empty\n"},
      {{"--file-root= \t"},
       "invalid value \" \\t\" for flag -file-root: file root cannot be empty\n"},
      // The operator guards refuse what they could not enforce as meant.
      {{"--budget-atomic", "0"},
       "invalid value \"0\" for flag -budget-atomic: want a positive base-10 integer of atomic "
       "units\n"},
      {{"--max-amount-atomic-per-call=1e6"},
       "invalid value \"1e6\" for flag -max-amount-atomic-per-call: want a positive base-10 "
       "integer of atomic units\n"},
      {{"--budget-window", "1w"},
       "invalid value \"1w\" for flag -budget-window: want a positive number with a unit s, m, "
       "h or d (e.g. 90m, 24h, 7d)\n"},
      {{"--allow-pay-to", "0x12"},
       "invalid value \"0x12\" for flag -allow-pay-to: want a 0x-prefixed address of 40 "
       "hexadecimal digits\n"},
      {{"--allow-service", "scan@v2"},
       "invalid value \"scan@v2\" for flag -allow-service: want a service slug or "
       "slug@version\n"},
      {{"--pause-after-failures", "-3"},
       "invalid value \"-3\" for flag -pause-after-failures: want a positive whole number "
       "below 10^9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult run = mcp(c.args);
    EXPECT_EQ(run.exitStatus, 2);
    // Full equality also fixes the order, message first and listing second, and rules out extra
    // lines.
    EXPECT_EQ(run.err, c.message + listing);
    EXPECT_EQ(run.out, "");
  }
}

// The usage listing shows the defaults that the environment gave.
TEST(Startup, HelpShowsTheEnvironmentDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string baseURL;
    std::string profile;
  };
  // A variable holding only white space counts as unset, so a tab between spaces still gives the
  // profile "default". Otherwise the surrounding white space is removed before the value is shown:
  // " alice " is listed as "alice".
  const Case cases[] = {
      {{}, "https://demo-api.quarnel.dev", "default"},
      {{{"QUARNEL_PROFILE", " \t "}, {"QUARNEL_BASE_URL", "\n"}},
       "https://demo-api.quarnel.dev",
       "default"},
      {{{"QUARNEL_PROFILE", " alice "}, {"QUARNEL_BASE_URL", " http://127.0.0.1:9/api "}},
       "http://127.0.0.1:9/api",
       "alice"},
      // The journal's URL may hold a password: the listing never shows it.
      {{{"QUARNEL_JOURNAL", "postgresql://agent:s3cret@db/fleet"}},
       "https://demo-api.quarnel.dev",
       "default"},
  };
  for (const Case& c : cases) {
    for (const std::string help : {"-h", "--help"}) {
      SCOPED_TRACE(help + " " + c.profile);
      const ProcessResult run = mcp({help}, c.env);
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(run.err, usage(c.baseURL, c.profile));
      EXPECT_EQ(run.out, "");
    }
  }
}

// Here the options themselves parse, but a setting is refused afterwards. That gives status 1 and
// the message alone, without the usage listing that accompanies status 2.
TEST(Startup, AClientThatCannotBeBuiltEndsWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The profile rule holds wherever the value came from: the first and third cases pass it as an
  // option, the second through the environment. They break it by length (65 letters), by a space
  // and by a slash.
  const Case cases[] = {
      {{"--profile", std::string(65, 'p')}, {}, std::string(kProfileMessage)},
      {{}, {{"QUARNEL_PROFILE", "two words"}}, std::string(kProfileMessage)},
      {{"--profile", "a/b"}, {}, std::string(kProfileMessage)},
      {{"--base-url", "ftp://example.test"}, {},
       "base URL must be an absolute HTTP or HTTPS URL\n"},
      // A password on the command line is readable by every user of the machine (ps).
      {{"--journal", "postgresql://agent:s3cret@/fleet?host=/nonexistent-quarnel"}, {},
       "--journal must not hold a password: a command line can be read by every user of this "
       "machine; keep the password in ~/.pgpass (mode 0600) or PGPASSWORD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A ping is waiting on standard input, so the empty output checked below shows that the
    // program stopped before it answered any request.
    const ProcessResult run = mcp(c.args, c.env, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// Serving: answers on standard output, one per line, until the input ends; then
// status 0 and nothing on standard error. Words after the options are ignored, and
// file roots are not checked at start.
TEST(Startup, ServesUntilTheInputEnds) {
  // With no requests at all, reaching the end of the input is a normal end and not a failure.
  const ProcessResult idle = mcp({});
  EXPECT_EQ(idle.exitStatus, 0);
  EXPECT_EQ(idle.out, "");
  EXPECT_EQ(idle.err, "");

  // "operand" is the first word that is not an option, so reading of options stops there and the
  // following --nope is ignored, though on its own it would end with status 2. The last request
  // has no newline after it: a final line closed by the end of the input must be answered too.
  const ProcessResult run =
      mcp({"--profile", std::string(64, 'p'), "--file-root", "/no/such/dir", "--file-root",
           " /tmp ", "operand", "--nope"},
          {},
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
          R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
          "\n"
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
          "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  std::vector<boost::json::value> answers;
  std::istringstream lines(run.out);
  // A line that is not JSON makes parse throw, which fails the test, so stray text on standard
  // output cannot pass unnoticed.
  for (std::string line; std::getline(lines, line);) answers.push_back(boost::json::parse(line));
  // Three messages go in but two answers come out, since a notification gets no reply. ASSERT
  // stops the test here on a wrong count, before the answers are indexed.
  ASSERT_EQ(answers.size(), 2u) << run.out;
  // The name given in the protocol differs from the program's name, quarnel-mcp.
  EXPECT_EQ(answers[0].at("result").at("serverInfo").at("name"), "quarnel-buyer");
  EXPECT_EQ(answers[1], boost::json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
}

// QUARNEL_DEBUG traces each HTTP exchange of a tool call on standard error; standard
// output keeps only the MCP messages.
TEST(Startup, DebugTraceGoesToStandardErrorOnly) {
  testing::LocalServer market;
  // An empty catalogue is enough: the test needs one successful HTTP exchange to trace, not a
  // result to inspect.
  market.handle("GET", "/v1/products", [](const auto&, auto& res) {
    res.set_content(R"({"products": []})", "application/json");
  });
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
      R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_services",)"
      R"("arguments":{}}})"
      "\n";
  // Options are built by hand because the mcp helper has no way to hold standard input open.
  testing::ProcessOptions options;
  options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE"};
  options.setEnv = {{"QUARNEL_DEBUG", "1"}};
  options.stdinData = input;
  // The two lines are the answers to initialize and to the tool call, so the input closes only
  // after the second has arrived.
  options.closeStdinAfterLines = 2;  // the end of input would cancel the call
  const ProcessResult run =
      testing::runProcess(QUARNEL_MCP_BINARY, {"--base-url", market.baseURL()}, options);
  EXPECT_EQ(run.exitStatus, 0);
  // The text after "in " is not fixed, so only the start of the trace is compared.
  EXPECT_TRUE(run.err.starts_with("debug: http: GET " + market.url("/v1/products") + " -> 200 in "))
      << run.err;
  std::istringstream lines(run.out);
  int answers = 0;
  for (std::string line; std::getline(lines, line); ++answers) {
    EXPECT_NO_THROW(boost::json::parse(line)) << line;
  }
  // The trace must not add lines here: one answer for each of the two requests, none for the
  // notification.
  EXPECT_EQ(answers, 2) << run.out;
  EXPECT_FALSE(run.out.contains("debug:"));
}

}  // namespace
}  // namespace quarnel
