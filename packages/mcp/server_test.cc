/*
 * These tests feed request lines to a Server and compare its answers, mostly as exact protocolJson
 * text. The fixture registers three small tools before each test, and its answer() serves one line
 * in a run of its own and hands back the "result" or the "error". A call of the "lookup" tool goes
 * through the input schema, decodeLookup, the handler, encodeAnswer and the output schema, and the
 * handlerCalls counter shows whether it got as far as the handler. The tests without the fixture
 * build their own servers to cover registration, line limits, and serving over real pipes and
 * broken streams.
 */
#include "quarnel/mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quarnel/json/writer.h"
#include "quarnel/mcp/schema.h"
#include "quarnel/testing/mcp_server_run.h"

namespace quarnel::mcp {
namespace {
namespace json = boost::json;
using testing::callTool;
using testing::request;
using testing::runServer;

// The decoded arguments of "lookup"; limit stays 0 when the client leaves it out.
struct LookupIn {
  std::string ref;
  std::int64_t limit = 0;
};

// Relies on the input schema having been checked first: a missing "ref" or a "limit" of "5" is
// refused there, so at() and as_string() find what they expect. The bound of 1000 is not part of
// the schema, which gives the tests an input that passes validation and fails here.
Result<LookupIn> decodeLookup(const json::object& arguments) {
  LookupIn in;
  in.ref = arguments.at("ref").as_string();
  if (const json::value* limit = arguments.if_contains("limit")) {
    // as_int64() accepts only a value stored as a signed integer, so a client's 5.0 has to be
    // converted before it gets here; a test below sends exactly that.
    if (limit->as_int64() > 1000) return fail("decoding \"limit\": must be at most 1000");
    in.limit = limit->as_int64();
  }
  return in;
}

// Passes values through unchanged except for one marker string, which lets a test fail the
// encoding step after the handler has already run.
Result<json::value> encodeAnswer(const json::value& out) {
  if (out == "UNENCODABLE") return fail("no JSON form");
  return out;
}

// GoogleTest builds a new fixture for each test, so a test starts with an unused server and a
// count of zero. Within one test the same server is served repeatedly.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has no output schema, so a result that is not an object, here an array, is acceptable.
    Tool plain{.name = "plain",
               .title = "Plain",
               .description = "Returns a list.",
               .annotations = {.destructiveHint = true},
               .inputSchema = recordSchema({}),
               .outputSchema = std::nullopt,
               .call = [](const Context&, const json::object&) -> Result<json::value> {
                 return json::array{1, 2};
               }};
    Tool lookup{
        .name = "lookup",
        .title = "Look something up",
        .description = "Finds a thing.",
        .annotations = {.readOnlyHint = true, .openWorldHint = true},
        .inputSchema = recordSchema({
            {.name = "ref", .schema = stringSchema(), .description = "What to find."},
            {.name = "limit", .schema = integerSchema(), .required = false},
        }),
        .outputSchema = recordSchema({{.name = "ref", .schema = stringSchema()},
                                      {.name = "answer", .schema = anySchema()}}),
        .call = typedCall<LookupIn, json::value>(
            decodeLookup,
            [this](const Context&, LookupIn in) -> Result<json::value> {
              // Counted before any branch, so a handler that fails still counts as having run.
              ++handlerCalls;
              if (in.ref == "fail") return fail("service exploded");
              // The handler succeeds and encodeAnswer passes this on, but "ref" is a number where
              // the output schema wants a string, so the call fails at output validation.
              if (in.ref == "badoutput") return json::parse(R"({"ref":5,"answer":1})");
              if (in.ref == "unencodable") return json::value("UNENCODABLE");
              return json::parse(
                  R"({"ref":"ok","answer":{"zeta":1,"alpha":{"b":2.0,"a":[{"y":1,"x":0.5}]},)"
                  R"("\u00c9mile":true,"Zulu":null}})");
            },
            encodeAnswer)};
    // Returns null although its output schema asks for an object, to exercise the conversion of
    // null to {}.
    Tool nothing{.name = "nothing",
                 .inputSchema = recordSchema({}),
                 .outputSchema = anyObjectSchema(),
                 .call = [](const Context&, const json::object&) -> Result<json::value> {
                   return nullptr;
                 }};
    // Registered in an order that is not alphabetical, so that the listing test can tell sorting
    // by name from order of registration. A failed assertion in SetUp keeps the test body from
    // running.
    for (Tool* tool : {&plain, &lookup, &nothing}) ASSERT_TRUE(server.addTool(std::move(*tool)));
  }

  // Serves one request line and returns its "result", or its "error".
  json::value answer(const std::string& line) {
    const testing::Run run = runServer(server, line);
    EXPECT_TRUE(run.status);
    // ASSERT macros return void and cannot be used in a function with a result, so a wrong number
    // of answers is recorded as a failure and null is returned.
    if (run.answers.size() != 1) {
      ADD_FAILURE() << "want one answer, got " << run.answers.size();
      return nullptr;
    }
    const json::object& a = run.answers[0].as_object();
    // The caller is not told which of the two it got; the expected text shows it, since an error
    // has "code" and "message".
    return a.contains("result") ? a.at("result") : a.at("error");
  }

  Server server{{"quarnel-buyer", "0.1.0"}};
  std::atomic<int> handlerCalls = 0;
};

TEST_F(ServerTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case { std::string_view asked, want; };
  // A supported version is echoed, and another one is answered with 2025-11-25. That holds for an
  // unknown later version such as 2099-01-01 and also for 2025-03-26, which lies between two
  // supported ones.
  const Case cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-11-25"},
      {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
      {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
  };
  // Each case is a separate run, so its "initialize" is the first of its session; a second one
  // within a run would be refused.
  for (const Case& c : cases) {
    const json::value result = answer(request(
        "1", "initialize",
        R"({"protocolVersion":")" + std::string(c.asked) + R"(","capabilities":{},)"
        R"("clientInfo":{"name":"agent","version":"1"}})"));
    EXPECT_EQ(protocolJson(result),
              R"({"protocolVersion":")" + std::string(c.want) +
                  R"(","capabilities":{"tools":{},"logging":{}},)"
                  R"("serverInfo":{"name":"quarnel-buyer","version":"0.1.0"}})");
  }
  // Three ways to lack a usable version: the member is absent, it is a number, or the params are
  // an array. Each is a fault of the params, not of the request, hence -32602 and not -32600.
  for (std::string_view params : {R"({})", R"({"protocolVersion":20250618})", "[]"}) {
    const json::value error = answer(request("1", "initialize", params));
    EXPECT_EQ(error.at("code"), -32602) << params;
  }
}

TEST_F(ServerTest, AnswersPingLoggingAndUnknownMethods) {
  // All lines go through one run, and the answers are looked up by id, so the checks do not depend
  // on the order in which they were written.
  const testing::Run run = runServer(
      server, request("1", "ping") + R"({"jsonrpc":"2.0","id":"two","method":"ping"})" "\n" +
                  request("3", "logging/setLevel", R"({"level":"warning"})") +
                  request("4", "logging/setLevel", R"({"level":"verbose"})") +
                  request("5", "logging/setLevel") + request("6", "resources/list") +
                  R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  ASSERT_TRUE(run.status);
  // Seven lines are sent, but the last is a notification and gets no answer.
  ASSERT_EQ(run.answers.size(), 6u);
  for (const json::value& id : {json::value(1), json::value("two"), json::value(3)}) {
    // The id is written as JSON, so 1 stays bare and "two" keeps its quotes: a string id must not
    // come back as a number or the reverse.
    EXPECT_EQ(protocolJson(testing::answerFor(run.answers, id)),
              R"({"jsonrpc":"2.0","id":)" + protocolJson(id) + R"(,"result":{}})");
  }
  EXPECT_EQ(protocolJson(testing::answerFor(run.answers, 4).at("error")),
            R"({"code":-32602,"message":"invalid params: unknown log level \"verbose\""})");
  EXPECT_EQ(testing::answerFor(run.answers, 5).at("error").at("code"), -32602);
  EXPECT_EQ(protocolJson(testing::answerFor(run.answers, 6).at("error")),
            R"({"code":-32601,"message":"method not found: \"resources/list\""})");
}

TEST_F(ServerTest, GarbageIsAnsweredAndTheServerGoesOn) {
  struct Case {
    std::string_view line;
    int code;             // of the one error answer; 0 for none
    std::string_view id;  // its id, as JSON
  };
  // The error carries the request's id where a valid one could be read: id 2 without a method is
  // answered to 2, while an object as id gives null. A batch is refused as a whole with a null id,
  // even if the request inside it is well formed.
  const Case cases[] = {
      {"this is not JSON", -32700, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":oops})", -32700, "null"},
      {"\xff\xfe", -32700, "null"},
      {"[]", -32600, "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, "null"},
      {R"("ping")", -32600, "null"},
      {"42", -32600, "null"},
      {R"({"id":1,"method":"ping"})", -32600, "1"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", -32600, R"("a")"},
      {R"({"jsonrpc":"2.0","id":2})", -32600, "2"},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", -32600, "3"},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", -32600, "null"},
      // Ids are strings and integers of 64 bits: others could not come back unchanged.
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", -32600, "null"},
      // A line cut short is an error of its own; the next line is read afresh.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1,)", -32700, "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":"x"})", -32600, "4"},
      {R"({"jsonrpc":"2.0","method":5})", -32600, "null"},
      // Notifications and responses are never answered.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 0, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})", 0, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77}})", 0, ""},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", 0, ""},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"x"}})", 0, ""},
  };
  for (const Case& c : cases) {
    // The ping behind each bad line proves that the session survived it. It also marks the end for
    // lines that get no answer, so their silence can be checked without a timeout.
    const testing::Run run = runServer(server, std::string(c.line) + "\n" + request("99", "ping"));
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(protocolJson(testing::answerFor(run.answers, 99)),
              R"({"jsonrpc":"2.0","id":99,"result":{}})");
    if (c.code == 0) {
      // The one answer is the ping's.
      EXPECT_EQ(run.answers.size(), 1u);
      continue;
    }
    ASSERT_EQ(run.answers.size(), 2u);
    // The error and the ping's answer may come in either order, so the error is the one whose id
    // is not 99. No case uses 99 itself.
    const json::value& error = run.answers[0].at("id") == 99 ? run.answers[1] : run.answers[0];
    EXPECT_EQ(error.at("jsonrpc"), "2.0");
    EXPECT_EQ(protocolJson(error.at("id")), c.id);
    EXPECT_EQ(error.at("error").at("code"), c.code);
    // The table holds just two error codes besides 0; a case with a third code would need its own
    // prefix here.
    const std::string_view prefix = c.code == -32700 ? "parse error: " : "invalid request: ";
    EXPECT_TRUE(error.at("error").at("message").as_string().starts_with(prefix))
        << error.at("error").at("message");
  }
}

TEST_F(ServerTest, IdsOfSixtyFourBitsComeBackExactly) {
  // The numbers are the largest unsigned and the smallest signed 64-bit integer. A detour through
  // a double would round the first to 18446744073709551616.
  for (std::string_view id : {"18446744073709551615", "-9223372036854775808", "0", R"("")",
                              R"("q\u00e9")"}) {
    const testing::Run run = runServer(server, request(std::string(id), "ping"));
    ASSERT_EQ(run.answers.size(), 1u) << id;
    EXPECT_EQ(protocolJson(run.answers[0].at("id")), protocolJson(json::parse(id))) << id;
    EXPECT_EQ(run.answers[0].at("result"), json::object()) << id;
  }
}

TEST_F(ServerTest, ASecondInitializeIsRefused) {
  const std::string init = R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                           R"("clientInfo":{"name":"agent","version":"1"}})";
  // Both requests are in one run and ask for different versions, so a server that negotiated again
  // would show 2024-11-05 in the second answer.
  const testing::Run run = runServer(
      server, request("1", "initialize", init) +
                  request("2", "initialize",
                          R"({"protocolVersion":"2024-11-05","capabilities":{},)"
                          R"("clientInfo":{"name":"agent","version":"1"}})"));
  ASSERT_EQ(run.answers.size(), 2u);
  // Reading the answers by position also requires that the first "initialize" is answered before
  // the second.
  EXPECT_EQ(run.answers[0].at("result").at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(protocolJson(run.answers[1]),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,)"
            R"("message":"invalid request: the session is already initialized"}})");
}

TEST(FormElicitation, OnlyAClientThatDeclaresFormModeIsSentAForm) {
  // An empty "elicitation" object counts as form mode, but once it names "url" alone, form mode is
  // no longer implied. A value that is not an object, such as true, declares nothing.
  const struct {
    std::string_view capabilities;
    bool form;
  } cases[] = {
      {"{}", false},
      {R"({"elicitation":{}})", true},
      {R"({"elicitation":{"form":{}}})", true},
      {R"({"elicitation":{"form":{},"url":{}}})", true},
      {R"({"elicitation":{"url":{}}})", false},
      {R"({"elicitation":true})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptsFormElicitation(json::parse(c.capabilities).as_object()), c.form)
        << c.capabilities;
  }
}

TEST_F(ServerTest, ToolsAreListedByNameWithTheirSchemasInOrder) {
  const json::value result = answer(request("1", "tools/list"));
  const json::array& tools = result.at("tools").as_array();
  ASSERT_EQ(tools.size(), 3u);
  // The full text pins the order of members. Schema properties keep the order of declaration,
  // "ref" before "limit", unlike tool output, which is sorted. "limit" is missing from "required"
  // because it was declared optional, and a property of any type has the schema true.
  EXPECT_EQ(protocolJson(tools[0]),
            R"({"name":"lookup","title":"Look something up","description":"Finds a thing.",)"
            R"("inputSchema":{"type":"object","properties":{)"
            R"("ref":{"type":"string","description":"What to find."},"limit":{"type":"integer"}},)"
            R"("required":["ref"],"additionalProperties":false},)"
            R"("outputSchema":{"type":"object","properties":{"ref":{"type":"string"},"answer":true},)"
            R"("required":["ref","answer"],"additionalProperties":false},)"
            R"("annotations":{"readOnlyHint":true,"openWorldHint":true}})");
  // A title, description or annotations that were not set are left out rather than sent empty, as
  // is "required" when there are no required properties.
  EXPECT_EQ(protocolJson(tools[1]),
            R"({"name":"nothing","inputSchema":{"type":"object","properties":{},)"
            R"("additionalProperties":false},"outputSchema":{)"
            R"("$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"}})");
  EXPECT_EQ(protocolJson(tools[2]),
            R"({"name":"plain","title":"Plain","description":"Returns a list.",)"
            R"("inputSchema":{"type":"object","properties":{},"additionalProperties":false},)"
            R"("annotations":{"destructiveHint":true}})");
}

TEST_F(ServerTest, ToolCallsFailAtTheFirstStepThatRefuses) {
  struct Case {
    std::string params;     // of tools/call
    std::string want;       // the compact "result" or "error"
    bool handlerRuns;
  };
  // The common start of the results for arguments that break the input schema; each case adds the
  // validator's message and the closing brackets.
  const std::string validation = R"({"content":[{"type":"text","text":"validating \"arguments\": )";
  // Two forms of failure are kept apart. Arguments that fail validation or decoding, and a handler
  // that fails, give a normal result with "isError", whose text the caller's model can read. An
  // unknown tool, malformed params, and output that cannot be encoded or breaks its schema give a
  // protocol error.
  const Case cases[] = {
      {R"({"name":"missing","arguments":{}})",
       R"({"code":-32602,"message":"unknown tool \"missing\""})", false},
      {R"({"name":"bad\nname"})", R"({"code":-32602,"message":"unknown tool \"bad\\nname\""})", false},
      {R"({"arguments":{}})", R"({"code":-32602,"message":"invalid params: \"name\" must be a string"})", false},
      {R"({"name":"lookup","arguments":[1]})",
       R"({"code":-32602,"message":"invalid params: \"arguments\" must be an object"})", false},
      {R"({"name":"lookup"})",
       validation + R"(missing required property 'ref'"}],"isError":true})", false},
      {R"({"name":"lookup","arguments":{"ref":"a","max":1}})",
       validation + R"(object contains a property that could not be validated using 'properties' )"
                    R"(or 'additionalProperties' constraints: 'max'"}],"isError":true})", false},
      {R"({"name":"lookup","arguments":{"ref":"a","limit":"5"}})",
       validation + R"(at \"/limit\": value type not permitted by 'type' constraint"}],"isError":true})",
       false},
      {R"({"name":"lookup","arguments":{"ref":"a","limit":5000}})",
       R"({"content":[{"type":"text","text":"decoding \"limit\": must be at most 1000"}],"isError":true})",
       false},
      {R"({"name":"lookup","arguments":{"ref":"fail"}})",
       R"({"content":[{"type":"text","text":"service exploded"}],"isError":true})", true},
      {R"({"name":"lookup","arguments":{"ref":"badoutput"}})",
       R"({"code":0,"message":"validating tool output: at \"/ref\": value type not permitted by 'type' constraint"})",
       true},
      {R"({"name":"lookup","arguments":{"ref":"unencodable"}})",
       R"({"code":0,"message":"marshaling output: no JSON form"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // The counter runs on across the cases, so the difference is what counts. For a limit of 5000
    // it must be 0: the schema accepts the integer, and the decoder refuses it before the handler.
    const int before = handlerCalls;
    EXPECT_EQ(protocolJson(answer(request("1", "tools/call", c.params))), c.want);
    EXPECT_EQ(handlerCalls - before, c.handlerRuns ? 1 : 0);
  }
}

TEST_F(ServerTest, ToolOutputIsSentSortedAsStructuredContentAndAsText) {
  // 5.0 is an integer for the schema and reaches the decoder as one.
  const json::value result = answer(callTool("1", "lookup", R"({"ref":"ok","limit":5.0})"));
  // Keys are sorted by bytes at each depth: "Zulu" comes first because capitals precede small
  // letters in ASCII, and "Émile" comes last because its UTF-8 bytes lie above ASCII. The order
  // inside the nested "alpha" changes too, and 2.0 is written as 2.
  const std::string structured =
      R"({"answer":{"Zulu":null,"alpha":{"a":[{"x":0.5,"y":1}],"b":2},"zeta":1,"Émile":true},"ref":"ok"})";
  EXPECT_EQ(protocolJson(result.at("structuredContent")), structured);
  ASSERT_EQ(result.at("content").as_array().size(), 1u);
  EXPECT_EQ(result.at("content").at(0).at("type"), "text");
  // The text must match the structured content exactly, so a client that reads only one of them
  // gets the same data.
  EXPECT_EQ(result.at("content").at(0).at("text").as_string(), structured);
  EXPECT_FALSE(result.as_object().contains("isError"));

  // A null output of an object schema is an empty object; arguments null count as absent.
  EXPECT_EQ(protocolJson(answer(request("2", "tools/call", R"({"name":"nothing","arguments":null})"))),
            R"({"content":[{"type":"text","text":"{}"}],"structuredContent":{}})");
  // Structured content is an object; other output is sent as text only.
  EXPECT_EQ(protocolJson(answer(callTool("3", "plain", "{}"))),
            R"({"content":[{"type":"text","text":"[1,2]"}]})");
}

TEST(ServerRegistration, RefusesToolsThatCannotBeServed) {
  const auto call = [](const Context&, const json::object&) -> Result<json::value> { return nullptr; };
  // Builds a tool that is valid apart from its arguments, so each case below has a single reason
  // to be refused.
  const auto tool = [&](std::string name, json::object input) {
    return Tool{.name = std::move(name), .inputSchema = std::move(input), .call = call};
  };
  Server server({"s", "1"});
  // This registration must succeed, as the first case depends on the name "one" being taken.
  ASSERT_TRUE(server.addTool(tool("one", recordSchema({}))));

  struct Case { Tool tool; std::string_view want; };
  // These two tools differ in a field that the helper does not take, so they are changed here and
  // moved into the table.
  Tool withoutCall = tool("two", recordSchema({}));
  withoutCall.call = nullptr;
  Tool badOutput = tool("three", recordSchema({}));
  badOutput.outputSchema = json::parse(R"({"type":"object","required":5})").as_object();
  Case cases[] = {
      {tool("one", recordSchema({})), R"(tool "one" is already registered)"},
      {tool("", recordSchema({})), "a tool needs a name"},
      {std::move(withoutCall), R"(tool "two" has no call)"},
      {tool("four", json::object{{"type", "array"}}),
       R"(the input schema of tool "four" must have "type" "object")"},
      {tool("five", json::parse(R"({"type":"object","additionalProperties":5})").as_object()),
       R"(the input schema of tool "five": invalid JSON Schema: )"},
      {std::move(badOutput), R"(the output schema of tool "three": invalid JSON Schema: )"},
  };
  for (Case& c : cases) {
    const Result<void> added = server.addTool(std::move(c.tool));
    ASSERT_FALSE(added) << c.want;
    // Only the start is compared, since after "invalid JSON Schema: " comes the validator's own
    // wording.
    EXPECT_TRUE(added.error().text().starts_with(c.want)) << added.error().text();
  }
}

TEST(ServerStreams, ALineBeyondTheLimitIsRefusedAndServingGoesOn) {
  // The limit lies between the two lines: the padding alone is 200 bytes, while the plain ping has
  // to fit into 64.
  Server server({"s", "1"}, ServerLimits{.maxMessageBytes = 64});
  const std::string longLine = request("1", "ping", "{\"pad\":\"" + std::string(200, 'x') + "\"}");
  const testing::Run run = runServer(server, longLine + request("2", "ping"));
  ASSERT_TRUE(run.status);
  ASSERT_EQ(run.answers.size(), 2u);
  // The id is null although the refused line carried id 1: a line that is too long is refused
  // without its content being used.
  EXPECT_EQ(protocolJson(run.answers[0]),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)"
            R"("invalid request: message line is longer than 64 bytes"}})");
  EXPECT_EQ(protocolJson(run.answers[1]), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// A client that writes every request before it reads anything, to an output that is
// non-blocking: the server goes on reading while its answers wait, and a full output
// is waited for rather than fatal.
TEST(ServerStreams, AClientThatReadsLateGetsEveryAnswer) {
  std::signal(SIGPIPE, SIG_IGN);  // a server that fails leaves the test's writes to fail
  Server server({"s", "1"});
  // The tool is never called. Its 4000-byte description is there to make each "tools/list" answer
  // large.
  ASSERT_TRUE(server.addTool(Tool{.name = "big",
                                  .description = std::string(4000, 'd'),
                                  .inputSchema = recordSchema({}),
                                  .call = [](const Context&, const json::object&)
                                      -> Result<json::value> { return nullptr; }}));
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The old flags are read first so that O_NONBLOCK is added to them. A write to a full pipe then
  // fails with EAGAIN instead of blocking, which the server has to treat as a reason to wait.
  ASSERT_EQ(::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK), 0);
  // The result travels through a promise because a future can be waited for with a time limit, and
  // a thread's join cannot.
  std::promise<Result<void>> served;
  std::thread serving([&] { served.set_value(server.serve(Context::background(), in[0], out[1])); });
  // About 400 KiB of answers to 256 KiB of requests, far beyond what the pipes hold.
  constexpr int kRequests = 100;
  std::string input;
  for (int i = 0; i < kRequests; ++i) {
    input += request(std::to_string(i), "tools/list", R"({"pad":")" + std::string(2600, 'p') + R"("})");
  }
  std::promise<bool> written;
  // Writing needs its own thread, because it blocks whenever the input pipe is full. A write may
  // take just part of the data, so the rest is offered again. Closing in[1] afterwards gives the
  // server its end of input.
  std::thread writing([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    written.set_value(rest.empty());
    ::close(in[1]);
  });
  // Nothing has been read from out[0] up to here. All requests can be written within the 30
  // seconds only if the server keeps taking them in while its answers pile up.
  const bool allWritten =
      written.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  int answers = 0;
  std::string got;
  char buf[65536];
  // Ends when all answers are in, at the end of the output, on a read error, or when nothing
  // arrives for ten seconds, so a stalled server cannot hang the test.
  for (pollfd p{out[0], POLLIN, 0}; answers < kRequests && ::poll(&p, 1, 10'000) == 1;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // Reads do not respect line ends: one may bring several answers, or stop in the middle of one.
    // Whole lines are taken off the front, and the remainder waits in got for the next read.
    for (std::size_t end; (end = got.find('\n')) != std::string::npos; got.erase(0, end + 1)) {
      // The ids were sent as 0 to 99, so comparing with the running count checks the order of the
      // answers as well as their number.
      EXPECT_EQ(json::parse(got.substr(0, end)).at("id"), answers);
      ++answers;
    }
  }
  std::future<Result<void>> result = served.get_future();
  const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ASSERT_TRUE(ended) << "serving did not end";
  serving.join();
  // A server that stopped reading leaves the writer blocked: let it fail.
  ::close(in[0]);
  writing.join();
  const Result<void> status = result.get();
  EXPECT_TRUE(allWritten) << "the server stopped reading while its answers waited";
  EXPECT_TRUE(status) << status.error().text();
  EXPECT_EQ(answers, kRequests);
  // in[1] was closed by the writing thread and in[0] above, which leaves the two ends of the
  // output.
  for (int fd : {out[0], out[1]}) ::close(fd);
}

TEST(ServerStreams, ServesFileDescriptorsAndReportsWriteFailures) {
  Server server({"s", "1"});
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Small enough for the pipe to hold, as are the answers, so this test can write, serve and read
  // one after the other on a single thread.
  const std::string input = request("1", "ping") + "garbage\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  // Serving runs on the test's own thread and returns because the write end of the input is
  // already closed; with in[1] open it would go on waiting for requests.
  EXPECT_TRUE(server.serve(Context::background(), in[0], out[1]));
  ::close(out[1]);
  std::string got;
  char buf[512];
  // read() returns 0 at the end only because out[1] was closed first; otherwise the loop would
  // block once the pipe was empty.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(in[0]);
  ::close(out[0]);
  // The ping runs on a thread of its own, so the two answers come in either order.
  const std::string parseError =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: syntax error"}})" "\n";
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
  EXPECT_TRUE(got == parseError + pong || got == pong + parseError) << got;

  // An output that cannot be written ends serving with an error.
  std::istringstream requests(request("1", "ping"));
  std::ostringstream broken;
  // The stream is broken before serving starts, so the very first answer fails to be written. The
  // same server object is used again here, this time with streams instead of descriptors.
  broken.setstate(std::ios::badbit);
  const Result<void> served = server.serve(Context::background(), requests, broken);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text(), "writing output: stream error");
}

}  // namespace
}  // namespace quarnel::mcp
