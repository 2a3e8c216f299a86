// The payment layer: a Transport around another that answers an HTTP 402 carrying an
// x402 challenge with one paid resend of the same request.
#pragma once

#include <memory>

#include "payment/call_trace.h"
#include "http/http.h"
#include "x402/x402.h"

namespace quarnel {

// Sends a request through the base transport, following redirects only on the
// request's own origin (RedirectRule::SameOrigin; a request that follows none keeps
// its rule). Any answer but 402 is final. A 402 is answered by the payment client
// (which selects, signs and encodes a payment), and the request that got the 402 goes
// out once more, unchanged but for the "PAYMENT-SIGNATURE" header and following no
// redirect; that answer is final whatever its status (a 3xx included), so each request
// is paid at most once and the payment is never sent to another origin.
// Failures are returned as bare causes, for HttpClient to prefix. A trace, when given,
// is told when the challenge arrives, when the payment is signed and when the paid
// request is about to go out; its refusal stops the exchange there. Cancelling `ctx`
// abandons the exchange up to the moment the paid request is sent; from then on only
// the deadlines of `ctx` (the HTTP client's time limit) end it, so that an answer paid
// for is never thrown away.
class PaymentTransport final : public Transport {
 public:
  PaymentTransport(std::shared_ptr<Transport> base, std::shared_ptr<const PaymentClient> client,
                   std::shared_ptr<CallTrace> trace = nullptr);

  [[nodiscard]] Result<HttpResponse> roundTrip(const Context& ctx,
                                               const HttpRequest& request) override;

 private:
  std::shared_ptr<Transport> base_;
  std::shared_ptr<const PaymentClient> client_;
  std::shared_ptr<CallTrace> trace_;
};

}  // namespace quarnel
