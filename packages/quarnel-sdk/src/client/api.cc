/*
 * Performs GET requests for JSON on the client's own origin and hands the body to a decoder,
 * either whole or piece by piece. Both getJSON forms go through fetchJSON, which resolves the
 * path, sends the request and judges size and then status; they differ in whether a sink is passed
 * and in how the body is read afterwards. readResponse applies the same size limit to an answer
 * obtained elsewhere.
 */
#include "client/api.h"

#include <exception>
#include <utility>

#include "http/url.h"
#include "quarnel/json/decode.h"

namespace quarnel {
namespace {

// Uses bodyLength() because body may be empty when the bytes went to a sink.
bool isTooLarge(const HttpResponse& response) {
  return response.bodyTruncated || response.bodyLength() > kMaxAPIResponseBytes;
}

}  // namespace

Result<boost::urls::url> apiURL(const ClientState& client, std::string_view path) {
  const auto& base = client.baseURL;
  const auto reference = parseReference(path);
  if (!reference) return fail("API returned an invalid path");
  try {
    auto resolved = resolveReference(base, *reference);
    if (!resolved) return fail("API returned an invalid path");
    // Must follow the resolution: a full URL or "//other/x" also parses as a reference and may
    // lead to another host.
    if (!sameOrigin(*resolved, base)) return fail("API returned a path on a different origin");
    return resolved;
  } catch (const std::exception&) {
    return fail("API returned an invalid path");
  }
}

namespace {

// The GET of getJSON and its checks, up to the decoding of the body.
Result<HttpResponse> fetchJSON(const ClientState& client, const Context& ctx,
                               std::string_view path, BodySink* sink) {
  QUARNEL_TRY(const boost::urls::url url, apiURL(client, path));

  HttpRequest request;
  request.method = "GET";
  request.url = std::string(url.buffer());
  request.headers.set("Accept", "application/json");
  request.bodyReadLimit = kMaxAPIResponseBytes + 1;
  // Null for the decoder form, which then reads the body from the response.
  request.bodySink = sink;

  QUARNEL_TRY(HttpResponse response, client.httpClient.send(ctx, request));
  if (isTooLarge(response)) return fail("API response is too large");
  if (!responseIsSuccess(response.status)) {
    return fail(APIError{response.status, std::move(response.body), "API request failed"}.toError());
  }
  return response;
}

}  // namespace

Result<void> getJSON(const ClientState& client, const Context& ctx, std::string_view path,
                     const JSONDecoder& decode) {
  QUARNEL_TRY(const HttpResponse response, fetchJSON(client, ctx, path, nullptr));
  if (!decode(response.body)) return fail("API returned invalid JSON");
  return {};
}

Result<void> getJSON(const ClientState& client, const Context& ctx, std::string_view path,
                     JSONBodyReader& reader) {
  QUARNEL_TRY(const HttpResponse response, fetchJSON(client, ctx, path, &reader));
  // Feeds the reader by hand, so that it has seen begin() before finish() on this route as well.
  if (!response.bodyToSink) {
    // The transport kept the body (an empty body never reaches a sink).
    reader.begin();
    reader.write(response.body);
  }
  // Asked only after fetchJSON has succeeded, so a size or status error takes precedence over a
  // reader that gave up.
  if (!reader.finish()) return fail("API returned invalid JSON");
  return {};
}

Result<std::string> readResponse(HttpResponse response) {
  if (isTooLarge(response)) return fail("API response is too large");
  if (response.body.empty()) return std::string("null");
  if (!isValidJson(response.body)) {
    return fail("API returned invalid JSON with HTTP " + std::to_string(response.status));
  }
  return std::move(response.body);
}

}  // namespace quarnel
