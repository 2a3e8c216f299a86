// The MCP server on any byte stream: the message reader (fed in pieces of any size)
// and the dispatcher with quarnel-mcp's five tools, on a Client whose marketplace is
// an in-memory transport serving the demo catalogue. Whatever comes in, every line
// written is one JSON-RPC 2.0 response object: "jsonrpc" "2.0", an "id", and exactly
// one of "result" and "error".
//
// Input: a flag byte, then the stream. Flag bit 0 clear: the rest is the stream as
// it stands. Bit 0 set: the rest is the "arguments" of one tools/call of the tool
// chosen by the other bits, after an initialize, so that the fuzzer works on tool
// arguments against the tools' input schemas.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "http/http.h"
#include "message_reader.h"
#include "quarnel/sdk/client.h"
#include "quarnel/json/decode.h"
#include "quarnel/sdk/signer.h"
#include "tools.h"

namespace quarnel::fuzz {
namespace {

// The marketplace: the demo catalogue, one order, and a 402 without a challenge for
// every call (nothing here may get as far as signing).
class MarketTransport final : public Transport {
 public:
  explicit MarketTransport(std::string catalogue) : catalogue_(std::move(catalogue)) {}

  Result<HttpResponse> roundTrip(const Context&, const HttpRequest& request) override {
    HttpResponse response;
    response.status = 200;
    response.headers.set("Content-Type", "application/json");
    if (request.method == "GET" && request.url.ends_with("/v1/products")) {
      response.body = catalogue_;
    } else if (request.method == "GET" && request.url.find("/v1/orders/") != std::string::npos) {
      response.body = R"({"id":"ord_1","status":"settled","amountAtomic":"2500","n":1})";
    } else {
      response.status = 402;
      response.body = R"({"x402Version":2,"accepts":[]})";
    }
    return response;
  }

 private:
  std::string catalogue_;
};

const mcp::Server& server() {
  static const std::unique_ptr<mcp::Server> instance = [] {
    std::ifstream in(QUARNEL_DEMO_CATALOG, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    require(!text.str().empty(), "the demo catalogue cannot be read", QUARNEL_DEMO_CATALOG);
    auto http = std::make_shared<const HttpClient>(
        std::chrono::seconds(10), std::make_shared<MarketTransport>(text.str()));
    auto client = NewClient("http://market.invalid", http, std::chrono::seconds(10), "default",
                            {}, true, [](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
                              return fail(Error(ErrSignerNotConfigured,
                                                std::string(ErrSignerNotConfigured.name)));
                            });
    require(client.has_value(), "the client cannot be made");
    auto made = newServer(*client);
    require(made.has_value(), "the server cannot be made");
    return std::make_unique<mcp::Server>(std::move(*made));
  }();
  return *instance;
}

void checkResponseLine(std::string_view line) {
  auto message = quarnel::parseJson(line);
  require(message.has_value() && message->is_object(), "an output line is not a JSON object",
          line);
  const auto& object = message->get_object();
  const auto* version = object.if_contains("jsonrpc");
  require(version != nullptr && version->is_string() && version->get_string() == "2.0",
          "an output line without jsonrpc 2.0", line);
  // The server also logs to the client: a notification, with a method and no id.
  if (const auto* method = object.if_contains("method"); method != nullptr && !object.contains("id")) {
    require(method->is_string() && method->get_string() == "notifications/message",
            "an output notification that is not a log message", line);
    return;
  }
  const auto* id = object.if_contains("id");
  require(id != nullptr && (id->is_string() || id->is_number() || id->is_null()),
          "an output line without a valid id", line);
  require(object.contains("result") != object.contains("error"),
          "an output line needs exactly one of result and error", line);
  if (const auto* error = object.if_contains("error")) {
    require(error->is_object() && error->get_object().contains("code") &&
                error->get_object().at("code").is_int64() &&
                error->get_object().contains("message") &&
                error->get_object().at("message").is_string(),
            "an error without an integer code and a message", line);
  }
}

void serveStream(const std::string& stream) {
  std::istringstream in(stream);
  std::ostringstream out;
  auto served = server().serve(Context::background(), in, out);
  require(served.has_value(), "serving a byte stream failed");
  const std::string written = out.str();
  std::string_view output = written;
  require(output.empty() || output.back() == '\n', "the output does not end with a line end");
  while (!output.empty()) {
    const auto end = output.find('\n');
    checkResponseLine(output.substr(0, end));
    output.remove_prefix(end + 1);
  }
}

// The reader on the same stream fed in pieces whose sizes come from the stream.
void readInPieces(std::string_view stream) {
  std::size_t values = 0;
  // A small line limit, so that the too-large path is reached as well.
  mcp::MessageReader reader([&values](Result<boost::json::value>) { ++values; }, 1024);
  std::size_t piece = 1;
  while (!stream.empty()) {
    const std::size_t n = std::min(stream.size(), piece);
    reader.feed(stream.substr(0, n));
    piece = static_cast<unsigned char>(stream[0]) % 17 + 1;
    stream.remove_prefix(n);
  }
  reader.finish();
  (void)values;
}

}  // namespace
}  // namespace quarnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::fuzz;
  if (size == 0) return 0;
  const std::string_view rest = asText(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    readInPieces(rest);
    serveStream(std::string(rest));
    return 0;
  }
  static constexpr std::string_view kTools[] = {"search_services", "describe_service",
                                                "quote_service", "call_service", "get_order"};
  const std::string_view tool = kTools[(data[0] >> 1) % 5];
  std::string stream =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")";
  stream += tool;
  stream += R"(","arguments":)";
  stream += rest;
  stream += "}}\n";
  serveStream(stream);
  return 0;
}
