/*
 * Builds a Client from its options, and resolves, sends and decodes its requests to the API.
 * NewClient checks the base URL and profile once and freezes them, with the HTTP client and
 * signer, in a shared const ClientState that the other functions read. GetOrder shows the usual
 * path: the id is escaped into a path, apiURL resolves it and refuses another origin, getJSON
 * sends it and judges size and status, and decodeOrder reads the body. Reference resolution works
 * on escaped text throughout, so an escaped "/" never turns into a separator.
 */
#include "client_internal.h"
#include "quarnel/json_decode.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/url/parse.hpp>

#include "quarnel/signer.h"
#include "quarnel/text.h"

namespace quarnel {

const ErrorKind ErrAPI{"APIError"};

// Status 0 stands for no HTTP status, and then the message stands alone. Otherwise the text reads
// like "API request failed (HTTP 404)".
std::string APIError::text() const {
  if (Status == 0) return Msg;
  return Msg + " (HTTP " + std::to_string(Status) + ")";
}

// The whole APIError travels as the payload, so its status and body stay available beside the
// text.
Error APIError::toError() const { return Error::withPayload(ErrAPI, text(), *this); }

// The reference lasts only as long as some Client still holds this state.
const ClientState& clientState(const Client& client) { return *client.state_; }

namespace {

constexpr std::string_view kBadBaseURL = "base URL must be an absolute HTTP or HTTPS URL";

// The URL parser accepts a few texts that RFC 3986 does not, such as "http://h:port/"
// (read as port "" and the path "port/"): after an authority a path must begin with "/".
bool isWellFormed(const boost::urls::url_view_base& url) {
  // Without an authority a relative path such as "v1/orders" is fine.
  const auto path = url.encoded_path();
  return !url.has_authority() || path.empty() || path.starts_with('/');
}

// The result is a view into text and owns nothing, so text must outlive it.
Result<boost::urls::url_view> parseReference(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !isWellFormed(*parsed)) return fail("invalid URL reference");
  return *parsed;
}

// Drops the last segment of an output path, with the "/" before it.
void dropLastSegment(std::string& path) {
  // "/a/b" becomes "/a" and "/a" becomes empty. A path without "/" is cleared, and an empty one
  // stays empty.
  const auto slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4, on the escaped path.
std::string removeDotSegments(std::string_view in) {
  // For "/v1/a/../b" the output grows to "/v1/a"; then "/../" leaves "/b" as input and cuts the
  // output to "/v1", which ends as "/v1/b". Each pass shortens the input or turns it into "/",
  // which the next pass consumes, so the loop ends.
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // Two characters fit both forms: "./x" leaves "x", and "/./x" leaves "/x" with its slash.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Takes "/.." and keeps the second slash, which opens the next segment.
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {
      in = "/";
      // The "/" left as input is appended in the next pass, so "/a/b/.." ends as "/a/" with its
      // slash.
      dropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to pass over the segment's own leading "/". With no further slash,
      // min turns npos into the rest of the input.
      const auto end = std::min(in.find('/', 1), in.size());
      out += in.substr(0, end);
      in.remove_prefix(end);
    }
  }
  return out;
}

// RFC 3986 section 5.2.3: the reference path beside the base path's last "/".
std::string mergePaths(const boost::urls::url_view_base& base, std::string_view path) {
  const std::string_view basePath = base.encoded_path();
  if (base.has_authority() && basePath.empty()) return "/" + std::string(path);
  const auto slash = basePath.rfind('/');
  // The base's last segment is replaced, not extended: base path "/api/v2" with "orders" gives
  // "/api/orders".
  const auto dir =
      slash == std::string_view::npos ? std::string_view() : basePath.substr(0, slash + 1);
  return std::string(dir) + std::string(path);
}

Result<boost::urls::url> normaliseBaseURL(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) trimmed = kDefaultBaseURL;
  const auto parsed = parseReference(trimmed);
  if (!parsed || !parsed->has_scheme() || parsed->encoded_host().empty()) {
    return fail(std::string(kBadBaseURL));
  }
  const std::string scheme = toLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return fail(std::string(kBadBaseURL));
  // The url setters throw on text they cannot accept; the caller gets the same error as for any
  // other bad base.
  try {
    boost::urls::url url(*parsed);
    url.set_scheme(scheme);
    // Every trailing slash goes, so a path of "/" becomes empty. mergePaths relies on
    // has_authority to put the slash back.
    std::string path(url.encoded_path());
    while (path.ends_with('/')) path.pop_back();
    url.set_encoded_path(path);
    url.remove_query();
    url.remove_fragment();
    return url;
  } catch (const std::exception&) {
    return fail(std::string(kBadBaseURL));
  }
}

// Requests here read up to one byte over the limit, so a body of exactly kMaxAPIResponseBytes
// passes and a longer one shows.
bool isTooLarge(const HttpResponse& response) {
  return response.bodyTruncated || response.body.size() > kMaxAPIResponseBytes;
}

}  // namespace

Result<Client> NewClient(ClientOptions options) {
  QUARNEL_TRY(auto base, normaliseBaseURL(options.BaseURL));

  const auto timeLimit = options.TimeLimit;
  // A supplied HTTP client is used as it is, and TimeLimit then has no effect. Without one, a zero
  // or negative limit selects the default.
  HttpClient http = options.Http
                        ? *options.Http
                        : HttpClient(timeLimit > std::chrono::nanoseconds::zero()
                                         ? timeLimit
                                         : std::chrono::nanoseconds(kDefaultHTTPTimeout));

  std::string name(trimSpace(options.Profile));
  if (name.empty()) name = kDefaultProfile;
  QUARNEL_TRY(ValidateProfile(name));

  SignerProvider signerProvider = std::move(options.Signer);
  // Recorded before the provider is filled in below, because afterwards it is never empty.
  const bool keyringSigner = !signerProvider;
  if (keyringSigner) {
    // The keyring is read only when a paid call asks, and the call's context is not
    // passed on: cancelling a request does not interrupt an unlock prompt.
    signerProvider = [name](const Context&) { return KeyringSignerStore().Signer(name); };
  }

  // The name can be moved here because the signer lambda captured its own copy. Copies of the
  // Client share this state, and its being const keeps them from changing it for each other.
  auto state = std::make_shared<const ClientState>(ClientState{
      .baseURL = std::move(base),
      .httpClient = std::move(http),
      .profile = std::move(name),
      .fileRoots = std::move(options.FileRoots),
      .restrictFiles = options.RestrictFiles,
      .signerProvider = std::move(signerProvider),
      .keyringSigner = keyringSigner,
  });
  return Client(std::move(state));
}

Result<Client> NewClient(std::string_view baseURL, std::shared_ptr<const HttpClient> httpClient,
                         std::chrono::nanoseconds timeLimit, std::string_view profile,
                         std::vector<std::string> fileRoots, bool restrictFiles,
                         SignerProvider signerProvider) {
  return NewClient(ClientOptions{.BaseURL = std::string(baseURL),
                                 .Http = std::move(httpClient),
                                 .TimeLimit = timeLimit,
                                 .Profile = std::string(profile),
                                 .FileRoots = std::move(fileRoots),
                                 .RestrictFiles = restrictFiles,
                                 .Signer = std::move(signerProvider)});
}

// RFC 3986 section 5.2.2, written out as text and parsed again.
Result<boost::urls::url> resolveReference(const boost::urls::url_view_base& base,
                                          const boost::urls::url_view_base& ref) {
  // A reference with a scheme or authority brings its own authority and path. The base then gives
  // at most the scheme, as for "//host/x".
  const bool ownAuthority = ref.has_scheme() || ref.has_authority();
  const auto& authority = ownAuthority ? ref : base;
  std::string text = std::string(ref.has_scheme() ? ref.scheme() : base.scheme()) + ":";
  if (authority.has_authority()) text += "//" + std::string(authority.encoded_authority());
  const std::string_view refPath = ref.encoded_path();
  // An empty path, as in "?page=2" or "#top", keeps the base path as it stands, without removing
  // dot segments.
  const bool sameDocument = !ownAuthority && refPath.empty();
  if (sameDocument) {
    text += base.encoded_path();
  } else if (ownAuthority || refPath.starts_with('/')) {
    text += removeDotSegments(refPath);
  } else {
    text += removeDotSegments(mergePaths(base, refPath));
  }
  const auto& query = sameDocument && !ref.has_query() ? base : ref;
  if (query.has_query()) text += "?" + std::string(query.encoded_query());
  if (ref.has_fragment()) text += "#" + std::string(ref.encoded_fragment());
  auto resolved = boost::urls::parse_uri(text);
  if (!resolved) return fail("invalid URL reference");
  // Copies the characters, since the parsed view points into the local text.
  return boost::urls::url(*resolved);
}

std::string Client::BaseURL() const { return std::string(state_->baseURL.buffer()); }

bool sameOrigin(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b) {
  return equalFold(a.scheme(), b.scheme()) &&
         equalFold(a.encoded_host_and_port(), b.encoded_host_and_port());
}

Result<boost::urls::url> apiURL(const Client& client, std::string_view path) {
  const auto& base = clientState(client).baseURL;
  const auto reference = parseReference(path);
  if (!reference) return fail("API returned an invalid path");
  try {
    auto resolved = resolveReference(base, *reference);
    if (!resolved) return fail("API returned an invalid path");
    // Checked on the resolved URL, since "//other/x" looks like a path but names another host.
    if (!sameOrigin(*resolved, base)) return fail("API returned a path on a different origin");
    return resolved;
  } catch (const std::exception&) {
    return fail("API returned an invalid path");
  }
}

Result<void> getJSON(const Client& client, const Context& ctx, std::string_view path,
                     const JSONDecoder& decode) {
  auto url = apiURL(client, path);
  if (!url) return fail(url.error());

  HttpRequest request;
  request.method = "GET";
  request.url = std::string(url->buffer());
  request.headers.set("Accept", "application/json");
  request.bodyReadLimit = kMaxAPIResponseBytes + 1;

  auto response = clientState(client).httpClient.send(ctx, request);
  if (!response) return fail(response.error());
  // Judged before the status, so an oversized error page is reported as too large and its body
  // does not end up in an APIError.
  if (isTooLarge(*response)) return fail("API response is too large");
  if (!responseIsSuccess(response->status)) {
    return fail(APIError{response->status, std::move(response->body), "API request failed"}.toError());
  }
  if (!decode(response->body)) return fail("API returned invalid JSON");
  return {};
}

Result<std::string> readResponse(HttpResponse response) {
  if (isTooLarge(response)) return fail("API response is too large");
  if (response.body.empty()) return std::string("null");
  if (!isValidJson(response.body)) {
    return fail("API returned invalid JSON with HTTP " + std::to_string(response.status));
  }
  // The move is needed because a member of a parameter is not moved implicitly; without it the
  // body would be copied.
  return std::move(response.body);
}

std::string escapePathSegment(std::string_view segment) {
  // "." and ".." alone would be removed as dot segments and name another path.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  // Characters a path segment may hold unescaped. "/", "?", "#" and "%" are absent, so "a/b"
  // becomes "a%2Fb" and remains one segment.
  constexpr std::string_view kKept = "-._~$&+:=@";
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    // Unsigned, so that bytes from 0x80 up give valid indexes into kHex; a negative char would
    // not.
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

// Changes the value in place, down through arrays and objects. Integers beyond 2^53 may be
// rounded: 9007199254740993 becomes 9007199254740992.
void useDoubleNumbers(boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      value = static_cast<double>(value.get_int64());
      break;
    case boost::json::kind::uint64:
      value = static_cast<double>(value.get_uint64());
      break;
    case boost::json::kind::array:
      for (auto& item : value.get_array()) useDoubleNumbers(item);
      break;
    case boost::json::kind::object:
      for (auto& member : value.get_object()) useDoubleNumbers(member.value());
      break;
    default:
      break;
  }
}

Result<std::optional<boost::json::object>> Client::GetOrder(const Context& ctx,
                                                            std::string_view orderID) const {
  const std::string_view id = trimSpace(orderID);
  if (id.empty()) return fail("orderId is required");

  std::optional<boost::json::object> order;
  // The decoder writes to order by reference, which works because getJSON runs it before
  // returning.
  auto got = getJSON(*this, ctx, "/v1/orders/" + escapePathSegment(id),
                     [&order](std::string_view body) -> Result<void> {
                       auto decoded = decodeOrder(body);
                       if (!decoded) return fail(decoded.error());
                       order = std::move(*decoded);
                       return {};
                     });
  if (!got) return fail(got.error());
  return order;
}

// Keeps three results apart: JSON null is a success without an order, an object is the order, and
// anything else is an error. Through GetOrder the error's own text is lost, as getJSON replaces
// it.
Result<std::optional<boost::json::object>> decodeOrder(std::string_view body) {
  auto value = parseJson(body);
  if (!value) return fail(value.error());
  if (value->is_null()) return std::nullopt;
  if (!value->is_object()) return fail("an order must be a JSON object");
  useDoubleNumbers(*value);
  return std::move(value->get_object());
}

}  // namespace quarnel
