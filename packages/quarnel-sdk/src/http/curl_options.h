// The libcurl handles of one transfer and the options that make a request of them.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "http/curl_pool.h"
#include "http/curl_receive.h"
#include "http/http.h"

namespace quarnel {

// The handles of one transfer: a lane of the process's pool (curl_pool.h) for the
// request's origin, an easy handle made for this transfer alone, and the header list.
// On destruction the easy handle leaves the lane's multi handle (so whatever its
// callbacks write to must outlive these handles) and is cleaned up; the lane then goes
// back to the pool, keeping the connection it leaves open, when `reusable` is set (the
// transfer ended well), and is closed otherwise. `origin` is where that connection
// leads. easy is null when libcurl could not make it.
struct CurlHandles {
  std::unique_ptr<CurlLane> lane;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;     // easy is on multi
  bool reusable = false;  // the lane may serve another transfer

  // Takes a lane lent by CurlPool::instance().
  explicit CurlHandles(std::unique_ptr<CurlLane> taken);
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  ~CurlHandles();

  // Appends one line to the header list; false when libcurl cannot.
  [[nodiscard]] bool addHeader(const std::string& line);
  // Sets where the lane's open connection leads, from the URL the transfer ended on.
  void endedAt(std::string_view url);
};

// curl_easy_setopt, true when libcurl takes the option.
template <class T>
bool setOption(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// Sets every option of the request's transfer on h.easy: URL, method, body and
// headers, the shared DNS and TLS session caches and proxy rule (CurlShare), http and
// https only, the redirect rule (libcurl follows only under RedirectRule::Follow),
// gzip, the default User-Agent, a quick exit (a lookup still running when the
// transfer stops is left to end on its own instead of being waited for), and the
// callbacks filling `sink`. A request sent once (HttpRequest::sendOnce) goes as
// HTTP/1.1 on a new connection that is closed after it, which leaves libcurl no way
// to send it again: no reused connection to fail before the answer, no HTTP/2 stream
// to be refused. libcurl writes a failure's text into `errorBuffer` (CURL_ERROR_SIZE
// bytes). The request, the sink and the buffer must outlive the handles. False when
// libcurl refuses any option.
[[nodiscard]] bool configureTransfer(CurlHandles& h, const HttpRequest& request,
                                     TransferSink& sink, char* errorBuffer);

}  // namespace quarnel
