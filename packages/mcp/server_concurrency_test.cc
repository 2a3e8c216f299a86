#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "json_value.h"
#include "quarnel/mcp/schema.h"
#include "quarnel/mcp/server.h"
#include "test_support.h"

namespace quarnel::mcp {
namespace {
namespace json = boost::json;
using test::callTool;
using test::request;

json::object refInput() { return recordSchema({{.name = "ref", .schema = stringSchema()}}); }

std::string refOf(const json::object& arguments) {
  return std::string(arguments.at("ref").as_string());
}

// A tool whose calls block until `release` opens, after counting down `started`; each
// answers with a long text so that answers written at once would interleave unless
// each is written whole.
Tool gatedTool(std::latch& started, std::latch& release) {
  return Tool{.name = "gated",
              .inputSchema = refInput(),
              .outputSchema = anyObjectSchema(),
              .call = [&started, &release](const Context&, const json::object& arguments)
                  -> Result<json::value> {
                started.count_down();
                release.wait();
                const std::string ref = refOf(arguments);
                return json::object{{"ref", ref}, {"bulk", std::string(100'000, ref.back())}};
              }};
}

// A tool whose calls wait until their request is cancelled, or the test gives up.
Tool waitingTool(std::latch& started, const std::atomic<bool>& giveUp) {
  return Tool{.name = "waiting",
              .inputSchema = refInput(),
              .call = [&started, &giveUp](const Context& ctx,
                                          const json::object&) -> Result<json::value> {
                started.count_down();
                while (!ctx.done() && !giveUp) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (!ctx.done()) return fail("not cancelled");
                return fail(*ctx.err());
              }};
}

// Waits until `latch` opens; gives up after a minute so that a fault cannot hang the
// suite.
[[nodiscard]] bool opens(std::latch& latch) {
  for (int i = 0; i < 60'000 && !latch.try_wait(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return latch.try_wait();
}

// Opens a latch when the test ends, however it ends, so that no call stays blocked.
class OpenOnExit {
 public:
  explicit OpenOnExit(std::latch& latch) : latch_(latch) {}
  ~OpenOnExit() { open(); }
  void open() {
    if (!opened_) latch_.count_down();
    opened_ = true;
  }

 private:
  std::latch& latch_;
  bool opened_ = false;
};

std::string resultText(const json::value& answer) {
  return std::string(answer.at("result").at("content").at(0).at("text").as_string());
}

TEST(ServerConcurrency, SlowCallsDoNotHoldUpOtherRequests) {
  constexpr int kCalls = 4;
  constexpr int kPings = 6;
  std::latch started(kCalls);
  std::latch release(1);
  Server server({"s", "1"});
  ASSERT_TRUE(server.addTool(gatedTool(started, release)));

  test::PipeServer pipe(server);
  OpenOnExit gate(release);
  for (int i = 0; i < kCalls; ++i) {
    pipe.send(callTool(std::to_string(i), "gated", R"({"ref":"call)" + std::to_string(i) + R"("})"));
  }
  ASSERT_TRUE(opens(started)) << "the calls do not run at the same time";
  for (int i = 0; i < kPings; ++i) pipe.send(request("\"ping" + std::to_string(i) + "\"", "ping"));

  // No call can answer before the release, so these are the pings.
  std::set<std::string> pings;
  for (int i = 0; i < kPings; ++i) {
    const json::value answer = pipe.next();
    EXPECT_EQ(answer.at("result"), json::object()) << json::serialize(answer);
    pings.insert(std::string(answer.at("id").as_string()));
  }
  EXPECT_EQ(pings.size(), std::size_t{kPings});

  gate.open();
  std::set<std::int64_t> calls;
  for (int i = 0; i < kCalls; ++i) {
    const json::value answer = pipe.next();
    const std::int64_t id = answer.at("id").as_int64();
    calls.insert(id);
    const json::value& content = answer.at("result").at("structuredContent");
    EXPECT_EQ(content.at("ref").as_string(), "call" + std::to_string(id));
    EXPECT_EQ(content.at("bulk").as_string().size(), 100'000u);
    EXPECT_EQ(resultText(answer), compactJson(content));
  }
  EXPECT_EQ(calls.size(), std::size_t{kCalls});
  EXPECT_TRUE(pipe.finish());
}

TEST(ServerConcurrency, CancellationReachesOnlyTheNamedRequest) {
  std::latch started(2);
  std::atomic<bool> giveUp = false;
  Server server({"s", "1"});
  ASSERT_TRUE(server.addTool(waitingTool(started, giveUp)));

  test::PipeServer pipe(server);
  struct GiveUpOnExit {
    std::atomic<bool>& flag;
    ~GiveUpOnExit() { flag = true; }
  } guard{giveUp};
  pipe.send(callTool("1", "waiting", R"({"ref":"number"})"));
  pipe.send(callTool(R"("1")", "waiting", R"({"ref":"text"})"));
  ASSERT_TRUE(opens(started)) << "the calls do not run at the same time";

  const auto cancel = [&pipe](std::string_view id) {
    pipe.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
              std::string(id) + R"(,"reason":"user stopped it"}})" "\n");
  };
  cancel(R"("unknown")");
  cancel(R"("1")");
  json::value answer = pipe.next();
  EXPECT_EQ(answer.at("id"), "1");
  EXPECT_EQ(compactJson(answer.at("result")),
            R"({"content":[{"type":"text","text":"context canceled"}],"isError":true})");

  // The other request is still running: a ping overtakes it.
  pipe.send(request("2", "ping"));
  EXPECT_EQ(pipe.next().at("id"), 2);

  cancel("1");
  answer = pipe.next();
  EXPECT_EQ(answer.at("id"), 1);
  EXPECT_EQ(resultText(answer), "context canceled");
  EXPECT_TRUE(pipe.finish());
}

// An input text that tells when its reader has reached its end.
class SignallingInput : public std::stringbuf {
 public:
  SignallingInput(const std::string& text, std::latch& ended)
      : std::stringbuf(text, std::ios::in), ended_(ended) {}

 protected:
  int_type underflow() override {
    const int_type c = std::stringbuf::underflow();
    if (traits_type::eq_int_type(c, traits_type::eof()) && !signalled_.test_and_set()) {
      ended_.count_down();
    }
    return c;
  }

 private:
  std::latch& ended_;
  std::atomic_flag signalled_;
};

TEST(ServerConcurrency, TheEndOfInputWaitsForCallsInFlight) {
  std::latch inputEnded(1);
  Server server({"s", "1"});
  ASSERT_TRUE(server.addTool(Tool{
      .name = "slow",
      .inputSchema = refInput(),
      .call = [&inputEnded](const Context&, const json::object& arguments) -> Result<json::value> {
        inputEnded.wait();
        // Still busy for a while after the input has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return json::value(refOf(arguments));
      }}));

  SignallingInput buffer(callTool("7", "slow", R"({"ref":"late"})"), inputEnded);
  std::istream in(&buffer);
  std::ostringstream out;
  ASSERT_TRUE(server.serve(Context::background(), in, out));
  EXPECT_EQ(out.str(),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"\"late\""}]}})"
            "\n");
}

}  // namespace
}  // namespace quarnel::mcp
