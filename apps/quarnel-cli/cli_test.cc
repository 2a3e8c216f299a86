// End-to-end runs of the built quarnel command: help, version, global options,
// dispatch, orders get, and the error line with exit status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/testing/local_server.h"
#include "quarnel/testing/subprocess.h"

namespace quarnel::testing {
namespace {

// The help cases compare standard output with this whole text, so any new command or option in the
// help must be added here. The entry for call is split over two literals with no newline between
// them and prints as one line.
const std::string kHelp =
    "quarnel \u2014 paid service marketplace CLI\n"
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
    "Private keys are never accepted in flags, JSON, or environment variables.\n";

// Runs quarnel with a clean environment for its own variables.
ProcessResult quarnel(const std::vector<std::string>& args,
                      std::map<std::string, std::string> env = {}) {
  ProcessOptions options;
  // Some tests pass these same names in env, so they rely on the runner removing the inherited
  // values before it sets the new ones.
  options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_DEBUG"};
  options.setEnv = std::move(env);
  return runProcess(QUARNEL_CLI_BINARY, args, options);
}

TEST(CliSpine, HelpAndVersionNeedNoClient) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Words after "help" are ignored, and so "help services" prints the general text. The --help and
  // --version options also work after another global option.
  const Case cases[] = {
      {{}, kHelp},
      {{"help"}, kHelp},
      {{"help", "services"}, kHelp},
      {{"--help"}, kHelp},
      {{"--profile", "work", "--help"}, kHelp},
      {{"version"}, "0.1.0\n"},
      {{"--version"}, "0.1.0\n"},
      {{"--profile", "work", "--version"}, "0.1.0\n"},
  };
  for (const Case& c : cases) {
    // An unusable base URL and profile in the environment change nothing here.
    const auto r = quarnel(c.args, {{"QUARNEL_BASE_URL", "ftp://x"}, {"QUARNEL_PROFILE", "a b"}});
    EXPECT_EQ(r.exitStatus, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    // The unusable environment values must not even cause a warning, so a user with a broken
    // set-up can still read the help.
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
  }
}

// Unlike --help, which prints kHelp and succeeds, -h is left to the flag parser: it lists the
// global options on the error stream and fails. The default shown for profile is the environment's
// value with its outer spaces removed, "work" and not "  work  ".
TEST(CliSpine, DashHWritesTheGlobalUsageAndFails) {
  const auto r = quarnel({"-h"}, {{"QUARNEL_PROFILE", "  work  "}});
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
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // Global options are checked before the command is looked up: "Services" with a bad base URL
  // reports the URL, and alone it reports the unknown command. "localhost:8080" is refused for
  // want of an http or https scheme. "orders list 1" gets the usage of get, and an id of three
  // spaces passes the word count but is then found to be blank. The parser names an option with
  // one dash, so "--colour" is reported as "-colour".
  const Case cases[] = {
      {{"--base-url", "ftp://x", "orders", "get", "1"}, {},
       "Error: base URL must be an absolute HTTP or HTTPS URL\n"},
      {{"--base-url", "localhost:8080", "Services"}, {},
       "Error: base URL must be an absolute HTTP or HTTPS URL\n"},
      {{"--profile", "a/b", "signer", "status"}, {},
       "Error: profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens\n"},
      {{"Services"}, {}, "Error: unknown command \"Services\"; run `quarnel help`\n"},
      {{"orders", "get"}, {}, "Error: usage: quarnel orders get <orderId>\n"},
      {{"orders", "get", "a", "b"}, {}, "Error: usage: quarnel orders get <orderId>\n"},
      {{"orders", "list", "1"}, {}, "Error: usage: quarnel orders get <orderId>\n"},
      {{"orders", "get", "   "}, {}, "Error: orderId is required\n"},
      {{"--colour"}, {},
       "flag provided but not defined: -colour\n"
       "Usage of quarnel:\n"
       "  -base-url string\n"
       "    \tMarketplace API base URL (default \"https://demo-api.quarnel.dev\")\n"
       "  -profile string\n"
       "    \tlocal signer profile (default \"default\")\n"
       "Error: flag provided but not defined: -colour\n"},
  };
  for (const Case& c : cases) {
    const auto r = quarnel(c.args, c.env);
    EXPECT_EQ(r.exitStatus, 1) << ::testing::PrintToString(c.args);
    // Standard output must stay empty on failure, so a script never mistakes an error for a
    // result.
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(CliSpine, ProfileFromEnvironmentIsTrimmedOrDefaulted) {
  // An invalid profile stops every command; a blank one becomes "default".
  EXPECT_EQ(quarnel({"orders", "get", " "}, {{"QUARNEL_PROFILE", "   "}}).err,
            "Error: orderId is required\n");
  // The blank order id serves as a probe: its error can appear only after the profile has been
  // accepted, and it is raised without needing a server. Outer spaces are trimmed here, so " work
  // " is valid.
  EXPECT_EQ(quarnel({"orders", "get", " "}, {{"QUARNEL_PROFILE", " work "}}).err,
            "Error: orderId is required\n");
  // Trimming leaves the space inside "w o", and the profile check refuses it before the order id
  // is looked at.
  EXPECT_EQ(quarnel({"orders", "get", " "}, {{"QUARNEL_PROFILE", "w o"}}).err,
            "Error: profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens\n");
}

// GoogleTest builds a new fixture for each test, so handlers, recorded requests and a stopped
// server do not carry over to the next one.
class CliOrders : public ::testing::Test {
 protected:
  LocalServer server;
};

TEST_F(CliOrders, PrintsTheOrderWithSortedKeysAndIndentation) {
  server.handle("GET", "/v1/orders/42", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"settled","id":"42","amount":2500,"note":"<a & b>",)"
                    R"("items":[],"meta":{"z":1.5,"a":null}})",
                    "application/json");
  });
  // The base URL's path never prefixes the API paths.
  const auto r = quarnel({"--base-url", server.baseURL() + "/prefix/", "orders", "get", "42"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"amount\": 2500,\n"
            "  \"id\": \"42\",\n"
            "  \"items\": [],\n"
            "  \"meta\": {\n"
            "    \"a\": null,\n"
            "    \"z\": 1.5\n"
            "  },\n"
            "  \"note\": \"<a & b>\",\n"
            "  \"status\": \"settled\"\n"
            "}\n");
}

TEST_F(CliOrders, EscapesTheIdentifierAsOneSegment) {
  // A catch-all handler answers whatever path is asked for, so a wrongly escaped id still reaches
  // the server and shows up in the target compared below.
  server.handleOther([](const httplib::Request&, httplib::Response& res) {
    res.set_content("null", "application/json");
  });
  const auto r = quarnel({"orders", "get", "a/b?c"}, {{"QUARNEL_BASE_URL", server.baseURL()}});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // A body of null is accepted as an answer and printed as it is, whereas an array is refused in
  // ReportsUnsuccessfulAnswers.
  EXPECT_EQ(r.out, "null\n");
  const auto requests = server.requests();
  // An assertion and not an expectation, because requests[0] on an empty list would be undefined
  // behaviour.
  ASSERT_EQ(requests.size(), 1u);
  // Left unescaped, the slash would split the id into two path segments and the question mark
  // would start a query string, so another resource would be asked for.
  EXPECT_EQ(requests[0].target, "/v1/orders/a%2Fb%3Fc");
}

TEST_F(CliOrders, ReportsUnsuccessfulAnswers) {
  server.handle("GET", "/v1/orders/7", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"order not found"})", "application/json");
  });
  server.handle("GET", "/v1/orders/8", [](const httplib::Request&, httplib::Response& res) {
    // The status is the default 200 and the body is well-formed JSON, but an order may not be an
    // array, so the command still has to fail.
    res.set_content("[1,2]", "application/json");
  });
  const auto missing = quarnel({"--base-url", server.baseURL(), "orders", "get", "7"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.out, "");
  // The message carries just the status; the server's own "order not found" text is not printed.
  EXPECT_EQ(missing.err, "Error: API request failed (HTTP 404)\n");
  const auto array = quarnel({"--base-url", server.baseURL(), "orders", "get", "8"});
  EXPECT_EQ(array.exitStatus, 1);
  EXPECT_EQ(array.err, "Error: API returned invalid JSON\n");
}

TEST_F(CliOrders, TransportFailureNamesTheRequest) {
  // The URL is taken while the server is running, since it is needed for the command and for the
  // expected message after the stop.
  const std::string base = server.baseURL();
  server.stop();
  const auto r = quarnel({"--base-url", base, "orders", "get", "9"});
  EXPECT_EQ(r.exitStatus, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // line describes the transport failure and is left open, as its wording can differ between
  // systems.
  EXPECT_EQ(r.err.rfind("Error: Get \"" + base + "/v1/orders/9\": ", 0), 0u) << r.err;
}

// QUARNEL_DEBUG traces each HTTP exchange on the error stream, secrets removed; the
// result on standard output is the same.
TEST_F(CliOrders, DebugTracesTheExchangeOnTheErrorStream) {
  server.handle("GET", "/v1/orders/42", [](const httplib::Request&, httplib::Response& res) {
    // Gives the trace a secret to hide; the last two checks look for its redacted line and for the
    // value itself.
    res.set_header("Set-Cookie", "sid=cookie-value");
    res.set_content(R"({"id":"42"})", "application/json");
  });
  const std::vector<std::string> args = {"--base-url", server.baseURL(), "orders", "get", "42"};
  // The run without the variable is the baseline that the quiet and traced outputs are compared
  // with.
  const auto plain = quarnel(args);
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  // Empty, "0" and blank all count as off, so setting the variable is not enough to turn tracing
  // on.
  for (const char* off : {"", "0", " "}) {
    const auto quiet = quarnel(args, {{"QUARNEL_DEBUG", off}});
    EXPECT_EQ(quiet.err, "") << "QUARNEL_DEBUG=" << off;
    EXPECT_EQ(quiet.out, plain.out);
  }
  const auto traced = quarnel(args, {{"QUARNEL_DEBUG", "1"}});
  EXPECT_EQ(traced.exitStatus, 0);
  EXPECT_EQ(traced.out, plain.out);
  // Only the start of the line is compared, because the time taken follows "in" and changes from
  // run to run.
  EXPECT_TRUE(traced.err.starts_with("debug: http: GET " + server.url("/v1/orders/42") +
                                     " -> 200 in "))
      << traced.err;
  EXPECT_TRUE(traced.err.contains("debug: http:   > Accept: application/json\n")) << traced.err;
  EXPECT_TRUE(traced.err.contains("debug: http:   < Set-Cookie: [redacted]\n")) << traced.err;
  // The redacted line alone would not prove the secret is gone, as the value could still be
  // printed elsewhere; this searches the whole trace.
  EXPECT_FALSE(traced.err.contains("cookie-value")) << traced.err;
}

}  // namespace
}  // namespace quarnel::testing
