// The process-wide libcurl transport: redirects by the request's rule over single
// transfers (curl_transfer.h).
#include <memory>
#include <string>
#include <utility>

#include "http/curl_transfer.h"
#include "http/http.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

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

class CurlTransport final : public Transport {
 public:
  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& request) override {
    if (request.redirects != RedirectRule::SameOrigin) return curlTransfer(ctx, request, nullptr);
    // Each hop is a transfer of its own, so that its target is judged before it is sent.
    HttpRequest hop = request;
    for (int redirects = 0;; ++redirects) {
      std::string location;
      auto response = curlTransfer(ctx, hop, &location);
      if (!response || location.empty() || !isRedirectStatus(response->status)) return response;
      if (redirects == kMaxRedirects) return fail(tooManyRedirects());
      if (!sameURLOrigin(hop.url, location)) {
        return fail(Error(ErrRedirectRefused, "refused to follow a redirect to another origin: " +
                                                  quote(redactURL(location))));
      }
      redirectTo(hop, response->status, std::move(location));
    }
  }
};

}  // namespace

std::shared_ptr<Transport> defaultTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
  return transport;
}

}  // namespace quarnel
