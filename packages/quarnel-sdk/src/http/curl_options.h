// The libcurl handles of one transfer and the options that make a request of them.
#pragma once

#include <curl/curl.h>

#include <string>

#include "http/curl_receive.h"
#include "http/http.h"

namespace quarnel {

// The handles of one transfer (an easy handle on a multi handle of its own, and the
// header list), released in the order libcurl asks for. Either handle is null when
// libcurl could not make it.
struct CurlHandles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  bool added = false;  // easy is on multi

  CurlHandles() = default;
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  ~CurlHandles();

  // Appends one line to the header list; false when libcurl cannot.
  [[nodiscard]] bool addHeader(const std::string& line);
};

// curl_easy_setopt, true when libcurl takes the option.
template <class T>
bool setOption(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// Sets every option of the request's transfer on h.easy: URL, method, body and
// headers, the process's shared pool and proxy rule (CurlShare), http and https only,
// the redirect rule (libcurl follows only under RedirectRule::Follow), gzip, the
// default User-Agent, and the callbacks filling `sink`; libcurl writes a failure's
// text into `errorBuffer` (CURL_ERROR_SIZE bytes). The request, the sink and the
// buffer must outlive the transfer. False when libcurl refuses any option.
[[nodiscard]] bool configureTransfer(CurlHandles& h, const HttpRequest& request,
                                     TransferSink& sink, char* errorBuffer);

}  // namespace quarnel
