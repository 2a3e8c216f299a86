// One libcurl transfer: a request sent and its final response read, looking at the
// context while it runs.
#pragma once

#include <string>

#include "http/http.h"
#include "quarnel/base/context.h"
#include "quarnel/base/error.h"

namespace quarnel {

// Sends the request once with libcurl on the process's shared pool. Only
// RedirectRule::Follow lets libcurl follow redirects; otherwise a 3xx answer is the
// response, and its absolute redirect target is left in *location when location is not
// null. The transfer ends within about 50 ms once ctx is done, a name lookup still
// running included, and its time limit is ctx's deadline. It may wait for a lane
// (CurlPool::take) while the pool's lanes are all lent out. Errors: checkRequest's; the context's ("context canceled", "context
// deadline exceeded" of kind ErrDeadlineExceeded); tooManyRedirects(); libcurl's text
// for a failed transfer. A body cut at the read limit is not an error (the response
// says bodyTruncated). Safe to call from several threads.
[[nodiscard]] Result<HttpResponse> curlTransfer(const Context& ctx, const HttpRequest& request,
                                                std::string* location);

// "stopped after 10 redirects" (kMaxRedirects).
[[nodiscard]] Error tooManyRedirects();

}  // namespace quarnel
