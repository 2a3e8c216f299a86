// End-to-end runs of quarnel orders get: the built program against a local
// marketplace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/testing/local_server.h"
#include "quarnel_program.h"

namespace quarnel::testing {
namespace {

class CliOrders : public ::testing::Test {
 protected:
  LocalServer server;
};

TEST_F(CliOrders, WrongWordsFailBeforeAnyRequest) {
  const FailingRun runs[] = {
      {{"orders", "get"}, "Error: usage: quarnel orders get <orderId>\n"},
      {{"orders", "get", "a", "b"}, "Error: usage: quarnel orders get <orderId>\n"},
      {{"orders", "list", "1"}, "Error: usage: quarnel orders get <orderId>\n"},
      {{"orders", "get", "   "}, "Error: orderId is required\n"},
  };
  expectFailures(runs, {"--base-url", server.baseURL()});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliOrders, PrintsTheOrderWithSortedKeysAndIndentation) {
  server.handle("GET", "/v1/orders/42", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"settled","id":"42","amount":2500,"note":"<a & b>",)"
                    R"("items":[],"meta":{"z":1.5,"a":null}})",
                    "application/json");
  });
  // The base URL's path never prefixes the API paths.
  const auto r = runQuarnel({"--base-url", server.baseURL() + "/prefix/", "orders", "get", "42"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"amount\": 2500,\n"
            "  \"id\": \"42\",\n"
            "  \"items\": [],\n"
            "  \"meta\": {\n"
            "    \"a\": null,\n"
            "    \"z\": 1.5\n"
            "  },\n"
            "  \"note\": \"<a & b>\",\n"
            "  \"status\": \"settled\"\n"
            "}\n");
}

TEST_F(CliOrders, EscapesTheIdentifierAsOneSegment) {
  server.handleOther([](const httplib::Request&, httplib::Response& res) {
    res.set_content("null", "application/json");
  });
  const auto r = runQuarnel({"orders", "get", "a/b?c"}, {{"QUARNEL_BASE_URL", server.baseURL()}});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/orders/a%2Fb%3Fc");
}

TEST_F(CliOrders, ReportsUnsuccessfulAnswers) {
  server.handle("GET", "/v1/orders/7", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"order not found"})", "application/json");
  });
  server.handle("GET", "/v1/orders/8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[1,2]", "application/json");
  });
  const auto missing = runQuarnel({"--base-url", server.baseURL(), "orders", "get", "7"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: API request failed (HTTP 404)\n");
  const auto array = runQuarnel({"--base-url", server.baseURL(), "orders", "get", "8"});
  EXPECT_EQ(array.exitStatus, 1);
  EXPECT_EQ(array.err, "Error: API returned invalid JSON\n");
}

TEST_F(CliOrders, TransportFailureNamesTheRequest) {
  const std::string base = server.baseURL();
  server.stop();
  const auto r = runQuarnel({"--base-url", base, "orders", "get", "9"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err.rfind("Error: Get \"" + base + "/v1/orders/9\": ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace quarnel::testing
