// The programs when the marketplace's name stops resolving for a moment: a long-lived
// quarnel-mcp and quarnel, against the demonstration marketplace at a name that a name
// server run by the test answers (quarnel/testing/private_resolution.h), with the
// payment key in the throwaway keyring.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "quarnel/testing/demo_market_program.h"
#include "quarnel/testing/keyring_support.h"
#include "quarnel/testing/private_resolution.h"
#include "quarnel/testing/subprocess.h"

extern char** environ;

namespace quarnel::testing {
namespace {

namespace json = boost::json;
using Mode = NameServer::Mode;

// quarnel-mcp on pipes, kept running across the test's calls.
class McpProcess {
 public:
  // Starts the server with its standard input and output on pipes. If the pipes or the spawn fail,
  // the constructor does not throw: pid_ stays or becomes -1, and the test notices when ask()
  // returns null.
  explicit McpProcess(std::vector<std::string> args) {
    int in[2], out[2];
    // With O_CLOEXEC the child keeps only the two ends copied onto 0 and 1 below. Were it to
    // inherit the write end of its own input, closing in_ would never look like the end of input
    // and the destructor would wait forever.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), QUARNEL_MCP_BINARY);
    auto argv = pointers(args);
    auto env = environmentFor(cleanQuarnelEnvironment());
    auto envp = pointers(env);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Both pipes are closed before the wait, which has no time limit; waiting first would hang on a
  // server that is still reading.
  ~McpProcess() {
    ::close(in_);  // the end of its input ends the server
    ::close(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  // Sends one request and reads its answer, passing over notifications (null when none
  // came within a minute, or for a notification sent).
  json::value ask(const json::object& request) {
    // Serialized JSON escapes newlines inside strings, so the one added here is the only one and
    // marks the end of the message.
    const std::string line = json::serialize(request) + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    if (!request.contains("id")) return nullptr;
    for (;;) {
      std::string text;
      char c;
      // Reading byte by byte stops exactly at the newline, so nothing of a following message is
      // taken and no buffer has to survive between calls. The minute applies to each byte, not to
      // the whole line.
      pollfd ready{out_, POLLIN, 0};
      while (::poll(&ready, 1, 60000) > 0 && ::read(out_, &c, 1) == 1 && c != '\n') text += c;
      if (text.empty()) return nullptr;
      json::value answer = json::parse(text);
      // Requests go out one at a time, so the first message with an id is taken as the answer
      // without comparing the number.
      if (answer.is_object() && answer.as_object().contains("id")) return answer;
    }
  }

  // A tools/call's result.
  json::value call(std::string_view tool, json::object arguments) {
    // The ids begin at 1, because the test sends its initialize request with id 0.
    const json::value answer = ask({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"},
                                    {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}});
    // A JSON-RPC error has no "result", so it comes back as null, just like no answer at all.
    const auto* result = answer.is_object() ? answer.as_object().if_contains("result") : nullptr;
    return result ? *result : json::value(nullptr);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int id_ = 0;
};

// False for null too, so a test that expects success must also check that the result is not null.
bool isError(const json::value& result) {
  const auto* flag = result.is_object() ? result.as_object().if_contains("isError") : nullptr;
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

class NameResolutionOfTheMarketplace : public DemoMarketSuite {
 protected:
  static void SetUpTestSuite() {
    startSuite({.cli = QUARNEL_CLI_BINARY, .market = QUARNEL_DEMO_MARKET_BINARY,
                .profile = "default"});
  }
  void SetUp() override {
    DemoMarketSuite::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // code below would go on to use market_.
    if (HasFatalFailure()) return;
    ASSERT_FALSE(names_.address().empty()) << "the test name server cannot listen";
    setPrivateNameServer(names_.address(), 2);
    // The marketplace's URL with its address replaced by a name.
    const std::string& url = market_->baseURL();
    base_ = "http://market.test" + url.substr(url.rfind(':'));
  }

  NameServer names_;
  std::string base_;
};

TEST_F(NameResolutionOfTheMarketplace, ALongLivedServerServesTheNextCallsOnceTheNameResolvesAgain) {
  // The same process lives through the refusal and the recovery, so a failed lookup that it
  // remembered would show up in the later calls.
  McpProcess server({"--base-url", base_});
  ASSERT_FALSE(server
                   .ask({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                         {"params", {{"protocolVersion", "2025-06-18"},
                                     {"capabilities", json::object{}},
                                     {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}})
                   .is_null());
  (void)server.ask({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const json::object search{{"query", "echo"}};
  const json::object pay{{"serviceRef", "echo-json@2"},
                         {"params", {{"json", {{"text", "after the blip"}}}}},
                         {"maxAmountAtomic", "1000"}};

  names_.setMode(Mode::Refuse);
  for (const auto& [tool, arguments] : {std::pair{"search_services", search}, std::pair{"call_service", pay}}) {
    // The failure has to arrive as a tool result with isError set; a JSON-RPC error would become
    // null here and fail the check.
    const json::value failed = server.call(tool, arguments);
    EXPECT_TRUE(isError(failed)) << tool << ": " << failed;
    // This is libcurl's text for a failed lookup, so the call failed at the name and not for some
    // other reason.
    EXPECT_NE(json::serialize(failed).find("Could not resolve host: market.test"), std::string::npos)
        << tool << ": " << failed;
  }

  names_.setMode(Mode::Answer);
  // The first round shows recovery, the second that it lasts.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [tool, arguments] : {std::pair{"search_services", search}, std::pair{"call_service", pay}}) {
      const json::value served = server.call(tool, arguments);
      EXPECT_FALSE(served.is_null()) << tool;
      EXPECT_FALSE(isError(served)) << tool << ": " << served;
    }
  }
  const json::value ledger = market_->control("GET", "/_demo/ledger");
  ASSERT_TRUE(ledger.is_object());
  // One call_service in each of two rounds makes two payments; the attempt made while the name was
  // refused must add none.
  EXPECT_EQ(ledger.at("paymentHeadersReceived").as_int64(), 2) << ledger;
  EXPECT_EQ(ledger.at("paidCalls").as_int64(), 2) << ledger;
}

TEST_F(NameResolutionOfTheMarketplace, TheCommandWorksOnceTheNameResolvesAgain) {
  const std::vector<std::string> args = {"--base-url", base_, "services", "search", "echo"};
  names_.setMode(Mode::Refuse);
  // Each run is a new process, so unlike the test above nothing can carry over in memory from the
  // failed lookup.
  const ProcessResult failed = runProcess(QUARNEL_CLI_BINARY, args, cleanQuarnelEnvironment());
  EXPECT_NE(failed.exitStatus, 0);
  EXPECT_NE(failed.err.find("Could not resolve host: market.test"), std::string::npos) << failed.err;

  names_.setMode(Mode::Answer);
  const ProcessResult served = runProcess(QUARNEL_CLI_BINARY, args, cleanQuarnelEnvironment());
  EXPECT_EQ(served.exitStatus, 0) << served.err;
  // Exit status 0 alone would also fit an empty search, so the service's name must be in the
  // output.
  EXPECT_NE(served.out.find("echo-json"), std::string::npos) << served.out;
}

}  // namespace
}  // namespace quarnel::testing
