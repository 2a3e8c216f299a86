#include "http/curl_options.h"

#include <utility>

#include "http/curl_share.h"

namespace quarnel {
namespace {

// libcurl's receive buffer: its default for ordinary answers; larger for a body that a
// sink reads while it arrives (the product list, up to 16 MiB), so that it comes in a
// few dozen reads instead of a thousand.
constexpr long kBufferSize = CURL_MAX_WRITE_SIZE;
constexpr long kStreamBufferSize = 256 * 1024;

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

// A request sent once goes alone on a connection of its own, as HTTP/1.1: libcurl
// re-sends a request when a reused connection dies before the answer, and on HTTP/2
// when its stream is refused or the server asks for HTTP/1.1.
bool setSendOnce(CURL* easy, bool once) {
  if (!once) return true;
  return setOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
         setOption(easy, CURLOPT_FRESH_CONNECT, 1L) && setOption(easy, CURLOPT_FORBID_REUSE, 1L);
}

}  // namespace

CurlHandles::CurlHandles(std::unique_ptr<CurlLane> taken)
    : lane(std::move(taken)), easy(curl_easy_init()), multi(lane->multi) {}

CurlHandles::~CurlHandles() {
  if (added) curl_multi_remove_handle(multi, easy);
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (reusable) {
    CurlPool::instance().give(std::move(lane));
  } else {
    CurlPool::instance().close(std::move(lane));
  }
}

void CurlHandles::endedAt(std::string_view url) {
  if (lane) lane->origin = curlOrigin(url);
}

bool CurlHandles::addHeader(const std::string& line) {
  curl_slist* next = curl_slist_append(headers, line.c_str());
  if (next == nullptr) return false;
  headers = next;
  return true;
}

bool configureTransfer(CurlHandles& h, const HttpRequest& request, TransferSink& sink,
                       char* errorBuffer) {
  const CurlShare& shared = CurlShare::instance();
  CURL* e = h.easy;
  return setOption(e, CURLOPT_URL, request.url.c_str()) &&
         setOption(e, CURLOPT_SHARE, shared.handle()) &&
         setOption(e, CURLOPT_NOPROXY, shared.noProxy().c_str()) &&
         setOption(e, CURLOPT_NOSIGNAL, 1L) &&
         setOption(e, CURLOPT_QUICK_EXIT, 1L) && setSendOnce(e, request.sendOnce) &&
         setOption(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
         setOption(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
         setOption(e, CURLOPT_FOLLOWLOCATION,
                   request.redirects == RedirectRule::Follow ? 1L : 0L) &&
         setOption(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects)) &&
         setOption(e, CURLOPT_ACCEPT_ENCODING, "gzip") &&
         setOption(e, CURLOPT_USERAGENT, std::string(kDefaultUserAgent).c_str()) &&
         setOption(e, CURLOPT_ERRORBUFFER, errorBuffer) &&
         setOption(e, CURLOPT_WRITEFUNCTION, &curlBodyCallback) &&
         setOption(e, CURLOPT_WRITEDATA, &sink) &&
         setOption(e, CURLOPT_HEADERFUNCTION, &curlHeaderCallback) &&
         setOption(e, CURLOPT_HEADERDATA, &sink) &&
         setOption(e, CURLOPT_BUFFERSIZE, request.bodySink != nullptr ? kStreamBufferSize : kBufferSize) &&
         setMethodAndBody(e, request) && setHeaders(h, request);
}

}  // namespace quarnel
