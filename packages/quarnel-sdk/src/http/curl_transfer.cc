#include "http/curl_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "http/curl_options.h"
#include "http/curl_pool.h"
#include "http/curl_receive.h"
#include "http/curl_share.h"
#include "http/request_check.h"

namespace quarnel {
namespace {

// How often a running transfer looks at its context.
constexpr long kPollIntervalMs = 50;

// Milliseconds from now to the deadline, rounded up; 0 when it has passed.
long millisecondsUntil(Context::Clock::time_point deadline) {
  const auto left = deadline - Context::Clock::now();
  if (left <= Context::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<long>(std::min<decltype(ms)>(ms, std::numeric_limits<long>::max()));
}

// Runs the transfer to its end, looking at the context between short waits.
Result<CURLcode> drive(const Context& ctx, CurlHandles& h) {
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

Error transferError(const Context& ctx, CURLcode code, const char* message) {
  if (code == CURLE_TOO_MANY_REDIRECTS) return tooManyRedirects();
  // The transfer's time limit is the context's deadline (libcurl may call it a
  // millisecond early).
  if (code == CURLE_OPERATION_TIMEDOUT && ctx.deadline()) {
    return Error(ErrDeadlineExceeded, "context deadline exceeded");
  }
  if (message[0] != '\0') return Error(message);
  return Error(curl_easy_strerror(code));
}

HttpTimings timings(CURL* easy) {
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

// What libcurl tells of the finished transfer: the final status, URL and method, the
// redirect target when asked for, and the timings.
void readTransferInfo(CURL* easy, HttpResponse& response, std::string* location) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  const char* text = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &text) == CURLE_OK && text != nullptr) {
    response.url = text;
  }
  text = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_METHOD, &text) == CURLE_OK && text != nullptr) {
    response.method = text;
  }
  text = nullptr;
  if (location != nullptr && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &text) == CURLE_OK &&
      text != nullptr) {
    *location = text;
  }
  response.timings = timings(easy);
}

}  // namespace

Error tooManyRedirects() {
  return Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
}

Result<HttpResponse> curlTransfer(const Context& ctx, const HttpRequest& request,
                                  std::string* location) {
  if (auto err = ctx.err()) return fail(*err);
  QUARNEL_TRY(checkRequest(request));
  if (CurlShare::instance().handle() == nullptr) return fail("libcurl could not be initialised");

  // The sink and the error buffer are declared before the handles, so that the easy
  // handle leaves its multi handle before what its callbacks write to is destroyed.
  TransferSink sink;
  sink.limit = request.bodyReadLimit;
  sink.bodySink = request.bodySink;
  std::array<char, CURL_ERROR_SIZE> message{};
  QUARNEL_TRY(auto lane, CurlPool::instance().take(ctx, curlOrigin(request.url)));
  CurlHandles h(std::move(lane));
  if (h.easy == nullptr) return fail("libcurl could not start a transfer");
  if (!configureTransfer(h, request, sink, message.data())) {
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

  QUARNEL_TRY(const CURLcode code, drive(ctx, h));
  if (code != CURLE_OK && !sink.response.bodyTruncated) {
    return fail(transferError(ctx, code, message.data()));
  }
  readTransferInfo(h.easy, sink.response, location);
  if (!sink.response.url.empty()) h.endedAt(sink.response.url);
  // A body cut at the read limit stopped the transfer half-way: its connection is gone.
  h.reusable = code == CURLE_OK;
  return std::move(sink.response);
}

}  // namespace quarnel
