// The libcurl transport against a local server, through HttpClient.
#include <gtest/gtest.h>

#include <string>

#include "http/http.h"
#include "quarnel/testing/local_server.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// Sets the URL alone, so the tests built on it also rely on HttpRequest's defaults, GET among
// them.
HttpRequest getRequest(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The "<absent>" marker keeps a header that was never sent apart from one sent with an empty
// value.
std::string header(const testing::RecordedRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string("<absent>") : it->second;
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
  // The handler set this header twice under another casing: the lookup must ignore case and give
  // the first value, not the last or a joined one.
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

  // Requests are recorded in order of arrival, so index 0 is the bare GET, which shows the
  // defaults, and index 1 is the POST, whose own headers must win over them.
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
  // The 4000-byte body is there for this line: with a small one the header could be absent without
  // the transport doing anything about it.
  EXPECT_EQ(header(seen[1], "Expect"), "<absent>");
}

TEST(HttpTransport, DecodesGzipAndCountsTheReadLimitInDecodedBytes) {
  LocalServer server;
  // The test server compresses JSON bodies whenever the client accepts gzip.
  const std::string json = "[" + std::string(200000, ' ') + "1]";
  // With n the body is cut to its first n characters, "[" and n - 1 blanks for n = 1000. That is
  // no longer valid JSON, which does not matter here because the transport never parses it.
  server.handle("GET", "/json", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_param("n") ? json.substr(0, std::stoul(req.get_param_value("n")))
                                       : json,
                    "application/json");
  });
  // This type goes out unencoded, so Content-Length equals n and the size on the wire is the size
  // of the body.
  server.handle("GET", "/raw", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'),
                    "application/octet-stream");
  });

  auto whole = HttpClient(30s).send(Context::background(), getRequest(server.url("/json")));
  ASSERT_TRUE(whole) << whole.error().text();
  // The header stays although the body is already decoded, so a caller must not take it as a
  // reason to decode again.
  EXPECT_EQ(whole->headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(whole->body, json);
  EXPECT_FALSE(whole->bodyTruncated);

  struct Case {
    std::string path;
    std::size_t limit;
    std::size_t wantSize;
    bool wantTruncated;
  };
  // Exactly 1000 bytes under a limit of 1000 is a complete body; byte 1001 is what marks it
  // truncated. With n=0 no body piece arrives, so even a limit of 0 cuts nothing.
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
    // Hitting the limit makes the body callback return a short count, which libcurl reports as a
    // failure; curlTransfer still returns the response because bodyTruncated is set.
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
  // The size is one byte over 2^20, so a buffer doubling from a power of two would end near
  // 2097152 bytes, far beyond the 4096 of slack allowed here.
  EXPECT_LT(sized->body.capacity(), sized->body.size() + 4096);
}

// Keeps what a body sink is given.
struct RecordingSink final : BodySink {
  int begun = 0;
  std::size_t pieces = 0;
  std::string text;
  // Starting again drops the earlier text but leaves pieces running, so text holds the latest body
  // while begun reveals a second start.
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
    // A 302 is outside 2xx, so this text first lands in the response's body; the status line of
    // the following 200 clears it, which is why the /moved row expects nothing kept.
    res.set_content("moved away", "text/plain");
  });
  struct Case {
    std::string path;
    std::size_t limit;
    std::string sunk;        // what the sink holds at the end
    std::string kept;        // what stays in the response's body
    bool truncated;
  };
  // The limit of 1 << 20 leaves ample room for the 300003 decoded bytes of json. The 203 row shows
  // that the whole 2xx range goes to the sink, and the two 1001-byte rows that the limit binds
  // both destinations alike.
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
    // The flag is set by the first piece of a body, so it is false for an empty 200 as well as for
    // an error answer; it does not tell success from failure.
    EXPECT_EQ(got->bodyToSink, !c.sunk.empty());
    EXPECT_EQ(sink.begun, c.sunk.empty() ? 0 : 1);
    // In each row at most one of the two texts is non-empty, so the sum is the length of whichever
    // destination was used.
    EXPECT_EQ(got->bodyLength(), c.sunk.size() + c.kept.size());
    EXPECT_EQ(got->bodyTruncated, c.truncated);
  }
  // The large body came in several pieces, none of them kept whole.
  RecordingSink sink;
  HttpRequest request = getRequest(server.url("/json"));
  request.bodySink = &sink;
  ASSERT_TRUE(HttpClient(30s).send(Context::background(), request));
  // libcurl hands a body over in pieces far smaller than 300003 bytes, so a single write would
  // mean that something had gathered the body first.
  EXPECT_GT(sink.pieces, 1u);
}

TEST(HttpTransport, AConnectionLostMidBodyFailsAlikeWithOrWithoutASink) {
  LocalServer server;
  server.handle("GET", "/cut", [](const auto&, httplib::Response& res) {
    // The response promises 100000 bytes. The call at offset 0 writes 50000, and the next one, at
    // offset 50000, returns false, so the client is left with half of what was announced.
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
  // The sink may already have been given part of the body by now, so the result alone tells
  // whether its text is complete.
  ASSERT_FALSE(sunk);
  // Both requests go to the same server and path, so the two messages can be compared whole, URL
  // included.
  EXPECT_EQ(sunk.error().text(), plain.error().text());
  EXPECT_TRUE(sunk.error().text().starts_with("Get \"" + server.url("/cut") + "\": "))
      << sunk.error().text();
}

TEST(HttpTransport, FollowsTenRedirectsAndRefusesTheEleventh) {
  LocalServer server;
  // The number in the path is how many redirects are left: /hop/10 takes ten of them and an
  // eleventh request to arrive, while /hop/11 needs one redirect more than kMaxRedirects allows.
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
  // The error names the URL first asked for, not the hop at which following stopped.
  EXPECT_EQ(eleven.error().text(),
            "Get \"" + server.url("/hop/11") + "\": stopped after 10 redirects");
}

TEST(HttpTransport, PostRedirectsKeepOrDropTheBodyByStatus) {
  struct Case {
    int status;
    std::string method, body;
  };
  // 303 and 302 turn the POST into a GET and drop its body; 307 and 308 must repeat both method
  // and body unchanged.
  const Case cases[] = {{303, "GET", ""}, {302, "GET", ""}, {307, "POST", "{\"a\":1}"},
                        {308, "POST", "{\"a\":1}"}};
  for (const auto& c : cases) {
    // A new server for each case keeps its record to that case's two requests, so seen[1] is the
    // redirected one.
    LocalServer server;
    server.handle("POST", "/from", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/to", c.status);
    });
    // Registered with an empty method, as the second request arrives as GET in some cases and as
    // POST in others.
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

}  // namespace
}  // namespace quarnel
