/*
 * Sends one JSON-RPC request as an HTTP POST and returns the "result" of the answer, or an error
 * that begins with the method's name. The answer is judged in a fixed order: transport, status,
 * size, JSON syntax, the endpoint's own error, then the result. The client keeps only its HTTP
 * client and URL, and call() is const, so no state passes from one call to the next.
 */
#include "chain/json_rpc.h"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "quarnel/json/decode.h"

namespace quarnel {
namespace {

namespace json = boost::json;

// An endpoint's answer is small; a log search stays far below this.
constexpr std::size_t kRpcBodyLimit = 8 * 1024 * 1024;
constexpr std::size_t kShownMessage = 200;

// Cuts after 200 bytes and adds "...", so an endpoint cannot fill an error text with a long
// message.
std::string shortened(std::string_view text) {
  if (text.size() <= kShownMessage) return std::string(text);
  return std::string(text.substr(0, kShownMessage)) + "...";
}

// The id can be constant because each POST carries a single request.
std::string requestBody(std::string_view method, json::array params) {
  return json::serialize(json::object{
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}});
}

}  // namespace

JsonRpcClient::JsonRpcClient(HttpClient http, std::string url)
    : http_(std::move(http)), url_(std::move(url)) {}

Result<json::value> JsonRpcClient::call(const Context& ctx, std::string_view method,
                                        json::array params) const {
  const std::string prefix = std::string(method) + ": ";
  HttpRequest request;
  request.method = "POST";
  request.url = url_;
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "application/json");
  request.body = requestBody(method, std::move(params));
  request.bodyReadLimit = kRpcBodyLimit;
  request.redirects = RedirectRule::None;
  auto response = http_.send(ctx, request);
  if (!response) {
    // The client's own text names the URL; only its cause is shown.
    const Error* cause = response.error().cause();
    return fail(prefix + (cause != nullptr ? cause->text() : std::string("the exchange failed")));
  }
  if (response->status != 200) return fail(prefix + "HTTP " + std::to_string(response->status));
  if (response->bodyTruncated) return fail(prefix + "the answer is too large");
  auto parsed = parseJson(response->body);
  if (!parsed) return fail(prefix + "the answer is not JSON");
  const json::object* answer = parsed->if_object();
  if (answer == nullptr) return fail(prefix + "the answer is not a JSON-RPC response");
  // Looked at before "result". An "error" of null counts as none, so {"error":null,"result":"0x1"}
  // succeeds.
  if (const json::value* error = answer->if_contains("error"); error != nullptr && !error->is_null()) {
    const json::object* e = error->if_object();
    // Stays "?" when the error is not an object or its code is not an integer, giving "error ?: ".
    std::string code = "?", message;
    if (e != nullptr) {
      if (const json::value* c = e->if_contains("code"); c != nullptr && c->is_int64()) {
        code = std::to_string(c->get_int64());
      }
      if (const json::value* m = e->if_contains("message"); m != nullptr && m->is_string()) {
        message = std::string(m->get_string());
      }
    }
    return fail(prefix + "error " + code + ": " + shortened(message));
  }
  const json::value* result = answer->if_contains("result");
  // Only a missing key fails. A "result" of null is returned as a value, and the caller has to
  // deal with it.
  if (result == nullptr) return fail(prefix + "the answer is not a JSON-RPC response");
  return *result;
}

}  // namespace quarnel
