#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quarnel/json/writer.h"
#include "quarnel/mcp/schema.h"
#include "quarnel/mcp/server.h"
#include "quarnel/testing/mcp_server_run.h"

namespace quarnel::mcp {
namespace {
namespace json = boost::json;
using testing::callTool;
using testing::request;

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

  testing::PipeServer pipe(server);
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
    EXPECT_EQ(resultText(answer), protocolJson(content));
  }
  EXPECT_EQ(calls.size(), std::size_t{kCalls});
  EXPECT_TRUE(pipe.finish());
}

TEST(ServerConcurrency, AnIdleWorkerIsNotCountedForTwoRequests) {
  // One worker is left idle; a slow call and a ping then arrive together. The idle
  // worker takes one of them, so the other must get a worker of its own rather than
  // wait behind the slow call. Several rounds, since the worker may wake in between.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::latch started(1);
    std::latch release(1);
    Server server({"s", "1"}, ServerLimits{.workers = 4});
    ASSERT_TRUE(server.addTool(Tool{.name = "gated",
                                    .inputSchema = refInput(),
                                    .call = [&](const Context&, const json::object&) -> Result<json::value> {
                                      started.count_down();
                                      release.wait();
                                      return json::value("slow");
                                    }}));
    testing::PipeServer pipe(server);
    OpenOnExit gate(release);
    pipe.send(request("0", "ping"));
    ASSERT_EQ(pipe.next().at("id"), 0);

    pipe.send(callTool("1", "gated", R"({"ref":"slow"})") + request("2", "ping"));
    ASSERT_TRUE(opens(started));
    const json::value ping = pipe.next();
    ASSERT_TRUE(ping.is_object()) << "the ping waited for the slow call";
    EXPECT_EQ(ping.at("id"), 2);
    gate.open();
    EXPECT_EQ(pipe.next().at("id"), 1);
    EXPECT_TRUE(pipe.finish());
  }
}

TEST(ServerConcurrency, ALogLevelAppliesToEveryMessageWrittenAfterItsAnswer) {
  // A call logs at debug level without pause while the client raises the level: no
  // debug message may follow the answer to "logging/setLevel".
  std::latch started(1);
  std::atomic<bool> giveUp = false;
  struct GiveUpOnExit {
    std::atomic<bool>& flag;
    ~GiveUpOnExit() { flag = true; }
  } guard{giveUp};
  Server server({"s", "1"});
  ASSERT_TRUE(server.addTool(Tool{
      .name = "chatty",
      .inputSchema = refInput(),
      .call = [&](ToolSession& session, const json::object&) -> Result<json::value> {
        started.count_down();
        while (!session.context().done() && !giveUp) session.log(LogLevel::Debug, "", "chatter");
        return json::value("done");
      }}));
  testing::PipeServer pipe(server);
  pipe.send(callTool("1", "chatty", R"({"ref":"x"})"));
  ASSERT_TRUE(opens(started));
  EXPECT_EQ(pipe.next().at("method"), "notifications/message");
  pipe.send(request("2", "logging/setLevel", R"({"level":"error"})"));

  bool levelSet = false;
  for (;;) {
    const json::value message = pipe.next();
    if (message.is_null()) break;
    if (message.as_object().contains("method")) {
      ASSERT_FALSE(levelSet) << "written after the level was raised: " << json::serialize(message);
      continue;
    }
    if (message.at("id") == 3) break;
    ASSERT_EQ(message.at("id"), 2) << "a cancelled request is not answered";
    levelSet = true;
    pipe.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n");
    pipe.send(request("3", "ping"));
  }
  EXPECT_TRUE(levelSet);
  EXPECT_TRUE(pipe.finish());
}

// A tool whose calls wait until their request is cancelled (or the test gives up),
// then report progress and a log message, and count down `ended` as they return.
Tool cancelledTool(std::latch& started, std::latch& ended, const std::atomic<bool>& giveUp) {
  return Tool{.name = "waiting",
              .inputSchema = refInput(),
              .call = [&](ToolSession& session, const json::object&) -> Result<json::value> {
                started.count_down();
                while (!session.context().done() && !giveUp) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                session.progress(1, 1, "after the cancel");
                session.log(LogLevel::Error, "", "after the cancel");
                Result<json::value> asked = session.request(session.context(), "elicitation/create",
                                                            json::object{{"message", "sure?"}});
                ended.count_down();
                if (!asked) return fail(asked.error());
                return json::value("answered");
              }};
}

TEST(ServerConcurrency, ACancelledRequestHearsNothingMoreAndOthersGoOn) {
  std::latch started(2);
  std::latch ended(2);
  std::atomic<bool> giveUp = false;
  Server server({"s", "1"});
  ASSERT_TRUE(server.addTool(cancelledTool(started, ended, giveUp)));

  testing::PipeServer pipe(server);
  struct GiveUpOnExit {
    std::atomic<bool>& flag;
    ~GiveUpOnExit() { flag = true; }
  } guard{giveUp};
  pipe.send(request("1", "tools/call",
                    R"({"name":"waiting","arguments":{"ref":"number"},"_meta":{"progressToken":"n"}})"));
  pipe.send(request(R"("1")", "tools/call",
                    R"({"name":"waiting","arguments":{"ref":"text"},"_meta":{"progressToken":"t"}})"));
  ASSERT_TRUE(opens(started)) << "the calls do not run at the same time";
  // An id that is still in progress is refused.
  pipe.send(callTool("1", "waiting", R"({"ref":"again"})"));
  const json::value refused = pipe.next();
  EXPECT_EQ(protocolJson(refused),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":)"
            R"("invalid request: id 1 belongs to a request still in progress"}})");

  const auto cancel = [&pipe](std::string_view id) {
    pipe.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
              std::string(id) + R"(,"reason":"user stopped it"}})" "\n");
  };
  cancel(R"("unknown")");
  cancel(R"("1")");
  cancel("1");
  ASSERT_TRUE(opens(ended));
  // Whatever the calls sent after their cancel would have been written by now: the
  // ping's answer must be the next message.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pipe.send(request("2", "ping"));
  EXPECT_EQ(protocolJson(pipe.next()), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_TRUE(pipe.finish());
}

TEST(ServerConcurrency, TheEndOfInputCancelsCallsInFlight) {
  std::latch started(1);
  std::atomic<bool> giveUp = false;
  std::atomic<int> calls = 0;
  Server server({"s", "1"}, ServerLimits{.workers = 1});
  ASSERT_TRUE(server.addTool(waitingTool(started, giveUp)));
  ASSERT_TRUE(server.addTool(Tool{.name = "count",
                                  .inputSchema = recordSchema({}),
                                  .call = [&calls](const Context& ctx, const json::object&)
                                      -> Result<json::value> {
                                    ++calls;
                                    return json::value(ctx.done());
                                  }}));
  testing::PipeServer pipe(server);
  struct GiveUpOnExit {
    std::atomic<bool>& flag;
    ~GiveUpOnExit() { flag = true; }
  } guard{giveUp};
  pipe.send(callTool("1", "waiting", R"({"ref":"a"})"));
  ASSERT_TRUE(opens(started));
  // The only worker is busy: this one waits in the queue.
  pipe.send(callTool("2", "count", "{}"));
  pipe.closeInput();

  // The running call is cancelled; the waiting one still runs, its context done.
  std::map<std::int64_t, std::string> texts;
  for (int i = 0; i < 2; ++i) {
    const json::value answer = pipe.next();
    texts[answer.at("id").as_int64()] = resultText(answer);
  }
  EXPECT_EQ(texts[1], "context canceled");
  EXPECT_EQ(texts[2], "true");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(pipe.finish());
}

TEST(ServerConcurrency, AFloodRunsOnBoundedWorkersAndTheQueueRefusesTheRest) {
  constexpr std::size_t kWorkers = 2;
  constexpr std::size_t kQueued = 3;
  constexpr int kRefused = 4;
  std::latch started(kWorkers);
  std::latch release(1);
  std::atomic<int> runningNow = 0;
  std::atomic<int> mostAtOnce = 0;
  Server server({"s", "1"}, ServerLimits{.workers = kWorkers, .queuedRequests = kQueued});
  ASSERT_TRUE(server.addTool(Tool{
      .name = "gated",
      .inputSchema = refInput(),
      .call = [&](const Context&, const json::object& arguments) -> Result<json::value> {
        const int now = ++runningNow;
        for (int most = mostAtOnce; now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
        }
        started.count_down();
        release.wait();
        --runningNow;
        return json::value(refOf(arguments));
      }}));

  testing::PipeServer pipe(server);
  OpenOnExit gate(release);
  for (std::size_t i = 0; i < kWorkers; ++i) {
    pipe.send(callTool(std::to_string(i), "gated", R"({"ref":"run"})"));
  }
  ASSERT_TRUE(opens(started));
  const int total = static_cast<int>(kWorkers + kQueued) + kRefused;
  for (int i = static_cast<int>(kWorkers); i < total; ++i) {
    pipe.send(callTool(std::to_string(i), "gated", R"({"ref":"wait"})"));
  }
  // Only the refusals can be answered before the release, the last ones sent.
  for (int i = 0; i < kRefused; ++i) {
    const json::value answer = pipe.next();
    EXPECT_GE(answer.at("id").as_int64(), total - kRefused) << json::serialize(answer);
    EXPECT_EQ(answer.at("error").at("code"), -32000) << json::serialize(answer);
  }
  pipe.send(request("\"ping\"", "ping"));
  EXPECT_EQ(pipe.next().at("id"), "ping") << "the reader must go on while the workers are busy";

  gate.open();
  std::set<std::int64_t> answered;
  for (std::size_t i = 0; i < kWorkers + kQueued; ++i) {
    const json::value answer = pipe.next();
    answered.insert(answer.at("id").as_int64());
    EXPECT_TRUE(answer.as_object().contains("result")) << json::serialize(answer);
  }
  EXPECT_EQ(answered, (std::set<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(mostAtOnce, static_cast<int>(kWorkers));
  EXPECT_TRUE(pipe.finish());
}

TEST(ServerConcurrency, AClientThatStopsReadingEndsServingAtOnce) {
  // As in quarnel-mcp: a write to a closed pipe fails with EPIPE instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The closed output is noticed when an answer fails to be written, and also while
  // nothing is written at all.
  for (const bool writeAfterClosing : {true, false}) {
    SCOPED_TRACE(writeAfterClosing ? "a ping is answered" : "nothing is written");
    std::latch started(1);
    std::atomic<bool> giveUp = false;
    struct GiveUpOnExit {
      std::atomic<bool>& flag;
      ~GiveUpOnExit() { flag = true; }
    } guard{giveUp};
    Server server({"s", "1"});
    ASSERT_TRUE(server.addTool(waitingTool(started, giveUp)));
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    std::promise<Result<void>> served;
    std::thread serving([&] { served.set_value(server.serve(Context::background(), in[0], out[1])); });
    const std::string call = callTool("1", "waiting", R"({"ref":"a"})");
    ASSERT_EQ(::write(in[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
    ASSERT_TRUE(opens(started));
    ::close(out[0]);
    if (writeAfterClosing) {
      const std::string ping = request("2", "ping");
      ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    }

    // The input stays open: the closed output alone ends serving, as the end of the
    // input would, and the call in flight is cancelled rather than waited for.
    std::future<Result<void>> result = served.get_future();
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) giveUp = true;
    serving.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(result.get());
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[1]);
  }
}

// A tool that reports progress, logs, and asks the client a question whose answer it
// returns with the client's capabilities.
Tool askingTool() {
  return Tool{
      .name = "ask",
      .inputSchema = refInput(),
      .call = [](ToolSession& session, const json::object& arguments) -> Result<json::value> {
        session.progress(1, 3, "first");
        session.progress(1, 3, "not again");
        session.progress(2, std::nullopt, "");
        session.log(LogLevel::Debug, "quarnel", "hidden");
        session.log(LogLevel::Warning, "", json::object{{"note", "shown"}});
        Result<json::value> answer = session.request(
            session.context(), "elicitation/create", json::object{{"message", refOf(arguments)}});
        if (!answer) return fail(answer.error());
        return json::object{{"answer", *answer}, {"capabilities", session.clientCapabilities()}};
      }};
}

TEST(ServerConcurrency, ToolsReportProgressLogAndAskTheClient) {
  Server server({"s", "1"});
  ASSERT_TRUE(server.addTool(askingTool()));
  testing::PipeServer pipe(server);
  pipe.send(request("0", "initialize",
                    R"({"protocolVersion":"2025-06-18","capabilities":{"elicitation":{}}})"));
  EXPECT_EQ(pipe.next().at("id"), 0);
  pipe.send(request("1", "logging/setLevel", R"({"level":"info"})"));
  EXPECT_EQ(protocolJson(pipe.next()), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  pipe.send(request("2", "tools/call",
                    R"({"name":"ask","arguments":{"ref":"sure?"},"_meta":{"progressToken":"tok"}})"));
  EXPECT_EQ(protocolJson(pipe.next()),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
            R"({"progressToken":"tok","progress":1,"total":3,"message":"first"}})");
  EXPECT_EQ(protocolJson(pipe.next()),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
            R"({"progressToken":"tok","progress":2}})");
  EXPECT_EQ(protocolJson(pipe.next()),
            R"({"jsonrpc":"2.0","method":"notifications/message","params":)"
            R"({"level":"warning","data":{"note":"shown"}}})");
  json::value asked = pipe.next();
  EXPECT_EQ(asked.at("method"), "elicitation/create");
  EXPECT_EQ(asked.at("params"), (json::object{{"message", "sure?"}}));
  pipe.send(R"({"jsonrpc":"2.0","id":)" + protocolJson(asked.at("id")) +
            R"(,"result":{"action":"accept"}})" "\n");
  json::value answer = pipe.next();
  EXPECT_EQ(answer.at("id"), 2);
  EXPECT_EQ(resultText(answer),
            R"({"answer":{"action":"accept"},"capabilities":{"elicitation":{}}})");

  // Without a progress token nothing is reported; an error answer is the tool's error.
  pipe.send(callTool("3", "ask", R"({"ref":"again?"})"));
  EXPECT_EQ(pipe.next().at("method"), "notifications/message");
  asked = pipe.next();
  pipe.send(R"({"jsonrpc":"2.0","id":)" + protocolJson(asked.at("id")) +
            R"(,"error":{"code":-1,"message":"user declined"}})" "\n");
  EXPECT_EQ(resultText(pipe.next()), "user declined");

  // A cancelled call stops waiting, tells the client so, and gets no answer.
  pipe.send(callTool("4", "ask", R"({"ref":"never answered"})"));
  EXPECT_EQ(pipe.next().at("method"), "notifications/message");
  asked = pipe.next();
  pipe.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})" "\n");
  const json::value withdrawn = pipe.next();
  EXPECT_EQ(withdrawn.at("method"), "notifications/cancelled");
  EXPECT_EQ(withdrawn.at("params").at("requestId"), asked.at("id"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pipe.send(request("6", "ping"));
  EXPECT_EQ(pipe.next().at("id"), 6) << "the cancelled request was answered";

  // A question still open when the input ends fails at once.
  pipe.send(callTool("5", "ask", R"({"ref":"left open"})"));
  EXPECT_EQ(pipe.next().at("method"), "notifications/message");
  EXPECT_EQ(pipe.next().at("method"), "elicitation/create");
  pipe.closeInput();
  EXPECT_EQ(resultText(pipe.next()), "the client connection is closed");
  EXPECT_TRUE(pipe.finish());
}

// The client's answer to a question of the server's is waited for a bounded time; then
// the client is told that the question is withdrawn.
TEST(ServerConcurrency, AnUnansweredQuestionIsWithdrawnAtItsDeadline) {
  Server server({"s", "1"}, ServerLimits{.clientRequestTimeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(server.addTool(askingTool()));
  testing::PipeServer pipe(server);
  pipe.send(callTool("1", "ask", R"({"ref":"anyone?"})"));
  json::value asked = pipe.next();
  while (asked.at("method") == "notifications/message") asked = pipe.next();
  EXPECT_EQ(asked.at("method"), "elicitation/create");
  const json::value withdrawn = pipe.next();
  EXPECT_EQ(withdrawn.at("method"), "notifications/cancelled");
  EXPECT_EQ(withdrawn.at("params").at("requestId"), asked.at("id"));
  const json::value answer = pipe.next();
  EXPECT_EQ(answer.at("id"), 1);
  EXPECT_EQ(resultText(answer), "the client did not answer within 300 ms");
  EXPECT_TRUE(pipe.finish());
}

// "ping" and "tools/list" never wait for a worker: every worker holds a question the
// client has not answered, and more calls wait in the queue.
TEST(ServerConcurrency, PingAndToolsListAreAnsweredWhileEveryWorkerWaits) {
  constexpr std::size_t kWorkers = 16;
  Server server({"s", "1"}, ServerLimits{.workers = kWorkers});
  ASSERT_TRUE(server.addTool(askingTool()));
  testing::PipeServer pipe(server);
  for (std::size_t i = 0; i < kWorkers + 2; ++i) {
    pipe.send(callTool(std::to_string(i), "ask", R"({"ref":"approve?"})"));
  }
  std::vector<json::value> questions;
  while (questions.size() < kWorkers) {
    json::value message = pipe.next();
    if (message.at("method") == "elicitation/create") questions.push_back(std::move(message));
  }
  const auto began = std::chrono::steady_clock::now();
  pipe.send(request(R"("ping")", "ping") + request(R"("list")", "tools/list"));
  EXPECT_EQ(pipe.next().at("id"), "ping");
  EXPECT_EQ(pipe.next().at("id"), "list");
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_LT(waited, std::chrono::seconds(5)) << "answered, but only after a worker was free";
  pipe.closeInput();
}

}  // namespace
}  // namespace quarnel::mcp
