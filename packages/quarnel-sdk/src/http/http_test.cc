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

HttpRequest getRequest(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

std::string header(const testing::RecordedRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string("<absent>") : it->second;
}

// Blocks until the server has seen `count` requests (or gives up after 30 s).
void awaitRequests(const LocalServer& server, std::size_t count) {
  for (int i = 0; i < 30000 && server.requests().size() < count; ++i) {
    std::this_thread::sleep_for(1ms);
  }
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

TEST(HttpTransport, SendsTheRequestAsBuiltWithDefaultsOnlyWhereItHasNone) {
  LocalServer server;
  server.handle("GET", "/plain", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Order-ID", "o-1");
    res.set_header("X-Order-ID", "o-2");
    res.set_content("hi", "text/plain");
  });
  server.handle("POST", "/call", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("{}", "application/octet-stream");
  });
  const HttpClient client(30s);

  auto got = client.send(Context::background(), getRequest(server.url("/plain?q=1")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hi");
  EXPECT_EQ(got->headers.get("x-order-id"), "o-1");

  HttpRequest post = getRequest(server.url("/call"));
  post.method = "POST";
  post.body = std::string(4000, 'b');  // large enough for libcurl to want "Expect: 100-continue"
  post.headers.set("Content-Type", "application/json");
  post.headers.set("User-Agent", "custom/1");
  post.headers.set("X-Client-Request-ID", "req-12345678");
  auto posted = client.send(Context::background(), post);
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(posted->status, 201);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/plain?q=1");
  EXPECT_EQ(header(seen[0], "User-Agent"), "quarnel-sdk/0.1");
  EXPECT_EQ(header(seen[0], "Accept-Encoding"), "gzip");
  EXPECT_EQ(header(seen[0], "Accept"), "<absent>");

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, post.body);
  EXPECT_EQ(header(seen[1], "Content-Type"), "application/json");
  EXPECT_EQ(header(seen[1], "User-Agent"), "custom/1");
  EXPECT_EQ(header(seen[1], "X-Client-Request-ID"), "req-12345678");
  EXPECT_EQ(header(seen[1], "Expect"), "<absent>");
}

TEST(HttpTransport, RefusesRequestsThatCouldSplitHeaderLines) {
  LocalServer server;
  struct Case {
    std::string method, name, value, error;
  };
  const Case cases[] = {
      {"GET", "X-Test", "a\r\nX-Evil: 1", "invalid header field value for \"X-Test\""},
      {"GET", "X Test", "a", "invalid header field name \"X Test\""},
      {"GE T", "X-Test", "a", "invalid method \"GE T\""},
  };
  for (const auto& c : cases) {
    HttpRequest request = getRequest(server.url("/"));
    request.method = c.method;
    request.headers.add(c.name, c.value);
    auto got = HttpClient(30s).send(Context::background(), request);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(),
              methodWord(c.method) + " \"" + server.url("/") + "\": " + c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransport, DecodesGzipAndCountsTheReadLimitInDecodedBytes) {
  LocalServer server;
  // The test server compresses JSON bodies whenever the client accepts gzip.
  const std::string json = "[" + std::string(200000, ' ') + "1]";
  server.handle("GET", "/json", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_param("n") ? json.substr(0, std::stoul(req.get_param_value("n")))
                                       : json,
                    "application/json");
  });
  server.handle("GET", "/raw", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'),
                    "application/octet-stream");
  });

  auto whole = HttpClient(30s).send(Context::background(), getRequest(server.url("/json")));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(whole->body, json);
  EXPECT_FALSE(whole->bodyTruncated);

  struct Case {
    std::string path;
    std::size_t limit;
    std::size_t wantSize;
    bool wantTruncated;
  };
  const Case cases[] = {
      {"/raw?n=1000", 1000, 1000, false},
      {"/raw?n=1001", 1000, 1000, true},
      {"/raw?n=0", 0, 0, false},
      {"/json?n=1000", 1000, 1000, false},
      {"/json", 1000, 1000, true},  // a few hundred bytes on the wire, far more decoded
  };
  for (const auto& c : cases) {
    HttpRequest request = getRequest(server.url(c.path));
    request.bodyReadLimit = c.limit;
    auto got = HttpClient(30s).send(Context::background(), request);
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    EXPECT_EQ(got->status, 200) << c.path;
    EXPECT_EQ(got->body.size(), c.wantSize) << c.path;
    EXPECT_EQ(got->bodyTruncated, c.wantTruncated) << c.path;
  }

  // An announced length sizes the body once: no room left over from growing it.
  auto sized = HttpClient(30s).send(Context::background(), getRequest(server.url("/raw?n=1048577")));
  ASSERT_TRUE(sized) << sized.error().text();
  EXPECT_EQ(sized->headers.get("Content-Length"), "1048577");
  EXPECT_EQ(sized->body.size(), 1048577u);
  EXPECT_LT(sized->body.capacity(), sized->body.size() + 4096);
}

// Keeps what a body sink is given.
struct RecordingSink final : BodySink {
  int begun = 0;
  std::size_t pieces = 0;
  std::string text;
  void begin() override {
    ++begun;
    text.clear();
  }
  void write(std::string_view piece) override {
    ++pieces;
    text += piece;
  }
};

TEST(HttpTransport, ABodySinkTakesOnlyASuccessfulAnswerAsItArrives) {
  LocalServer server;
  const std::string json = "[" + std::string(300000, ' ') + "1]";  // sent with gzip
  server.handle("GET", "/json", [&](const auto&, auto& res) { res.set_content(json, "application/json"); });
  server.handle("GET", "/raw", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("status"));
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
  });
  server.handle("GET", "/moved", [&](const auto&, auto& res) {
    res.status = 302;
    res.set_header("Location", server.url("/json"));
    res.set_content("moved away", "text/plain");
  });
  struct Case {
    std::string path;
    std::size_t limit;
    std::string sunk;        // what the sink holds at the end
    std::string kept;        // what stays in the response's body
    bool truncated;
  };
  const Case cases[] = {
      {"/json", 1 << 20, json, "", false},
      {"/moved", 1 << 20, json, "", false},  // the redirect's own body is nobody's
      {"/raw?status=200&n=1001", 1000, std::string(1000, 'x'), "", true},
      {"/raw?status=203&n=10", 1000, std::string(10, 'x'), "", false},
      {"/raw?status=404&n=10", 1000, "", std::string(10, 'x'), false},
      {"/raw?status=503&n=1001", 1000, "", std::string(1000, 'x'), true},
      {"/raw?status=200&n=0", 1000, "", "", false},  // no body: the sink is never begun
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    HttpRequest request = getRequest(server.url(c.path));
    request.bodyReadLimit = c.limit;
    request.bodySink = &sink;
    auto got = HttpClient(30s).send(Context::background(), request);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(sink.text, c.sunk);
    EXPECT_EQ(got->body, c.kept);
    EXPECT_EQ(got->bodyToSink, !c.sunk.empty());
    EXPECT_EQ(sink.begun, c.sunk.empty() ? 0 : 1);
    EXPECT_EQ(got->bodyLength(), c.sunk.size() + c.kept.size());
    EXPECT_EQ(got->bodyTruncated, c.truncated);
  }
  // The large body came in several pieces, none of them kept whole.
  RecordingSink sink;
  HttpRequest request = getRequest(server.url("/json"));
  request.bodySink = &sink;
  ASSERT_TRUE(HttpClient(30s).send(Context::background(), request));
  EXPECT_GT(sink.pieces, 1u);
}

TEST(HttpTransport, AConnectionLostMidBodyFailsAlikeWithOrWithoutASink) {
  LocalServer server;
  server.handle("GET", "/cut", [](const auto&, httplib::Response& res) {
    res.set_content_provider(100000, "application/json",
                             [](std::size_t offset, std::size_t, httplib::DataSink& out) {
                               if (offset >= 50000) return false;  // drops the connection
                               const std::string half(50000, ' ');
                               return out.write(half.data(), half.size());
                             });
  });
  auto plain = HttpClient(30s).send(Context::background(), getRequest(server.url("/cut")));
  ASSERT_FALSE(plain);
  RecordingSink sink;
  HttpRequest request = getRequest(server.url("/cut"));
  request.bodySink = &sink;
  auto sunk = HttpClient(30s).send(Context::background(), request);
  ASSERT_FALSE(sunk);
  EXPECT_EQ(sunk.error().text(), plain.error().text());
  EXPECT_TRUE(sunk.error().text().starts_with("Get \"" + server.url("/cut") + "\": "))
      << sunk.error().text();
}

TEST(HttpTransport, FollowsTenRedirectsAndRefusesTheEleventh) {
  LocalServer server;
  server.handleOther([](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.path.substr(std::string("/hop/").size()));
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1));
    }
  });
  const HttpClient client(30s);

  auto ten = client.send(Context::background(), getRequest(server.url("/hop/10")));
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_FALSE(ten->headers.has("Location"));  // the final response's headers only

  auto eleven = client.send(Context::background(), getRequest(server.url("/hop/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text(),
            "Get \"" + server.url("/hop/11") + "\": stopped after 10 redirects");
}

TEST(HttpTransport, PostRedirectsKeepOrDropTheBodyByStatus) {
  struct Case {
    int status;
    std::string method, body;
  };
  const Case cases[] = {{303, "GET", ""}, {302, "GET", ""}, {307, "POST", "{\"a\":1}"},
                        {308, "POST", "{\"a\":1}"}};
  for (const auto& c : cases) {
    LocalServer server;
    server.handle("POST", "/from", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/to", c.status);
    });
    server.handle("", "/to", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("done", "text/plain");
    });
    HttpRequest request = getRequest(server.url("/from"));
    request.method = "POST";
    request.body = "{\"a\":1}";
    auto got = HttpClient(30s).send(Context::background(), request);
    ASSERT_TRUE(got) << got.error().text();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << c.status;
    EXPECT_EQ(seen[1].method, c.method) << c.status;
    EXPECT_EQ(seen[1].body, c.body) << c.status;
  }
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
  EXPECT_EQ(header(seen[1], "PAYMENT-SIGNATURE"), "signed");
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
