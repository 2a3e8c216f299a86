// What large messages cost the quarnel-mcp program in memory: a line of many small
// values is refused before it is parsed, even while every worker is busy and requests
// wait in the queue, and the memory a large message needed is given back afterwards.
#include <csignal>
#include <iostream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "running_server.h"

namespace quarnel {
namespace {

using testing::RunningServer;
using testing::SilentMarket;

constexpr std::size_t kWorkers = 16;

std::string request(const std::string& id, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"search_services","arguments":)" +
         arguments + "}}\n";
}

// A tools/call line of about 31 MiB: one text, or sixteen million small numbers.
std::string largeLine(const std::string& id, bool numbers) {
  constexpr std::size_t kBytes = std::size_t{31} << 20;
  std::string pad;
  if (numbers) {
    pad.reserve(kBytes + 2);
    pad += '[';
    while (pad.size() < kBytes) pad += "1,";
    pad.back() = ']';
  } else {
    pad = '"' + std::string(kBytes, 'a') + '"';
  }
  return request(id, R"({"query":"x","pad":)" + pad + "}");
}

boost::json::value nextMessage(RunningServer& server) {
  const std::optional<std::string> line = server.nextLine();
  if (!line) {
    ADD_FAILURE() << "no answer";
    return nullptr;
  }
  return boost::json::parse(*line);
}

TEST(LargeMessages, ManyValuesAreRefusedUnparsedAndMemoryComesBack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "bounds on resident memory: AddressSanitizer keeps freed memory in "
                  "quarantine and adds shadow memory";
#endif
  std::signal(SIGPIPE, SIG_IGN);
  SilentMarket market;
  RunningServer server({"--base-url", market.baseURL()});
  server.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
              R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n");
  ASSERT_EQ(nextMessage(server).at("id"), 0);
  // Every worker waits on the silent marketplace.
  for (std::size_t i = 1; i <= kWorkers; ++i) {
    server.send(request(std::to_string(i), R"({"query":"busy"})"));
  }
  for (std::size_t i = 0; i < kWorkers; ++i) ASSERT_TRUE(market.connected());
  const long before = server.memoryKiB("VmRSS");

  // Three lines of small numbers, each refused as it is read.
  for (const char* id : {"101", "102", "103"}) {
    server.send(largeLine(id, true));
    const boost::json::value refused = nextMessage(server);
    EXPECT_EQ(refused.at("error").at("code"), -32600) << refused;
    EXPECT_EQ(refused.at("error").at("message"),
              "invalid request: message line holds more than 1048576 JSON values");
  }
  server.send(R"({"jsonrpc":"2.0","id":"ping","method":"ping"})" "\n");
  EXPECT_EQ(nextMessage(server).at("id"), "ping");
  // What the lines needed while they were read is given back.
  const long heldMiB = (server.memoryKiB("VmRSS") - before) >> 10;
  EXPECT_LT(heldMiB, 16) << "resident memory held after the lines of numbers";

  // One large text is an ordinary request: it waits for a worker in the queue.
  server.send(largeLine("100", false));
  server.send(R"({"jsonrpc":"2.0","id":"ping2","method":"ping"})" "\n");
  EXPECT_EQ(nextMessage(server).at("id"), "ping2");
  // The text's line, its value and the reader's buffers, with room to spare; the
  // numbers as values would have taken more than a gigabyte.
  const long peakMiB = server.memoryKiB("VmHWM") >> 10;
  EXPECT_LT(peakMiB, 200) << "peak resident memory";
  std::cout << "held " << heldMiB << " MiB after the lines of numbers; peak " << peakMiB
            << " MiB\n";

  server.closeInput();
  EXPECT_EQ(server.exitStatus(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace quarnel
