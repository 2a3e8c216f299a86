// A trace of the library's HTTP exchanges, for a program's debug output. The library
// never writes a trace itself: it hands each finished exchange, with its secrets
// already removed, to a sink that the program gives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel {

// What replaces a secret in a trace.
inline constexpr std::string_view kRedacted = "[redacted]";

// One HTTP exchange, redirects included, as the transport saw it. Secrets are already
// removed: the value of every header field that can carry a credential (see
// isSecretHeader) and of every URL query parameter whose name suggests one reads
// kRedacted, and a password in a URL reads "***". Bodies are never traced, only their
// sizes.
struct HttpExchangeTrace {
  using Field = std::pair<std::string, std::string>;

  std::string Method;
  std::string URL;
  std::string FinalURL;  // the URL answered last, when redirects were followed
  int Redirects = 0;
  int Status = 0;        // 0 when no answer came
  std::string Failure;   // the transport's error text when no answer came
  std::vector<Field> RequestHeaders;   // as the library set them, in order
  std::vector<Field> ResponseHeaders;  // of the final answer, in order
  std::size_t RequestBodyBytes = 0;
  std::size_t ResponseBodyBytes = 0;
  std::chrono::microseconds Total{0};  // from sending to the end of the answer
  // Each measured from the start; negative when the transport cannot tell.
  std::chrono::microseconds NameLookup{-1};
  std::chrono::microseconds Connect{-1};
  std::chrono::microseconds TLSHandshake{-1};
  std::chrono::microseconds FirstByte{-1};
};

// Receives each exchange once it has ended, on the thread that made it. With a Client
// used by several threads at once (as quarnel-mcp does), it is called concurrently.
using HttpTraceSink = std::function<void(const HttpExchangeTrace&)>;

class HttpClient;  // the library's HTTP client (internal)

// An HTTP client for NewClient that is the default one (libcurl, the given time limit
// for one whole exchange, kDefaultHTTPTimeout when zero or less) and reports every
// exchange to sink, the 402 challenge and the paid request of a paid call included.
// A null sink traces nothing. Like the default client, the result may be shared by any
// number of Clients and threads at once; the sink must then bear concurrent calls.
[[nodiscard]] std::shared_ptr<const HttpClient> NewTracingHTTPClient(
    std::chrono::nanoseconds timeLimit, HttpTraceSink sink);

// Thread safety of the functions below: each is pure.

// The lines that a program writes for one exchange, each ending in a line feed and
// beginning "debug: http: ": the method, URL, status (or failure), timings and body
// sizes, then "> " and each request field, "< " and each response field (none when no
// answer came). Each control byte of text from the trace is written as \xNN, so the
// lines cannot drive a terminal.
[[nodiscard]] std::string FormatHttpTrace(const HttpExchangeTrace& trace);

// Whether a value of QUARNEL_DEBUG asks for the trace: anything but nothing, white
// space or "0".
[[nodiscard]] bool DebugTraceRequested(std::string_view value);

// True for a header field whose value can carry a credential: Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, PAYMENT-SIGNATURE, X-PAYMENT, and any name
// holding "auth", "cookie", "signature", "secret", "token", "password", "api-key",
// "apikey", "private-key", "credential" or "session" (letter case ignored).
[[nodiscard]] bool isSecretHeader(std::string_view name);

// The URL as a trace shows it: the password of its user information "***", and the
// value of each query parameter whose name holds "key", "token", "sig", "secret",
// "pass", "auth", "credential" or "session" (letter case ignored) kRedacted. Text that
// is not a URL is returned unchanged.
[[nodiscard]] std::string redactTraceURL(std::string_view url);

}  // namespace quarnel
