#include "http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "quarnel/testing/local_server.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// Blocks until the server has seen `count` requests (or gives up after 30 s).
void awaitRequests(const LocalServer& server, std::size_t count) {
  for (int i = 0; i < 30000 && server.requests().size() < count; ++i) {
    std::this_thread::sleep_for(1ms);
  }
}

HttpRequest getRequest(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

TEST(HttpHeaders, LookupIgnoresCaseAndSetReplacesEveryValue) {
  HttpHeaders headers;
  headers.add("X-Order-ID", "first");
  headers.add("x-order-id", "second");
  headers.add("Accept", "text/plain");
  EXPECT_EQ(headers.get("X-ORDER-ID"), "first");
  EXPECT_FALSE(headers.get("Missing").has_value());

  headers.set("X-Order-Id", "only");
  EXPECT_EQ(headers.get("x-order-id"), "only");
  EXPECT_EQ(headers.fields().size(), 2u);
  headers.remove("ACCEPT");
  EXPECT_FALSE(headers.has("Accept"));
}

TEST(HttpClient, CancellationAbandonsARequestInFlight) {
  LocalServer server;
  server.handle("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.hold(30s);
    res.set_content("late", "text/plain");
  });
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&server, cancel = cancel] {
    awaitRequests(server, 1);
    cancel();
  });
  auto got = HttpClient(60s).send(ctx, getRequest(server.url("/slow")));
  canceller.join();
  // Had the transfer not been abandoned, it would have waited for the held answer.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Get \"" + server.url("/slow") + "\": context canceled");
  EXPECT_TRUE(got.error().is(ErrContextCanceled));
}

TEST(HttpClient, DeadlinesNameWhoseLimitRanOut) {
  LocalServer server;
  server.handle("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.hold(30s);
    res.set_content("late", "text/plain");
  });
  const std::string prefix = "Get \"" + server.url("/slow") + "\": ";

  auto own = HttpClient(300ms).send(Context::background(), getRequest(server.url("/slow")));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(), prefix + std::string(kClientTimeoutText));
  EXPECT_TRUE(own.error().is(ErrDeadlineExceeded));

  auto [callers, cancel] =
      Context::withDeadline(Context::background(), Context::Clock::now() + 300ms);
  auto theirs = HttpClient(60s).send(callers, getRequest(server.url("/slow")));
  cancel();
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().text(), prefix + "context deadline exceeded");
  EXPECT_TRUE(theirs.error().is(ErrDeadlineExceeded));
}

TEST(HttpClient, ADoneContextSendsNothing) {
  LocalServer server;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto got = HttpClient(30s).send(ctx, getRequest(server.url("/")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Get \"" + server.url("/") + "\": context canceled");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ConnectionFailuresNameTheURLWithoutItsPassword) {
  int port = 0;
  {
    LocalServer closed;
    port = closed.port();
  }
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/x";
  HttpRequest request = getRequest(url);
  request.method = "post";
  auto got = HttpClient(30s).send(Context::background(), request);
  ASSERT_FALSE(got);
  const std::string prefix =
      "Post \"http://user:***@127.0.0.1:" + std::to_string(port) + "/x\": ";
  EXPECT_TRUE(got.error().text().starts_with(prefix)) << got.error().text();
  EXPECT_GT(got.error().text().size(), prefix.size());
  EXPECT_EQ(got.error().text().find("secret"), std::string::npos);
}

// A transport on top of the base one, as a payment layer is: it sends the request,
// then sends it again with one more header, all within the client's one deadline.
class ResendingTransport final : public Transport {
 public:
  explicit ResendingTransport(std::shared_ptr<Transport> base) : base_(std::move(base)) {}

  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& request) override {
    deadlines.push_back(ctx.deadline());
    auto first = base_->roundTrip(ctx, request);
    if (!first) return first;
    HttpRequest again = request;
    again.headers.set("PAYMENT-SIGNATURE", "signed");
    deadlines.push_back(ctx.deadline());
    return base_->roundTrip(ctx, again);
  }

  std::vector<std::optional<Context::Clock::time_point>> deadlines;

 private:
  std::shared_ptr<Transport> base_;
};

TEST(HttpClient, AWrappingTransportSharesTheBaseLimitAndConnections) {
  LocalServer server;
  server.handle("POST", "/pay", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_header("PAYMENT-SIGNATURE") ? 200 : 402;
  });
  const HttpClient base(45s);
  auto layer = std::make_shared<ResendingTransport>(base.transport());
  const HttpClient paid = base.withTransport(layer);
  EXPECT_EQ(paid.timeLimit(), base.timeLimit());
  EXPECT_EQ(base.transport(), defaultTransport());

  HttpRequest request = getRequest(server.url("/pay"));
  request.method = "POST";
  request.body = "{\"x\":1}";
  const auto before = Context::Clock::now();
  auto got = paid.send(Context::background(), request);
  const auto after = Context::Clock::now();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);

  ASSERT_EQ(layer->deadlines.size(), 2u);
  ASSERT_TRUE(layer->deadlines[0].has_value());
  EXPECT_EQ(layer->deadlines[0], layer->deadlines[1]);
  EXPECT_GE(*layer->deadlines[0], before + 45s);
  EXPECT_LE(*layer->deadlines[0], after + 45s);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, seen[1].body);
  const auto signature = seen[1].headers.find("PAYMENT-SIGNATURE");
  ASSERT_NE(signature, seen[1].headers.end());
  EXPECT_EQ(signature->second, "signed");
}

TEST(HttpClient, MethodWordAndRedactedURL) {
  EXPECT_EQ(methodWord("GET"), "Get");
  EXPECT_EQ(methodWord("post"), "Post");
  EXPECT_EQ(methodWord("DELETE"), "Delete");
  EXPECT_EQ(redactURL("https://u:p@h/x"), "https://u:***@h/x");
  EXPECT_EQ(redactURL("https://u@h/x"), "https://u@h/x");
  EXPECT_EQ(redactURL("not a url"), "not a url");
}

}  // namespace
}  // namespace quarnel
