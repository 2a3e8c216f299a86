#include "http/request_check.h"

#include <gtest/gtest.h>

#include <string>

#include "quarnel/testing/local_server.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

TEST(RequestCheck, TokensAndFieldValuesByRFC9110) {
  struct Case {
    std::string method, name, value, error;  // no error: accepted
  };
  const Case cases[] = {
      {"GET", "X-Test", "a\tb", ""},  // a tab is part of a value
      {"get", "x-test", "", ""},
      {"M-SEARCH", "!#$%&'*+-.^_`|~09az", "caf\xc3\xa9 \x80", ""},  // bytes above 0x7f stay
      {"GET", "X-Test", "a\nb", "invalid header field value for \"X-Test\""},
      {"GET", "X-Test", std::string("a\0b", 3), "invalid header field value for \"X-Test\""},
      {"GET", "X-Test", "a\x7f", "invalid header field value for \"X-Test\""},
      {"GET", "X-Test:", "a", "invalid header field name \"X-Test:\""},
      {"GET", "", "a", "invalid header field name \"\""},
      {"", "X-Test", "a", "invalid method \"\""},
      {"GET\r\n", "X-Test", "a", "invalid method \"GET\\r\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.name);
    HttpRequest request;
    request.method = c.method;
    request.headers.add(c.name, c.value);
    const auto checked = checkRequest(request);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

TEST(RequestCheck, TheTransportRefusesRequestsThatCouldSplitHeaderLines) {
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
    HttpRequest request;
    request.url = server.url("/");
    request.method = c.method;
    request.headers.add(c.name, c.value);
    auto got = HttpClient(30s).send(Context::background(), request);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(),
              methodWord(c.method) + " \"" + server.url("/") + "\": " + c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quarnel
