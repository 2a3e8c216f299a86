// What the rest of the library needs of a Client: its fields, the resolution of API
// paths on the marketplace's origin, the JSON GET, and the reading of a service's
// answer.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view_base.hpp>

#include "http.h"
#include "quarnel/client.h"

namespace quarnel {

// The largest API response body accepted: 16 MiB. Bodies are read to one byte more.
inline constexpr std::size_t kMaxAPIResponseBytes = 16 * 1024 * 1024;

struct ClientState {
  boost::urls::url baseURL;  // http or https, a host, no trailing "/", no query or fragment
  HttpClient httpClient;
  std::string profile;                 // trimmed, valid
  std::vector<std::string> fileRoots;  // where attachments may be read from
  bool restrictFiles = false;          // attachments only from under fileRoots
  SignerProvider signerProvider;       // never empty
  bool keyringSigner = false;          // signerProvider is the keyring's (none was given)
};

[[nodiscard]] const ClientState& clientState(const Client& client);

// Resolves an API path or URL against the base URL (RFC 3986 section 5, dot segments
// removed) and refuses a result on another origin. Errors: "API returned an invalid
// path", "API returned a path on a different origin".
[[nodiscard]] Result<boost::urls::url> apiURL(const Client& client, std::string_view path);

// RFC 3986 section 5.2: the target of ref against the absolute URL base, dot segments
// removed, every part kept in its escaped form.
[[nodiscard]] Result<boost::urls::url> resolveReference(const boost::urls::url_view_base& base,
                                                        const boost::urls::url_view_base& ref);

// Equal schemes and equal hosts (port included, as written), both without regard to
// letter case. https://h and https://h:443 are different origins.
[[nodiscard]] bool sameOrigin(const boost::urls::url_view_base& a,
                              const boost::urls::url_view_base& b);

// Fills the caller's destination from the body of a successful answer; any failure
// is reported as "API returned invalid JSON".
using JSONDecoder = std::function<Result<void>(std::string_view body)>;

// GETs path (resolved by apiURL) with "Accept: application/json", reading at most
// kMaxAPIResponseBytes + 1 bytes. Fails with the HTTP client's error, "API response
// is too large" (before the status is looked at), an APIError "API request failed"
// carrying the status and body for a status outside 200-299, or "API returned invalid
// JSON" when decode fails.
[[nodiscard]] Result<void> getJSON(const Client& client, const Context& ctx, std::string_view path,
                                   const JSONDecoder& decode);

// A service's answer as raw JSON, whatever its status: an empty body reads as "null",
// other bodies are returned byte for byte when they hold one JSON value. Errors: "API
// response is too large", "API returned invalid JSON with HTTP <status>".
[[nodiscard]] Result<std::string> readResponse(HttpResponse response);

// True exactly for 200 through 299.
[[nodiscard]] constexpr bool responseIsSuccess(int status) { return status >= 200 && status <= 299; }

// Escapes one path segment: ASCII letters, digits and - . _ ~ $ & + : = @ stay, every
// other byte becomes "%" and two upper-case hexadecimal digits. A segment that is
// "." or ".." alone is written "%2E" or "%2E%2E", so that it stays one segment.
[[nodiscard]] std::string escapePathSegment(std::string_view segment);

// The body of GET /v1/orders/{id}: JSON null (no order) or one object, its numbers
// turned into doubles. Errors: parseJson's, "an order must be a JSON object".
[[nodiscard]] Result<std::optional<boost::json::object>> decodeOrder(std::string_view body);

// Turns every number in the value into a double, the library's form of numbers in
// generic JSON values.
void useDoubleNumbers(boost::json::value& value);

}  // namespace quarnel
