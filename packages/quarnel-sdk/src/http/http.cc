#include "http/http.h"

#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "quarnel/base/text.h"

namespace quarnel {

// ---- HttpHeaders -------------------------------------------------------------------

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

// ---- Request checks ----------------------------------------------------------------

namespace {

// RFC 9110 token characters: header field names and methods.
bool isToken(std::string_view s) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || kSymbols.find(c) != std::string_view::npos;
  });
}

// A field value may hold any byte but the control characters (horizontal tab aside),
// so that no value can end a header line early.
bool isFieldValue(std::string_view s) {
  return std::ranges::none_of(s, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

Result<void> checkRequest(const HttpRequest& request) {
  if (!isToken(request.method)) return fail("invalid method " + quote(request.method));
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isToken(name)) return fail("invalid header field name " + quote(name));
    if (!isFieldValue(value)) return fail("invalid header field value for " + quote(name));
  }
  return {};
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// ---- libcurl -----------------------------------------------------------------------

// curl_global_init and the share handle that pools connections, DNS answers and TLS
// sessions for every request of the process. Made once and never destroyed, so no
// transfer on another thread can outlive it.
class CurlShare {
 public:
  static CurlShare& instance() {
    static CurlShare* const share = new CurlShare();
    return *share;
  }

  [[nodiscard]] CURLSH* handle() const { return share_; }
  [[nodiscard]] const std::string& noProxy() const { return noProxy_; }

 private:
  CurlShare() : noProxy_(loopbackBypassingProxies()) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  std::mutex& mutexFor(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return mutexes_[i < mutexes_.size() ? i : 0];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->mutexFor(data).unlock();
  }

  // Proxies from the environment are used as libcurl does by default, except for the
  // loopback interface, which is never reached through a proxy. Setting the list
  // replaces the environment's NO_PROXY, so that list is carried over.
  static std::string loopbackBypassingProxies() {
    std::string list;
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
        list = value;
        break;
      }
    }
    if (trimSpace(list) == "*") return list;
    if (!list.empty()) list += ",";
    return list + "localhost,127.0.0.1,::1";
  }

  std::string noProxy_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// How often a running transfer looks at its context.
constexpr long kPollIntervalMs = 50;

// libcurl's receive buffer: its default for ordinary answers; larger for a body that a
// sink reads while it arrives (the product list, up to 16 MiB), so that it comes in a
// few dozen reads instead of a thousand.
constexpr long kBufferSize = CURL_MAX_WRITE_SIZE;
constexpr long kStreamBufferSize = 256 * 1024;

// The handles of one transfer, released in the order libcurl asks for.
struct CurlHandles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  bool added = false;

  CurlHandles() = default;
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  ~CurlHandles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  bool addHeader(const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) return false;
    headers = next;
    return true;
  }
};

// What the callbacks fill while the transfer runs.
struct Sink {
  HttpResponse response;
  std::size_t limit = 0;
  BodySink* bodySink = nullptr;  // the request's sink, for a 2xx answer
  int status = 0;                // of the response whose header is being read
  bool bodyStarted = false;      // the current response's body has begun
};

// The body size that the response announces, when it announces one: Content-Length
// as decimal digits alone. (With gzip it is the encoded size, a lower bound.)
std::optional<std::size_t> announcedLength(const HttpHeaders& headers) {
  const auto field = headers.get("Content-Length");
  if (!field || field->empty() || field->size() > 19) return std::nullopt;
  std::size_t n = 0;
  for (const char c : *field) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Asks the kernel to back the whole 2 MiB pages inside a large fresh buffer with huge
// pages, so that filling it takes a few page faults rather than thousands. Only
// advice: where the kernel declines, nothing changes.
void adviseHugePages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Sizes the body buffer once, on the first piece of a response, from its announced
// length bounded by the read limit, so that a large body is not copied again and
// again as it grows. The read limit alone decides where reading stops.
void sizeBody(Sink& sink, std::size_t firstPiece) {
  std::string& body = sink.response.body;
  if (!body.empty()) return;
  const std::size_t want = announcedLength(sink.response.headers).value_or(firstPiece);
  const std::size_t size = std::min(std::max(want, firstPiece), sink.limit);
  if (size <= body.capacity()) return;
  body.reserve(size);
  adviseHugePages(body.data(), body.capacity());
}

// The first piece of a response's body decides where the body goes: to the request's
// sink for a 2xx answer, else into the response.
void startBody(Sink& sink) {
  sink.bodyStarted = true;
  sink.response.bodyToSink = sink.bodySink != nullptr && sink.status >= 200 && sink.status <= 299;
  if (sink.response.bodyToSink) sink.bodySink->begin();
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t length = size * count;
  if (!sink.bodyStarted) startBody(sink);
  HttpResponse& response = sink.response;
  const std::size_t received = response.bodyLength();
  const std::size_t room = sink.limit - std::min(sink.limit, received);
  const std::size_t taken = std::min(length, room);
  if (response.bodyToSink) {
    if (taken > 0) sink.bodySink->write(std::string_view(data, taken));
    response.sunkBytes += taken;
  } else {
    sizeBody(sink, length);
    response.body.append(data, taken);
  }
  if (taken == length) return length;
  response.bodyTruncated = true;
  return 0;  // a short count stops the transfer
}

// The status code of a status line "HTTP/1.1 200 OK" or "HTTP/2 200"; 0 when unreadable.
int statusOf(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (const char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// Called once per header line of every response, interim and redirect ones included;
// each status line starts the record afresh, so the final response is what remains.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    sink.response.headers = {};
    sink.response.body.clear();
    sink.response.bodyTruncated = false;
    sink.response.bodyToSink = false;
    sink.response.sunkBytes = 0;
    sink.status = statusOf(line);
    sink.bodyStarted = false;
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;  // blank or malformed
  sink.response.headers.add(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
  return length;
}

template <class T>
bool setOption(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

bool setMethodAndBody(CURL* easy, const HttpRequest& request) {
  const auto size = static_cast<curl_off_t>(request.body.size());
  if (request.method == "GET" && request.body.empty()) return setOption(easy, CURLOPT_HTTPGET, 1L);
  if (request.method == "HEAD") return setOption(easy, CURLOPT_NOBODY, 1L);
  bool ok = true;
  if (request.method == "POST" || !request.body.empty()) {
    ok = setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, size) &&
         setOption(easy, CURLOPT_POSTFIELDS, request.body.data());
  }
  // POST keeps libcurl's redirect rule (301, 302 and 303 continue as GET); other
  // methods are sent as named.
  if (request.method != "POST") ok = ok && setOption(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  return ok;
}

bool setHeaders(CurlHandles& h, const HttpRequest& request) {
  for (const auto& [name, value] : request.headers.fields()) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!h.addHeader(value.empty() ? name + ";" : name + ": " + value)) return false;
  }
  // Drop libcurl's own defaults unless the request names them: no "Accept: */*", no
  // form content type for a body, no "Expect: 100-continue" wait.
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!request.headers.has(name) && !h.addHeader(std::string(name) + ":")) return false;
  }
  return setOption(h.easy, CURLOPT_HTTPHEADER, h.headers);
}

// Milliseconds from now to the deadline, rounded up; 0 when it has passed.
long millisecondsUntil(Context::Clock::time_point deadline) {
  const auto left = deadline - Context::Clock::now();
  if (left <= Context::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<long>(std::min<decltype(ms)>(ms, std::numeric_limits<long>::max()));
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next hop of a redirect as libcurl would make it: a 301 or 302 to a POST, and a
// 303 to anything but HEAD, continue as GET without a body.
void redirectTo(HttpRequest& hop, int status, std::string location) {
  hop.url = std::move(location);
  const bool toGet = ((status == 301 || status == 302) && hop.method == "POST") ||
                     (status == 303 && hop.method != "HEAD");
  if (!toGet) return;
  hop.method = "GET";
  hop.body.clear();
  hop.headers.remove("Content-Type");
}

Error tooManyRedirects() {
  return Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
}

class CurlTransport final : public Transport {
 public:
  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& request) override {
    if (request.redirects != RedirectRule::SameOrigin) return transfer(ctx, request, nullptr);
    // Each hop is a transfer of its own, so that its target is judged before it is sent.
    HttpRequest hop = request;
    for (int redirects = 0;; ++redirects) {
      std::string location;
      auto response = transfer(ctx, hop, &location);
      if (!response || location.empty() || !isRedirectStatus(response->status)) return response;
      if (redirects == kMaxRedirects) return fail(tooManyRedirects());
      if (!sameURLOrigin(hop.url, location)) {
        return fail(Error(ErrRedirectRefused, "refused to follow a redirect to another origin: " +
                                                  quote(redactURL(location))));
      }
      redirectTo(hop, response->status, std::move(location));
    }
  }

 private:
  // One transfer. Only RedirectRule::Follow lets libcurl follow redirects; otherwise a
  // redirect's absolute target is left in *location when that is given.
  static Result<HttpResponse> transfer(const Context& ctx, const HttpRequest& request,
                                       std::string* location) {
    if (auto err = ctx.err()) return fail(*err);
    if (auto checked = checkRequest(request); !checked) return fail(checked.error());
    if (CurlShare::instance().handle() == nullptr) return fail("libcurl could not be initialised");

    CurlHandles h;
    if (h.easy == nullptr || h.multi == nullptr) return fail("libcurl could not start a transfer");
    Sink sink;
    sink.limit = request.bodyReadLimit;
    sink.bodySink = request.bodySink;
    std::array<char, CURL_ERROR_SIZE> message{};
    if (!configure(h, request, sink, message.data())) {
      return fail("libcurl refused the request options");
    }
    if (const auto deadline = ctx.deadline()) {
      const long ms = millisecondsUntil(*deadline);
      if (ms == 0) return fail(Error(ErrDeadlineExceeded, "context deadline exceeded"));
      setOption(h.easy, CURLOPT_TIMEOUT_MS, ms);
    }
    if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) {
      return fail("libcurl could not start a transfer");
    }
    h.added = true;

    auto code = drive(ctx, h);
    if (!code) return fail(code.error());
    if (*code != CURLE_OK && !sink.response.bodyTruncated) {
      return fail(transferError(ctx, *code, message.data()));
    }
    long status = 0;
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
    sink.response.status = static_cast<int>(status);
    const char* text = nullptr;
    if (curl_easy_getinfo(h.easy, CURLINFO_EFFECTIVE_URL, &text) == CURLE_OK && text != nullptr) {
      sink.response.url = text;
    }
    text = nullptr;
    if (curl_easy_getinfo(h.easy, CURLINFO_EFFECTIVE_METHOD, &text) == CURLE_OK && text != nullptr) {
      sink.response.method = text;
    }
    text = nullptr;
    if (location != nullptr && curl_easy_getinfo(h.easy, CURLINFO_REDIRECT_URL, &text) == CURLE_OK &&
        text != nullptr) {
      *location = text;
    }
    sink.response.timings = timings(h.easy);
    return std::move(sink.response);
  }

  static bool configure(CurlHandles& h, const HttpRequest& request, Sink& sink, char* message) {
    const CurlShare& shared = CurlShare::instance();
    CURL* e = h.easy;
    return setOption(e, CURLOPT_URL, request.url.c_str()) &&
           setOption(e, CURLOPT_SHARE, shared.handle()) &&
           setOption(e, CURLOPT_NOPROXY, shared.noProxy().c_str()) &&
           setOption(e, CURLOPT_NOSIGNAL, 1L) &&
           setOption(e, CURLOPT_FRESH_CONNECT, request.sendOnce ? 1L : 0L) &&
           setOption(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
           setOption(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
           setOption(e, CURLOPT_FOLLOWLOCATION,
                     request.redirects == RedirectRule::Follow ? 1L : 0L) &&
           setOption(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects)) &&
           setOption(e, CURLOPT_ACCEPT_ENCODING, "gzip") &&
           setOption(e, CURLOPT_USERAGENT, std::string(kDefaultUserAgent).c_str()) &&
           setOption(e, CURLOPT_ERRORBUFFER, message) &&
           setOption(e, CURLOPT_WRITEFUNCTION, &onBody) &&
           setOption(e, CURLOPT_WRITEDATA, &sink) &&
           setOption(e, CURLOPT_HEADERFUNCTION, &onHeader) &&
           setOption(e, CURLOPT_HEADERDATA, &sink) &&
           setOption(e, CURLOPT_BUFFERSIZE, request.bodySink != nullptr ? kStreamBufferSize : kBufferSize) &&
           setMethodAndBody(e, request) && setHeaders(h, request);
  }

  static HttpTimings timings(CURL* easy) {
    const auto at = [easy](CURLINFO info) {
      curl_off_t us = -1;
      if (curl_easy_getinfo(easy, info, &us) != CURLE_OK) us = -1;
      return std::chrono::microseconds(us);
    };
    HttpTimings t;
    t.nameLookup = at(CURLINFO_NAMELOOKUP_TIME_T);
    t.connect = at(CURLINFO_CONNECT_TIME_T);
    const auto tls = at(CURLINFO_APPCONNECT_TIME_T);
    if (tls.count() > 0) t.tlsHandshake = tls;  // 0: no TLS on this exchange
    t.firstByte = at(CURLINFO_STARTTRANSFER_TIME_T);
    long redirects = 0;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK) {
      t.redirects = static_cast<int>(redirects);
    }
    char* url = nullptr;
    if (t.redirects > 0 && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK &&
        url != nullptr) {
      t.finalURL = url;
    }
    return t;
  }

  // Runs the transfer to its end, looking at the context between short waits.
  static Result<CURLcode> drive(const Context& ctx, CurlHandles& h) {
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
      if (running == 0) break;
      if (auto err = ctx.err()) return fail(*err);
      mc = curl_multi_poll(h.multi, nullptr, 0, kPollIntervalMs, nullptr);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) return msg->data.result;
    }
    return fail("libcurl ended the transfer without a result");
  }

  static Error transferError(const Context& ctx, CURLcode code, const char* message) {
    if (code == CURLE_TOO_MANY_REDIRECTS) return tooManyRedirects();
    // The transfer's time limit is the context's deadline (libcurl may call it a
    // millisecond early).
    if (code == CURLE_OPERATION_TIMEDOUT && ctx.deadline()) {
      return Error(ErrDeadlineExceeded, "context deadline exceeded");
    }
    if (message[0] != '\0') return Error(message);
    return Error(curl_easy_strerror(code));
  }
};

}  // namespace

std::shared_ptr<Transport> defaultTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
  return transport;
}

// ---- HttpClient --------------------------------------------------------------------

HttpClient::HttpClient(std::chrono::nanoseconds timeLimit, std::shared_ptr<Transport> transport)
    : timeLimit_(timeLimit), transport_(transport ? std::move(transport) : defaultTransport()) {}

HttpClient HttpClient::withTransport(std::shared_ptr<Transport> transport) const {
  return HttpClient(timeLimit_, std::move(transport));
}

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request) const {
  using Clock = Context::Clock;
  const auto now = Clock::now();
  const bool limited = timeLimit_ > std::chrono::nanoseconds::zero() &&
                       timeLimit_ < Clock::time_point::max() - now;
  const auto deadline = limited ? now + std::chrono::duration_cast<Clock::duration>(timeLimit_)
                                : Clock::time_point::max();
  auto [exchange, cancel] =
      limited ? Context::withDeadline(ctx, deadline) : Context::withCancel(ctx);
  auto response = transport_->roundTrip(exchange, request);
  cancel();
  if (response) return response;

  Error cause = response.error();
  const auto callers = ctx.deadline();
  if (cause.kind() == &ErrDeadlineExceeded && limited && (!callers || deadline < *callers)) {
    cause = Error(ErrDeadlineExceeded, std::string(kClientTimeoutText));
  }
  return fail(Error::wrap(methodWord(request.method) + " " + quote(redactURL(request.url)) + ": ",
                          cause));
}

const ErrorKind ErrRedirectRefused{"redirect refused"};

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

std::optional<Origin> originOf(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin origin{toLower(parsed->scheme()), toLower(parsed->encoded_host()), 0};
  if (parsed->has_port() && !parsed->port().empty()) {
    origin.port = parsed->port_number();
    if (origin.port == 0) return std::nullopt;
  } else if (origin.scheme == "https") {
    origin.port = 443;
  } else if (origin.scheme == "http") {
    origin.port = 80;
  }
  return origin;
}

}  // namespace

bool sameURLOrigin(std::string_view a, std::string_view b) {
  const auto x = originOf(a);
  const auto y = originOf(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

std::string methodWord(std::string_view method) {
  std::string word = toLower(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

std::string redactURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return std::string(url);
  boost::urls::url copy(*parsed);
  copy.set_encoded_password("***");
  return std::string(copy.buffer());
}

}  // namespace quarnel
