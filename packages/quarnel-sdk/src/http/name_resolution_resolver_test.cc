// The libcurl transport when a name fails to resolve or resolves slowly, with a name
// server that the test runs (quarnel/testing/private_resolution.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http/http.h"
#include "quarnel/testing/local_server.h"
#include "quarnel/testing/private_resolution.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::NameServer;

class NameResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(names_.address().empty()) << "the test name server cannot listen";
    testing::setPrivateNameServer(names_.address(), 3);
    server_.handleOther([](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
  }

  // The test server's URL under a name of the ".test" zone.
  std::string urlAt(const std::string& name) const {
    return "http://" + name + ":" + std::to_string(server_.port()) + "/x";
  }

  NameServer names_;
  testing::LocalServer server_;
};

// Whatever a failed lookup leaves behind, the next request to the same origin starts
// afresh once the name resolves again.
TEST_F(NameResolution, RequestsToAnOriginSucceedOnceItsNameResolvesAgain) {
  struct BodyCounter final : BodySink {
    std::size_t bytes = 0;
    void begin() override { bytes = 0; }
    void write(std::string_view piece) override { bytes += piece.size(); }
  };
  const struct {
    const char* name;
    std::string method;
    bool sendOnce;
    bool sink;
  } cases[] = {
      {"get.market.test", "GET", false, false},
      {"sink.market.test", "GET", false, true},  // a larger receive buffer
      {"once.market.test", "POST", true, false},
  };
  const HttpClient client(10s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyCounter counter;
    HttpRequest request;
    request.method = c.method;
    request.url = urlAt(c.name);
    request.sendOnce = c.sendOnce;
    if (c.sink) request.bodySink = &counter;

    names_.setMode(NameServer::Mode::Refuse);
    auto failed = client.send(Context::background(), request);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("Could not resolve host: " + std::string(c.name)),
              std::string::npos)
        << failed.error().text();

    names_.setMode(NameServer::Mode::Answer);
    for (int i = 0; i < 3; ++i) {
      auto got = client.send(Context::background(), request);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->bodyLength(), 100000u);
    }
  }
}

// A transfer stopped while its name is still being looked up returns at once, without
// waiting for the lookup to end (the name server here never answers).
TEST_F(NameResolution, AStopDuringASlowLookupReturnsWithinAHundredMilliseconds) {
  names_.setMode(NameServer::Mode::Silent);
  const struct {
    const char* name;
    bool cancel;  // else the client's time limit stops it
  } cases[] = {{"cancelled.market.test", true}, {"timed-out.market.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int asked = names_.questions();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    const auto limit = c.cancel ? 30s : 300ms;
    std::atomic<Context::Clock::time_point> stoppedAt{Context::Clock::now() + limit};
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&, cancel] {
        // Cancel once the lookup has begun.
        while (names_.questions() == asked) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        stoppedAt = Context::Clock::now();
        cancel();
      });
    }
    HttpRequest request;
    request.url = urlAt(c.name);
    auto got = HttpClient(limit).send(ctx, request);
    const auto returned = Context::Clock::now();
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(c.cancel ? ErrContextCanceled : ErrDeadlineExceeded))
        << got.error().text();
    EXPECT_GT(names_.questions(), asked) << "the name was looked up";
    EXPECT_LT(returned - stoppedAt.load(), 100ms) << "from the stop to the return";
  }
}

}  // namespace
}  // namespace quarnel
