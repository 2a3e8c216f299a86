// How the quarnel-mcp program ends while a tool call is in flight: when its client
// stops reading (its standard output is closed) and when its input ends. The call is
// held in flight by a marketplace that accepts the connection and never answers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "running_server.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::RunningServer;
using testing::SilentMarket;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
    "\n";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
constexpr std::string_view kSearch =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
    R"("params":{"name":"search_services","arguments":{"query":"echo"}}})"
    "\n";

// Starts quarnel-mcp against `market` and leaves a search in flight there.
void startSlowCall(RunningServer& server, SilentMarket& market) {
  server.send(std::string(kInitialize));
  const std::optional<std::string> initialized = server.nextLine();
  ASSERT_TRUE(initialized);
  EXPECT_EQ(boost::json::parse(*initialized).at("id"), 0) << *initialized;
  server.send(std::string(kInitialized) + std::string(kSearch));
  ASSERT_TRUE(market.connected()) << "the search never reached the marketplace";
}

// Well below the HTTP time limit, which would otherwise end the call.
constexpr auto kPromptly = 10s;

TEST(Shutdown, AClientThatStopsReadingEndsTheProgramAtOnce) {
  std::signal(SIGPIPE, SIG_IGN);  // this test writes to the program's input
  SilentMarket market;
  RunningServer server({"--base-url", market.baseURL()});
  ASSERT_NO_FATAL_FAILURE(startSlowCall(server, market));

  // The input stays open and nothing more is sent: the closed output alone ends it.
  const auto closed = Clock::now();
  server.closeOutput();
  EXPECT_EQ(server.exitStatus(kPromptly), 0);
  EXPECT_LT(Clock::now() - closed, kPromptly);
}

TEST(Shutdown, TheEndOfInputCancelsTheCallInFlightAndAnswersIt) {
  std::signal(SIGPIPE, SIG_IGN);
  SilentMarket market;
  RunningServer server({"--base-url", market.baseURL()});
  ASSERT_NO_FATAL_FAILURE(startSlowCall(server, market));

  const auto closed = Clock::now();
  server.closeInput();
  const std::optional<std::string> line = server.nextLine();
  ASSERT_TRUE(line) << "the call was not answered";
  const boost::json::value answer = boost::json::parse(*line);
  EXPECT_EQ(answer.at("id"), 1) << *line;
  EXPECT_EQ(answer.at("result").at("isError"), true) << *line;
  EXPECT_FALSE(server.nextLine()) << "nothing follows the answer";
  EXPECT_EQ(server.exitStatus(kPromptly), 0);
  EXPECT_LT(Clock::now() - closed, kPromptly);
}

}  // namespace
}  // namespace quarnel
