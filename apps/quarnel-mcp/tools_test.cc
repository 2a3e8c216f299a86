// The tools of quarnel-mcp served in-process: what an MCP client lists, and what it
// gets back from calls against a local catalogue, including the calls that must be
// refused before the marketplace or the signer is reached.
#include "tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quarnel/testing/catalog_fixture.h"
#include "quarnel/testing/local_server.h"
#include "memory_journal.h"
#include "quarnel/sdk/signer.h"

namespace quarnel {
namespace {
namespace json = boost::json;
using testing::LocalServer;
using testing::numberedIDs;
using testing::serviceIDs;

// A file that cannot be opened gives empty text, which does not parse, so a missing file shows up
// as the same recorded failure as broken JSON, with its path. The failure does not stop the
// caller, which then gets a JSON null.
json::value readJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value value = json::parse(text.str(), ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
  return value;
}

// The newline ends the message: the exchange is one JSON message per line, and answer() reads its
// replies the same way. Serialising escapes newlines inside strings, so none can split a request.
std::string request(int id, std::string_view method, const json::value& params) {
  return json::serialize(json::object{
             {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}) +
         "\n";
}

// The arguments come as JSON text so that a case can send wrong types, unknown members or numbers
// out of range. This parse throws on malformed text, so a typo in a case fails here and is never
// sent.
std::string toolCall(int id, std::string_view tool, std::string_view argumentsJson) {
  return request(id, "tools/call",
                 json::object{{"name", tool}, {"arguments", json::parse(argumentsJson)}});
}

// A server with the five tools on a Client of a local marketplace. The signer
// provider only counts its calls: nothing here may get as far as signing.
class ToolsTest : public ::testing::Test {
 protected:
  // Failed assertions here keep the test body from running, so a test can use client_ and server_
  // without checking them for null.
  void SetUp() override {
    auto client = NewClient(
        market_.baseURL(), nullptr, std::chrono::seconds(10), "default", {}, true,
        [calls = signerCalls_](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
          // The provider is called while the server is serving on another thread, and the test
          // reads the count on its own; hence an atomic, shared by pointer between the lambda and
          // the fixture.
          ++*calls;
          // The message is just the error's name, so a test can compare the whole error text of a
          // call that got as far as the signer.
          return fail(Error(ErrSignerNotConfigured, std::string(ErrSignerNotConfigured.name)));
        });
    ASSERT_TRUE(client) << client.error().text();
    // A copy is kept for guard(), which builds its server on the same client and so keeps the same
    // marketplace and signer counter.
    client_ = std::make_unique<Client>(*client);
    // No guards and no journal are passed, so call_service works without operator bounds here, and
    // journal_ stays empty until a test calls guard().
    auto server = newServer(*client);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::make_unique<mcp::Server>(std::move(*server));
  }

  // Serves again, with the operator guards of `config` over an in-memory journal.
  void guard(guards::Config config, guards::Clock clock = nullptr) {
    // The Guards object gets the fixture's own journal_, so records add up when a test calls
    // guard() more than once. Compare the number of records before and after a call instead of
    // expecting a fixed total.
    auto server = newServer(*client_, std::make_shared<guards::Guards>(std::move(config), journal_,
                                                                       std::move(clock)));
    ASSERT_TRUE(server) << server.error().text();
    // This destroys the previous server. That is possible between calls because answer() joins its
    // serving thread before it returns.
    server_ = std::make_unique<mcp::Server>(std::move(*server));
  }

  // The result of one request. The input is closed only once the answer is in, since
  // the end of the input cancels the requests still running.
  json::value answer(const std::string& line) {
    // The test writes requests to in[1] and the server reads them from in[0]; the server writes to
    // out[1] and the test reads from out[0].
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      ADD_FAILURE() << "pipe";
      return json::object();
    }
    // Written by the serving thread and read only after the join, so it needs no lock.
    Result<void> served;
    // The thread holds references to locals of this function, so no path may return between here
    // and the join.
    std::thread serving([&] { served = server_->serve(Context::background(), in[0], out[1]); });
    EXPECT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Notifications (log messages of a paid call) come before the answer.
    std::string text;
    // Tests read this member after the call, so it must hold the notifications of the latest
    // request alone.
    notifications.clear();
    // Each round reads one line, byte by byte up to its newline. A message without an "id" is a
    // notification and is kept; the first one with an "id" is the answer and ends the loop. A line
    // that is not a JSON object ends it too, and is reported by the check after the join.
    for (;;) {
      text.clear();
      char c = 0;
      while (::read(out[0], &c, 1) == 1 && c != '\n') text += c;
      boost::system::error_code ec;
      const json::value parsed = json::parse(text, ec);
      if (ec || !parsed.is_object() || parsed.as_object().contains("id")) break;
      notifications.push_back(parsed);
    }
    ::close(in[1]);
    // serve() goes on until its input ends, so the write end has to be closed first; joining
    // before that would wait for ever.
    serving.join();
    // in[1] is left out because it is already closed, and a second close could hit a descriptor
    // opened since. The server's own ends may be closed only now that its thread is done.
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
    EXPECT_TRUE(served) << served.error().text();
    boost::system::error_code ec;
    // The line is parsed again because the loop's value went out of scope with it. A protocol
    // error carries "error" instead of "result" and fails the test here; a tool's refusal is a
    // normal result marked isError and passes through to errorText().
    json::value message = json::parse(text, ec);
    if (ec || !message.is_object() || !message.as_object().contains("result")) {
      ADD_FAILURE() << "no result in " << text;
      return json::object();
    }
    return message.at("result");
  }

  // The id can be 1 each time, because answer() starts a new serve() on new pipes for each request
  // and no two requests share a session.
  json::value call(std::string_view tool, std::string_view arguments) {
    return answer(toolCall(1, tool, arguments));
  }

  // The text of an error result; fails the test for anything else.
  std::string errorText(std::string_view tool, std::string_view arguments) {
    const json::value result = call(tool, arguments);
    const json::object& fields = result.as_object();
    // The member is looked up first because at() throws when it is missing, as it is on a
    // successful result.
    if (!fields.contains("isError") || fields.at("isError") != true) {
      ADD_FAILURE() << tool << " " << arguments << " did not fail: " << json::serialize(result);
      return "";
    }
    // An error result carries its message as text only; structured content beside it could be
    // taken for a valid answer.
    EXPECT_FALSE(fields.contains("structuredContent"));
    return std::string(fields.at("content").at(0).at("text").as_string());
  }

  // The structured content of a successful result, checked against its text copy.
  json::value structured(std::string_view tool, std::string_view arguments) {
    // A failed call is recorded and gives an empty object, so a later at() on the return value
    // throws in the test instead of reading made-up data.
    const json::value result = call(tool, arguments);
    const json::object& fields = result.as_object();
    if (fields.contains("isError") || !fields.contains("structuredContent")) {
      ADD_FAILURE() << tool << " " << arguments << ": " << json::serialize(result);
      return json::object();
    }
    const json::array& content = fields.at("content").as_array();
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content.at(0).at("type"), "text");
    // Comparing strings, not values, also pins the member order: the text must be exactly the
    // serialised structured content.
    EXPECT_EQ(content.at(0).at("text").as_string(),
              json::serialize(fields.at("structuredContent")));
    return fields.at("structuredContent");
  }

  std::vector<json::value> notifications;  // those sent before the last answer
  // Declared before client_ and server_, and so destroyed after them: the marketplace outlives
  // whatever may still hold its address.
  LocalServer market_;
  std::shared_ptr<std::atomic<int>> signerCalls_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Client> client_;
  std::unique_ptr<mcp::Server> server_;
  // Shared with the Guards objects made by guard(), so the test can read the records that a served
  // call leaves.
  std::shared_ptr<testing::MemoryJournal> journal_ = std::make_shared<testing::MemoryJournal>();
};

// Compares the served list with the table in the test data directory, so a change to a tool's
// name, text or schema has to be made in that file as well.
TEST_F(ToolsTest, ListsTheFiveToolsAsTabled) {
  const json::value want =
      readJsonFile(std::string(QUARNEL_MCP_TESTDATA_DIR) + "/tools.json");
  const json::value got = answer(request(1, "tools/list", json::object()));
  ASSERT_TRUE(got.as_object().contains("tools"));
  const json::array& tools = got.at("tools").as_array();
  // Fatal on purpose: the loop indexes the expected array by the position in the served one, so
  // the lengths must agree first.
  ASSERT_EQ(tools.size(), want.as_array().size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const json::value& w = want.as_array()[i];
    SCOPED_TRACE(json::serialize(w.at("name")));
    // Boost.JSON compares arrays in order but objects without regard to member order, so this
    // check alone would accept schemas with reordered properties.
    EXPECT_EQ(tools[i], w);
    // Property and member order count too: compare the schemas as written.
    EXPECT_EQ(json::serialize(tools[i].at("inputSchema")), json::serialize(w.at("inputSchema")));
    EXPECT_EQ(json::serialize(tools[i].at("outputSchema")),
              json::serialize(w.at("outputSchema")));
  }

  std::vector<std::string> registered;
  // The served list comes sorted by name, so registration order can only be seen on newTools()
  // itself. The temporary client is gone before the loop body runs, which is fine because the
  // handlers hold copies of it. No tool is called, so nothing has to listen at this address.
  for (const mcp::Tool& tool : newTools(*NewClient("http://127.0.0.1:1", nullptr, {}, "", {},
                                                   true))) {
    registered.push_back(tool.name);
  }
  EXPECT_EQ(registered, (std::vector<std::string>{"search_services", "describe_service",
                                                  "quote_service", "call_service", "get_order"}));
}

TEST_F(ToolsTest, InitializeNamesTheServer) {
  const json::value got = answer(request(
      1, "initialize",
      json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                  R"("clientInfo":{"name":"test","version":"1"}})")));
  // The name and version are written out, not taken from kServerName and kServerVersion, so a
  // change to either constant fails here until it is confirmed.
  EXPECT_EQ(got.at("serverInfo"), json::parse(R"({"name":"quarnel-buyer","version":"0.1.0"})"));
}

// 120 products p000 ... p119 that all mention "image tools"; the first has no payment
// modes.
std::string largeCatalog() {
  std::string body = R"({"products": [)";
  for (int i = 0; i < 120; ++i) {
    // Pads to three digits by dropping the leading 1: 7 gives 1007 and then "007", 119 gives 1119
    // and then "119". This holds for numbers below 1000.
    const std::string n = std::to_string(1000 + i).substr(1);
    body += std::string(i == 0 ? "" : ",") + R"({"id": "p)" + n + R"(", "slug": "svc-)" + n +
            R"(", "description": "image tools )" + n + R"(", "version": 1)" +
            (i == 0 ? "" : R"(, "supportedPaymentModes": ["exact"])") + "}";
  }
  return body + "]}";
}

// The catalogue has 120 products so that both the default limit and the upper one cut the list
// visibly.
TEST_F(ToolsTest, SearchPassesQueryAndLimitToTheCatalogue) {
  testing::serveCatalog(market_, largeCatalog());
  struct Case {
    std::string arguments;
    std::vector<std::string> want;
  };
  // The ranges exclude their end. A missing, zero or negative limit gives 20 results, and 500 is
  // cut to 100. The query "  IMAGE Tools 11" is matched without its leading spaces and regardless
  // of case: it fits p110 to p119, and limit 3 keeps p110, p111 and p112.
  const Case cases[] = {
      {"{}", numberedIDs(0, 20)},
      {R"({"limit": 500})", numberedIDs(0, 100)},
      {R"({"limit": 3, "query": "  IMAGE Tools 11"})", numberedIDs(110, 113)},
      {R"({"limit": 0, "query": "image"})", numberedIDs(0, 20)},
      {R"({"limit": -4})", numberedIDs(0, 20)},
      {R"({"query": "no such service"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(serviceIDs(structured("search_services", c.arguments)), c.want);
  }

  // The first product is the one without payment modes, so this pins how gaps are shown: missing
  // strings become "", missing modes become null, and serviceRef is built from slug and version as
  // svc-000@1.
  const json::value first = structured("search_services", R"({"limit": 1})");
  EXPECT_EQ(first.at("services").at(0),
            json::parse(R"({"amountAtomic":"","asset":"","description":"image tools 000",)"
                        R"("id":"p000","name":"","network":"","productType":"",)"
                        R"("requestEncoding":"","serviceRef":"svc-000@1","slug":"svc-000",)"
                        R"("supportedPaymentModes":null,"version":1})"));
  // No match still gives an array, so a client can loop over "services" without a null check.
  EXPECT_EQ(structured("search_services", R"({"query": "zzz"})").at("services"), json::array());
}

// Arguments that the input schema refuses, or that cannot be decoded, never reach the
// library: no catalogue request, no order request, no signer.
TEST_F(ToolsTest, RefusedArgumentsReachNeitherMarketplaceNorSigner) {
  testing::serveCatalog(market_, largeCatalog());
  struct Case {
    std::string tool;
    std::string arguments;
    std::string wantPrefix;
  };
  // Only the prefix is compared, which leaves the detail after it free to change with the
  // validator.
  const std::string invalid = "validating \"arguments\": ";
  // The cases cover wrong types, explicit nulls, missing required members and unknown ones;
  // "OrderId" shows that names are case-sensitive. 9223372036854775808 is one more than the
  // largest signed 64-bit integer, so it must be refused and not wrap to a negative limit, which
  // would quietly mean the default of 20.
  const Case cases[] = {
      {"search_services", R"({"limit": "5"})", invalid},
      {"search_services", R"({"max": 5})", invalid},
      {"search_services", R"({"limit": 2.5})", invalid},
      {"search_services", R"({"query": null})", invalid},
      {"search_services", R"({"limit": 1e30})", invalid},
      {"search_services", R"({"limit": 9223372036854775808})", invalid},
      {"describe_service", "{}", invalid},
      {"describe_service", R"({"serviceRef": 3})", invalid},
      {"quote_service", R"({"serviceRef": "svc-000@1", "extra": true})", invalid},
      {"get_order", "{}", invalid},
      {"get_order", R"({"OrderId": "o1"})", invalid},
      {"call_service", R"({"serviceRef": "svc-000@1"})", invalid},
      {"call_service", R"({"serviceRef": "svc-000@1", "maxAmountAtomic": 5000})", invalid},
      {"call_service",
       R"({"serviceRef": "svc-000@1", "maxAmountAtomic": "5000", "files": {"file": 7}})",
       invalid},
      {"call_service", R"({"serviceRef": "svc-000@1", "maxAmountAtomic": "5000", "params": null})",
       invalid},
      {"call_service",
       R"({"serviceRef": "svc-000@1", "maxAmountAtomic": "5000", "idempotencyKey": 12345678})",
       invalid},
      {"call_service", R"({"serviceRef": "svc-000@1", "maxAmountAtomic": "5000", "key": "0x01"})",
       invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    EXPECT_TRUE(errorText(c.tool, c.arguments).starts_with(c.wantPrefix));
  }
  // Checked once after the loop, since the server records requests across the cases: a single
  // catalogue read by any of them would show here.
  EXPECT_TRUE(market_.requests().empty());
  EXPECT_EQ(*signerCalls_, 0);
}

// The library's own errors come back as error results with its message, unchanged.
TEST_F(ToolsTest, LibraryErrorsBecomeErrorResults) {
  testing::serveCatalog(market_, largeCatalog());
  struct Case {
    std::string tool;
    std::string arguments;
    std::string want;
  };
  // The catalogue holds svc-000 at version 1, so svc-000@2 is a version mismatch, while svc-000
  // without a version is refused for its form. An order id of blanks counts as missing.
  const Case cases[] = {
      {"describe_service", R"({"serviceRef": ""})", "serviceRef is required"},
      {"describe_service", R"({"serviceRef": "nowhere"})", "published service not found (HTTP 404)"},
      {"quote_service", R"({"serviceRef": "svc-000"})",
       "a versioned serviceRef such as slug@3 is required"},
      {"quote_service", R"({"serviceRef": "svc-000@2"})",
       "service version changed: requested svc-000@2, current svc-000@1"},
      {"get_order", R"({"orderId": " \t "})", "orderId is required"},
      {"call_service", R"({"serviceRef": "svc-000", "maxAmountAtomic": "1"})",
       "a versioned serviceRef such as slug@3 is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    // Compared in full, so a prefix or rewording added by a handler would fail.
    EXPECT_EQ(errorText(c.tool, c.arguments), c.want);
  }
  EXPECT_EQ(*signerCalls_, 0);
}

// The first order has nested and freely named members, which must come back as they are. Its id
// contains a space, which cannot stand in a request line, so it also has to be escaped on the way
// out and arrive as one path segment.
TEST_F(ToolsTest, GetOrderReturnsTheOrderAsTheMarketplaceSentIt) {
  market_.handle("GET", "/v1/orders/ord 1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"settled","id":"ord 1","amount":{"atomic":"5000","n":5}})",
                    "application/json");
  });
  market_.handle("GET", "/v1/orders/none", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("null", "application/json");
  });
  EXPECT_EQ(structured("get_order", R"({"orderId": "ord 1"})"),
            json::parse(R"({"amount":{"atomic":"5000","n":5},"id":"ord 1","status":"settled"})"));
  // A JSON null from the marketplace is an empty object for the client.
  EXPECT_EQ(structured("get_order", R"({"orderId": "none"})"), json::object());
}

// One service at 2500 with an optional image field "photo".
constexpr std::string_view kPaidCatalog = R"({"products": [{
  "id": "prod_scan", "slug": "scan", "version": 3, "priceUsdcAtomic": "2500",
  "network": "eip155:84532", "tokenAddress": "0x036CbD53842c5426634e7929541eC2318f3dCF7e",
  "receiverWallet": "0x7b2c9e41a05F6D38E1c4B9A27f0E3D5C8A6b1f42",
  "callPaths": {"exact": "/v1/services/scan/call"},
  "requestSchema": "[{\"name\":\"photo\",\"type\":\"file\",\"accept\":\"image/*\"},{\"name\":\"note\",\"type\":\"string\"}]"
}]})";

// Every refusal of call_service comes before the signer is asked for, and nothing
// reaches the service; the signer's own refusal stops the call before the service too.
TEST_F(ToolsTest, PaidCallsAreRefusedBeforeTheServiceIsContacted) {
  // The service costs 2500, and the amounts in the cases are chosen around that price.
  testing::serveCatalog(market_, std::string(kPaidCatalog));
  struct Case {
    std::string arguments;
    std::string want;
    int signerCalls;
  };
  // 2499 is one unit below the price. "25e2" would equal 2500 as a number but is not plain digits.
  // The file cases fail on the missing file root and on using params for a file field. The last
  // case passes these checks with a maximum equal to the price, so the limit is inclusive and the
  // signer is asked once.
  const Case cases[] = {
      {R"({"serviceRef": "scan@3", "maxAmountAtomic": "2499"})",
       "quoted amount 2500 exceeds maxAmountAtomic 2499", 0},
      {R"({"serviceRef": "scan@3", "maxAmountAtomic": "25e2"})",
       "maxAmountAtomic must be a positive base-10 integer", 0},
      {R"({"serviceRef": "scan@3", "maxAmountAtomic": "2500", "files": {"photo": "/etc/hostname"}})",
       "file field \"photo\": no MCP file root is configured; restart quarnel-mcp with --file-root",
       0},
      {R"({"serviceRef": "scan@3", "maxAmountAtomic": "2500", "params": {"photo": "x"}})",
       "file field \"photo\" must be supplied through the files map", 0},
      {R"({"serviceRef": "scan@3", "maxAmountAtomic": "2500", "params": {"note": "hi"}})",
       std::string(ErrSignerNotConfigured.name), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    *signerCalls_ = 0;
    EXPECT_EQ(errorText("call_service", c.arguments), c.want);
    EXPECT_EQ(*signerCalls_, c.signerCalls);
    // The agent's log also hears of the refusal.
    ASSERT_FALSE(notifications.empty());
    // The expected text goes through the serialiser because some messages contain quotes, as in
    // file field "photo", which must be escaped inside the JSON string.
    EXPECT_EQ(notifications.back(),
              json::parse(R"({"jsonrpc":"2.0","method":"notifications/message","params":)"
                          R"({"level":"warning","logger":"quarnel","data":)" +
                          json::serialize(json::value(json::string("paid call refused: " + c.want))) +
                          "}}"));
  }
  // An amount written as a number: the validator's text, then how to write it.
  const std::string text =
      errorText("call_service", R"({"serviceRef": "scan@3", "maxAmountAtomic": 2500})");
  EXPECT_TRUE(text.starts_with("validating \"arguments\": ")) << text;
  EXPECT_TRUE(text.ends_with("\nwrite amounts as decimal strings, e.g. \"2500\"")) << text;
  // Exactly one line break: the validator's message stays on one line and the hint is added once.
  EXPECT_EQ(std::ranges::count(text, '\n'), 1) << text;
  // The catalogue read is the only request allowed; one to the service's call path,
  // /v1/services/scan/call, would fail here.
  for (const testing::RecordedRequest& r : market_.requests()) {
    EXPECT_EQ(r.method + " " + r.path, "GET /v1/products");
  }
}

// With guards, call_service states them and a sixth tool reports on them; every
// refusal comes after one catalogue read and before the signer, and is journaled.
TEST_F(ToolsTest, GuardsRefuseBeforeTheSignerAndSayWhich) {
  // First checks what the agent is told about the guards, then runs one case for each guard, and
  // last reads the refusals back through payment_status.
  testing::serveCatalog(market_, std::string(kPaidCatalog));
  guards::Config config;
  config.MaxAmountPerCall = AtomicAmount(2000);
  guard(config);
  const json::value listed = answer(request(1, "tools/list", json::object()));
  std::vector<std::string> names;
  for (const json::value& tool : listed.at("tools").as_array()) {
    names.emplace_back(tool.at("name").as_string());
    if (tool.at("name") == "call_service") {
      // Only the end of the description is compared, from the last sentence of the unguarded text
      // onward. The token rule appears although the config sets just a ceiling.
      EXPECT_TRUE(std::string(tool.at("description").as_string())
                      .ends_with("Never accepts a private key.\n\nOperator guards (enforced by the "
                                 "server whatever maxAmountAtomic says; a refused call pays "
                                 "nothing; payment_status shows what is left):\n- Per-call "
                                 "ceiling: a call whose catalog price exceeds 2000 atomic units "
                                 "is refused, whatever maxAmountAtomic says.\n- Allowed tokens: "
                                 "only the known USDC of each network; amounts are atomic units "
                                 "of USDC, and payments in any other token are refused."))
          << tool.at("description");
    }
  }
  // The list is sorted by name, so payment_status stands in the middle although it is registered
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{"call_service", "describe_service", "get_order",
                                             "payment_status", "quote_service",
                                             "search_services"}));

  struct Case {
    std::function<void(guards::Config&)> configure;
    std::string want;
    int signerCalls;
  };
  // The agent's own maximum is far above the price of 2500, so it cannot be what refuses the call;
  // a refusal here must come from a guard.
  const std::string paid = R"({"serviceRef": "scan@3", "maxAmountAtomic": "9999"})";
  // Each refusing case sets one guard that the call just misses: 2499 against a price of 2500, or
  // a list without this service or receiver. Listing scan@2 does not admit scan@3.
  const Case cases[] = {
      {[](guards::Config& c) { c.MaxAmountPerCall = AtomicAmount(2499); },
       "per-call ceiling exceeded: price 2500 is above the operator's ceiling of 2499 atomic units, "
       "in USDC 0x036CbD53842c5426634e7929541eC2318f3dCF7e on eip155:84532",
       0},
      {[](guards::Config& c) { c.AllowServices = {"other", "scan@2"}; },
       "service not allowed: scan@3 is not among the operator's allowed services (other, scan@2)",
       0},
      {[](guards::Config& c) { c.AllowPayTo = {"0x0000000000000000000000000000000000000001"}; },
       "receiver not allowed: payTo 0x7b2c9e41a05F6D38E1c4B9A27f0E3D5C8A6b1f42 is not among the "
       "operator's allowed receivers (0x0000000000000000000000000000000000000001)",
       0},
      {[](guards::Config& c) { c.Budget = AtomicAmount(2499); },
       "budget exceeded: 0 of 2499 spent in the last 24h, price 2500, in USDC "
       "0x036CbD53842c5426634e7929541eC2318f3dCF7e on eip155:84532",
       0},
      {[](guards::Config& c) { c.ConfirmAbove = AtomicAmount(2499); },
       "approval needed: paying 2500 atomic units of USDC (0x036CbD53842c5426634e7929541eC2318f3dCF7e) "
       "on eip155:84532 to 0x7b2c9e41a05F6D38E1c4B9A27f0E3D5C8A6b1f42 for scan@3 is above the "
       "operator's approval threshold of 2499 atomic units, and this MCP client cannot ask the "
       "user (it does not support elicitation); nothing was paid",
       0},
      // Within every bound: the call goes on to the signer (which has no key here).
      {[](guards::Config& c) {
         // The amounts equal the price, which shows that ceiling, budget and approval threshold
         // are inclusive: 0 spent plus 2500 still fits a budget of 2500. A slug without a version
         // admits scan@3, and the receiver matches although its letters differ in case.
         c.MaxAmountPerCall = AtomicAmount(2500);
         c.AllowServices = {"scan"};
         c.AllowPayTo = {"0x7B2C9E41A05F6D38E1C4B9A27F0E3D5C8A6B1F42"};
         c.Budget = AtomicAmount(2500);
         c.ConfirmAbove = AtomicAmount(2500);
         c.MaxPaidCallsPerMinute = 1;
         c.PauseAfterFailures = 1;
       },
       std::string(ErrSignerNotConfigured.name), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new config for each case, so that no guard from an earlier case can refuse first and hide
    // the one under test.
    guards::Config configured;
    c.configure(configured);
    guard(configured);
    *signerCalls_ = 0;
    // journal_ keeps the records of earlier cases, so each case is judged by what it adds.
    const std::size_t journaled = journal_->records().size();
    EXPECT_EQ(errorText("call_service", paid), c.want);
    EXPECT_EQ(*signerCalls_, c.signerCalls);
    const std::vector<journal::Entry> records = journal_->records();
    // A guard's refusal adds one record with the same reason the agent was given. A call that
    // passes the guards but gets no signature adds none.
    if (c.signerCalls == 0) {
      ASSERT_EQ(records.size(), journaled + 1);
      EXPECT_EQ(records.back().State, journal::State::Refused);
      EXPECT_EQ(records.back().Reason, c.want);
      EXPECT_EQ(records.back().ServiceRef, "scan@3");
      EXPECT_EQ(records.back().Amount, "2500");
    } else {
      EXPECT_EQ(records.size(), journaled);
    }
  }
  for (const testing::RecordedRequest& r : market_.requests()) {
    EXPECT_EQ(r.method + " " + r.path, "GET /v1/products");
  }

  // payment_status: the guards and the window's standing, refusals listed, not counted.
  guards::Config budget;
  // A new budget over the same journal: the five refusals above cost nothing, so 0 is spent and
  // the full 10000 is left.
  budget.Budget = AtomicAmount(10000);
  budget.BudgetWindow = *guards::parseWindow("90m");
  guard(budget);
  const json::value status = structured("payment_status", "{}");
  EXPECT_EQ(status.at("guards"), json::parse(R"({"budgetAtomic":"10000","budgetWindow":"90m"})"));
  EXPECT_EQ(status.at("spentAtomic"), "0");
  EXPECT_EQ(status.at("leftAtomic"), "10000");
  EXPECT_EQ(status.at("window"), "90m");
  EXPECT_EQ(status.at("pausedServices"), json::array());
  const json::array& recent = status.at("recentPayments").as_array();
  // Five, one for each refusing case; the case that reached the signer left no record. Fatal so
  // that back() below has an element.
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent.back().at("state"), "refused");
  EXPECT_EQ(recent.back().at("serviceRef"), "scan@3");
  EXPECT_FALSE(json::serialize(status).contains("signature"));
  EXPECT_TRUE(errorText("payment_status", R"({"x": 1})").starts_with("validating \"arguments\": "));
}

// The journal's records of a guarded call tell its moment to the millisecond, as every
// other record does: the budget's rolling window starts at the moment, not the second.
TEST_F(ToolsTest, GuardedRecordsKeepTheMillisecond) {
  testing::serveCatalog(market_, std::string(kPaidCatalog));
  guards::Config config;
  // One unit cannot cover a price of 2500, so the call is refused and journaled without a signer.
  config.Budget = AtomicAmount(1);
  // The fraction is far from zero, so a record cut to whole seconds would differ from the expected
  // time.
  const auto moment = *journal::parseTime("2025-03-01T12:00:00.900Z");
  guard(config, [moment] { return moment; });
  EXPECT_TRUE(errorText("call_service", R"({"serviceRef": "scan@3", "maxAmountAtomic": "9999"})")
                  .starts_with("budget exceeded: "));
  ASSERT_FALSE(journal_->records().empty());
  EXPECT_EQ(journal_->records().back().Time, "2025-03-01T12:00:00.900Z");
}

// A session that records what a tool sends.
class RecordingSession final : public mcp::ToolSession {
 public:
  const Context& context() const override { return ctx_; }
  json::object clientCapabilities() const override { return {}; }
  // The casts keep "1/5" from printing as "1.000000/5.000000". A missing total would print as 0
  // and fail the comparison.
  void progress(double progress, std::optional<double> total, std::string_view message) override {
    sent.push_back("progress " + std::to_string(static_cast<int>(progress)) + "/" +
                   std::to_string(static_cast<int>(total.value_or(0))) + " " + std::string(message));
  }
  void log(mcp::LogLevel level, std::string_view logger, json::value data) override {
    sent.push_back(std::string(mcp::logLevelName(level)) + " " + std::string(logger) + " " +
                   std::string(data.as_string()));
  }
  // The reporter has nothing to ask the client, so a request made through this session gets an
  // error.
  Result<json::value> request(const Context&, std::string_view, json::object) override {
    return fail("not expected");
  }
  // Progress and log share one list, so the order between the two kinds is checked as well.
  std::vector<std::string> sent;

 private:
  Context ctx_ = Context::background();
};

TEST(CallReporter, ReportsEachStageAsProgressAndLog) {
  RecordingSession session;
  // The observer is given the session by reference and sends through it, so the session is
  // declared first and outlives it.
  const CallObserver observe = callReporter(session);
  CallEvent event;
  event.ServiceRef = "scan@3";
  event.IdempotencyKey = "key-12345";
  // The same event is passed on from stage to stage and its fields are filled in as a call would
  // learn them. The observer must accept each stage, since a refusal would come back as a false
  // result.
  const auto at = [&](CallStage stage) {
    event.Stage = stage;
    EXPECT_TRUE(observe(event));
  };
  at(CallStage::CatalogueRead);
  at(CallStage::ChallengeReceived);
  // The terms are set only after the challenge stage, so the two earlier messages must do without
  // them.
  event.Amount = "2500";
  event.Asset = "0xUSDC";
  event.Network = "eip155:84532";
  event.PayTo = "0xSeller";
  at(CallStage::Authorizing);
  at(CallStage::PaymentSigned);
  at(CallStage::PaidRequestSent);
  event.Transaction = "0xtx";
  event.OrderID = "ord_1";
  at(CallStage::Settled);
  // Set after settlement: the failure message must not claim that nothing was paid, and must give
  // the idempotency key needed to recover the call.
  event.Failure = Error("settlement report is missing");
  at(CallStage::Failed);
  const std::string terms = "2500 atomic units of 0xUSDC on eip155:84532 to 0xSeller";
  // Seven stages give seven log messages but only five progress steps: authorising and failing are
  // logged without moving the progress. Where a stage sends both, progress comes first.
  EXPECT_EQ(session.sent,
            (std::vector<std::string>{
                "progress 1/5 catalogue read: scan@3",
                "info quarnel catalogue read: scan@3",
                "progress 2/5 payment challenge received from scan@3",
                "info quarnel payment challenge received from scan@3",
                "info quarnel authorising " + terms,
                "progress 3/5 payment signed: " + terms,
                "info quarnel payment signed: " + terms,
                "progress 4/5 paid request sent; request id key-12345",
                "info quarnel paid request sent; request id key-12345",
                "progress 5/5 settled: transaction 0xtx, order ord_1",
                "info quarnel settled: transaction 0xtx, order ord_1",
                "error quarnel paid call failed after the paid request was sent: settlement "
                "report is missing; the payment may have settled; retry with idempotencyKey "
                "key-12345 to recover the same call",
            }));
}

}  // namespace
}  // namespace quarnel
