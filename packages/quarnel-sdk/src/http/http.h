// HTTP exchange: request and response values, the Transport interface that a payment
// layer can wrap, the process-wide libcurl transport, and HttpClient, which bounds a
// whole exchange by its time limit and writes failures as `Get "URL": cause`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel/base/context.h"
#include "quarnel/base/error.h"

namespace quarnel {

// An ordered list of header fields. Names are compared without regard to letter case;
// values are kept as received (surrounding blanks removed).
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, if any.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of the name with one field.
  void set(std::string_view name, std::string_view value);
  // Appends one more field.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The default read limit: 16 MiB and one byte, enough to tell that a body is over 16 MiB.
inline constexpr std::size_t kDefaultBodyReadLimit = 16 * 1024 * 1024 + 1;

// Which redirects a request follows.
enum class RedirectRule {
  // At most kMaxRedirects, to any http or https URL.
  Follow,
  // At most kMaxRedirects, each to the origin of the request's URL (scheme, host and
  // port, the scheme's default port when none is written). A redirect elsewhere (to
  // plain http from https among them) is not followed and fails with
  // ErrRedirectRefused.
  SameOrigin,
  // None: a 3xx answer is the final response.
  None,
};

// The kind of a redirect that RedirectRule::SameOrigin refused.
extern const ErrorKind ErrRedirectRefused;

// Takes the body of a successful answer piece by piece as the transport receives it, so
// that a large body is read once and never held whole. Only an answer whose status is
// 200 through 299 goes to the sink; every other answer keeps its body in
// HttpResponse::body. The calls come from the thread that sends the request.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A response's body starts (again, after a redirect or a retried exchange): whatever
  // earlier pieces said is void.
  virtual void begin() = 0;
  // The next piece, in order; it need not outlive the call. The pieces given to one
  // response together are at most the request's read limit.
  virtual void write(std::string_view piece) = 0;
};

// One request. The body is held whole, so the same request can be sent again
// (the paid attempt of an x402 exchange re-sends it with one more header).
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // At most this many body bytes are read; the transfer stops there.
  std::size_t bodyReadLimit = kDefaultBodyReadLimit;
  RedirectRule redirects = RedirectRule::Follow;
  // Goes out once at most: as HTTP/1.1 on a connection of its own, closed after it.
  // libcurl sends a request again, unasked, when a kept-alive connection it reused dies
  // before any answer, and on HTTP/2 when its stream is refused; a request that
  // carries a payment must never be sent twice.
  bool sendOnce = false;
  // Where a successful answer's body goes instead of HttpResponse::body; none when
  // null. It must outlive the exchange. A transport that cannot feed a sink leaves
  // the body in HttpResponse::body (and bodyToSink false), which the caller then reads.
  BodySink* bodySink = nullptr;
};

// Where the time of one exchange went, each measured from its start; negative when the
// transport cannot tell. For a debug trace only.
struct HttpTimings {
  std::chrono::microseconds nameLookup{-1};
  std::chrono::microseconds connect{-1};
  std::chrono::microseconds tlsHandshake{-1};  // the TLS handshake's end (https only)
  std::chrono::microseconds firstByte{-1};
  int redirects = 0;
  std::string finalURL;  // the URL answered last, when redirects were followed
};

struct HttpResponse {
  int status = 0;
  // The request that got this answer, after any redirects: the URL, and the method
  // (a 301 or 302 to a POST, or a 303, continues as GET without a body). Empty when
  // the transport does not tell.
  std::string url;
  std::string method;
  HttpHeaders headers;
  std::string body;  // decoded (gzip removed), at most the request's read limit
  bool bodyTruncated = false;  // the body went on beyond the read limit
  // The body went to the request's sink, piece by piece: `body` is empty and
  // sunkBytes counts what the sink was given.
  bool bodyToSink = false;
  std::size_t sunkBytes = 0;
  HttpTimings timings;

  // The body's length as received, whether held here or given to a sink.
  [[nodiscard]] std::size_t bodyLength() const { return bodyToSink ? sunkBytes : body.size(); }
};

// One HTTP exchange, redirects included. Implementations must allow concurrent calls.
class Transport {
 public:
  virtual ~Transport() = default;
  // A failure's text is the bare cause ("context canceled", "stopped after 10
  // redirects", a connection error); HttpClient adds the method and URL.
  [[nodiscard]] virtual Result<HttpResponse> roundTrip(const Context& ctx,
                                                       const HttpRequest& request) = 0;
};

inline constexpr std::string_view kDefaultUserAgent = "quarnel-sdk/0.1";
inline constexpr int kMaxRedirects = 10;

// The process-wide libcurl transport. All its requests share one pool of connections,
// DNS answers and TLS sessions. It asks for gzip and decodes it (the read limit counts
// decoded bytes), follows redirects by the request's rule on http and https only, sends
// "User-Agent: quarnel-sdk/0.1" unless the request has its own, ends the transfer
// within about 50 ms once the context is done, and uses the context's deadline as
// the transfer's time limit.
[[nodiscard]] std::shared_ptr<Transport> defaultTransport();

// The text of a client time-limit failure; its kind is ErrDeadlineExceeded.
inline constexpr std::string_view kClientTimeoutText =
    "context deadline exceeded (HTTP client time limit exceeded)";

// A transport and the time limit of one whole exchange (connecting, sending, every
// redirect and reading the body). Copies are cheap and share the transport.
class HttpClient {
 public:
  // A time limit of zero or less means none. A null transport means defaultTransport().
  explicit HttpClient(std::chrono::nanoseconds timeLimit,
                      std::shared_ptr<Transport> transport = nullptr);

  // Sends the request under a context whose deadline is now + the time limit, so
  // everything a wrapping transport does for this request shares that one limit.
  // A failure reads `Get "URL": cause` (the method with a capital first letter and
  // the rest in small letters, the URL as a quoted literal with any password hidden);
  // the cause stays attached. Cancellation reads "context canceled", the caller's
  // deadline "context deadline exceeded", and this client's own limit
  // kClientTimeoutText.
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, const HttpRequest& request) const;

  // This client with another transport (for instance one that wraps transport()).
  [[nodiscard]] HttpClient withTransport(std::shared_ptr<Transport> transport) const;

  [[nodiscard]] const std::shared_ptr<Transport>& transport() const { return transport_; }
  [[nodiscard]] std::chrono::nanoseconds timeLimit() const { return timeLimit_; }

 private:
  std::chrono::nanoseconds timeLimit_;
  std::shared_ptr<Transport> transport_;
};

// Whether two absolute URLs share scheme, host and port (letter case aside; a port
// that is not written is the scheme's default, 80 or 443). False when either does not
// parse.
[[nodiscard]] bool sameURLOrigin(std::string_view a, std::string_view b);

// "GET" -> "Get", "post" -> "Post".
[[nodiscard]] std::string methodWord(std::string_view method);
// The URL with the password of its user information replaced by "***".
[[nodiscard]] std::string redactURL(std::string_view url);

}  // namespace quarnel
