// Requests to the marketplace API on the client's own origin: the resolution of API
// paths, the JSON GET, and the reading of a service's answer. Safe from any number
// of threads at once, as the Client is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "client/client_state.h"
#include "http/http.h"
#include "quarnel/base/context.h"

namespace quarnel {

// Resolves an API path or URL against the base URL (RFC 3986 section 5, dot segments
// removed) and refuses a result on another origin. Errors: "API returned an invalid
// path", "API returned a path on a different origin".
[[nodiscard]] Result<boost::urls::url> apiURL(const ClientState& client, std::string_view path);

// Fills the caller's destination from the body of a successful answer; any failure
// is reported as "API returned invalid JSON".
using JSONDecoder = std::function<Result<void>(std::string_view body)>;

// A decoder fed the body of a successful answer as it arrives (see BodySink).
class JSONBodyReader : public BodySink {
 public:
  // The body has ended: whether all of it was read as the caller needs.
  [[nodiscard]] virtual bool finish() = 0;
};

// GETs path (resolved by apiURL) with "Accept: application/json", reading at most
// kMaxAPIResponseBytes + 1 bytes. Fails with the HTTP client's error, "API response
// is too large" (before the status is looked at), an APIError "API request failed"
// carrying the status and body for a status outside 200-299, or "API returned invalid
// JSON" when decode fails.
[[nodiscard]] Result<void> getJSON(const ClientState& client, const Context& ctx,
                                   std::string_view path, const JSONDecoder& decode);

// getJSON that reads a successful answer's body with `reader` while it arrives, so the
// body is never held whole. The errors, and the order in which they are judged, are
// those of getJSON: a body over the limit fails as too large even when the reader gave
// up on it earlier, and "API returned invalid JSON" comes only once the body is known
// to end within the limit.
[[nodiscard]] Result<void> getJSON(const ClientState& client, const Context& ctx,
                                   std::string_view path, JSONBodyReader& reader);

// A service's answer as raw JSON, whatever its status: an empty body reads as "null",
// other bodies are returned byte for byte when they hold one JSON value. Errors: "API
// response is too large", "API returned invalid JSON with HTTP <status>".
[[nodiscard]] Result<std::string> readResponse(HttpResponse response);

// True exactly for 200 through 299.
[[nodiscard]] constexpr bool responseIsSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace quarnel
