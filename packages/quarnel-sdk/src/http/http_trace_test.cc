#include "quarnel/sdk/http_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http.h"
#include "quarnel/testing/local_server.h"

namespace quarnel {
namespace {

using testing::LocalServer;

TEST(HttpTrace, SecretHeadersAreKnownByName) {
  for (const char* name : {"Authorization", "proxy-authorization", "Cookie", "Set-Cookie",
                           "PAYMENT-SIGNATURE", "X-PAYMENT", "X-Api-Key", "x-apikey",
                           "X-Auth-Token", "X-Session-Id", "X-Upstream-Secret",
                           "X-Private-Key", "X-Credential"}) {
    EXPECT_TRUE(isSecretHeader(name)) << name;
  }
  for (const char* name : {"Accept", "Content-Type", "PAYMENT-REQUIRED", "PAYMENT-RESPONSE",
                           "X-Client-Request-ID", "X-Order-ID", "Location"}) {
    EXPECT_FALSE(isSecretHeader(name)) << name;
  }
}

TEST(HttpTrace, URLsLoseTheirPasswordAndSecretQueryValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example/v1/products", "https://api.example/v1/products"},
      {"https://user:hunter2@api.example/v1", "https://user:***@api.example/v1"},
      {"https://api.example/x?api_key=abc&q=1", "https://api.example/x?api_key=[redacted]&q=1"},
      {"https://api.example/x?Token=abc&sig=def&flag",
       "https://api.example/x?Token=[redacted]&sig=[redacted]&flag"},
      {"https://api.example/x?query=password", "https://api.example/x?query=password"},
      {"https://api.example/x?a=1&key=2#key=3", "https://api.example/x?a=1&key=[redacted]#key=3"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redactTraceURL(url), shown) << url;
}

TEST(HttpTrace, DebugIsOnForAnyValueButNothingAndZero) {
  for (const char* on : {"1", "yes", "true", "2", " 1 "}) EXPECT_TRUE(DebugTraceRequested(on)) << on;
  for (const char* off : {"", "0", "  ", " 0\t"}) EXPECT_FALSE(DebugTraceRequested(off)) << off;
}

TEST(HttpTrace, AnExchangeIsTracedWithItsSecretsRemoved) {
  LocalServer server;
  server.handle("GET", "/v1/orders/1", [](const auto&, auto& res) {
    res.set_header("Set-Cookie", "session=topsecret");
    res.set_header("X-Order-ID", "ord_1");
    res.set_content("{\"id\": 1}", "application/json");
  });
  std::vector<HttpExchangeTrace> traces;
  auto http = NewTracingHTTPClient(std::chrono::seconds(10),
                                   [&](const HttpExchangeTrace& t) { traces.push_back(t); });
  HttpRequest request;
  request.url = server.url("/v1/orders/1?access_token=tok123");
  request.headers.add("Accept", "application/json");
  request.headers.add("Authorization", "Bearer sekret");
  auto response = http->send(Context::background(), request);
  ASSERT_TRUE(response) << response.error().text();
  ASSERT_EQ(server.requests().at(0).headers.find("Authorization")->second, "Bearer sekret");

  ASSERT_EQ(traces.size(), 1u);
  const HttpExchangeTrace& t = traces[0];
  EXPECT_EQ(t.Method, "GET");
  EXPECT_EQ(t.URL, server.url("/v1/orders/1?access_token=[redacted]"));
  EXPECT_EQ(t.Status, 200);
  EXPECT_EQ(t.ResponseBodyBytes, 9u);

  EXPECT_GE(t.FirstByte.count(), 0);
  EXPECT_GE(t.Total, t.FirstByte);
  const std::vector<HttpExchangeTrace::Field> sent = {{"Accept", "application/json"},
                                                      {"Authorization", "[redacted]"}};
  EXPECT_EQ(t.RequestHeaders, sent);

  const std::string text = FormatHttpTrace(t);
  EXPECT_TRUE(text.starts_with("debug: http: GET " + t.URL + " -> 200 in ")) << text;
  EXPECT_TRUE(text.contains("debug: http:   > Authorization: [redacted]\n")) << text;
  EXPECT_TRUE(text.contains("debug: http:   < Set-Cookie: [redacted]\n")) << text;
  EXPECT_TRUE(text.contains("debug: http:   < X-Order-ID: ord_1\n")) << text;
  EXPECT_TRUE(text.contains("debug: http:   < (body 9 bytes)\n")) << text;
  for (const char* secret : {"sekret", "topsecret", "tok123"}) {
    EXPECT_FALSE(text.contains(secret)) << text;
  }

  // A body read by a sink as it arrives is traced with the same size.
  struct Discard final : BodySink {
    void begin() override {}
    void write(std::string_view) override {}
  } discard;
  request.bodySink = &discard;
  ASSERT_TRUE(http->send(Context::background(), request));
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[1].ResponseBodyBytes, 9u);
  EXPECT_EQ(FormatHttpTrace(traces[1]).contains("debug: http:   < (body 9 bytes)\n"), true);
}

TEST(HttpTrace, AFailedExchangeIsTracedWithItsCause) {
  int port = 0;
  {
    LocalServer gone;  // a port that nothing listens on once it has stopped
    port = gone.port();
  }
  std::vector<HttpExchangeTrace> traces;
  auto http = NewTracingHTTPClient(std::chrono::seconds(10),
                                   [&](const HttpExchangeTrace& t) { traces.push_back(t); });
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/products";
  ASSERT_FALSE(http->send(Context::background(), request));
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].Status, 0);
  EXPECT_FALSE(traces[0].Failure.empty());
  const std::string text = FormatHttpTrace(traces[0]);
  EXPECT_TRUE(text.contains(" -> failed: " + traces[0].Failure)) << text;
  EXPECT_FALSE(text.contains("  < ")) << text;
}

TEST(HttpTrace, ControlCharactersFromTheNetworkCannotReachTheTerminal) {
  HttpExchangeTrace t;
  t.Method = "GET";
  t.URL = "http://h/";
  t.Status = 200;
  t.ResponseHeaders = {{"X-Note", "a\x1b[2Jb\rc"}};
  const std::string text = FormatHttpTrace(t);
  EXPECT_TRUE(text.contains("  < X-Note: a\\x1b[2Jb\\x0dc\n")) << text;
  EXPECT_FALSE(text.contains('\x1b'));
}

}  // namespace
}  // namespace quarnel
