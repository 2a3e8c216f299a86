/*
 * Wraps another transport and pays for a request that is answered with 402. The first answer is
 * returned as it is unless it is a 402; then the client turns the challenge into a payment header,
 * and a copy of the request carrying it goes out through the same base transport. An optional
 * trace is told of each stage and can stop the call by returning an error.
 */
#include "x402_transport.h"

#include <utility>

namespace quarnel {

namespace {
constexpr int kPaymentRequired = 402;
}  // namespace

PaymentTransport::PaymentTransport(std::shared_ptr<Transport> base,
                                   std::shared_ptr<const PaymentClient> client,
                                   std::shared_ptr<CallTrace> trace)
    : base_(base ? std::move(base) : defaultTransport()),
      client_(std::move(client)),
      trace_(std::move(trace)) {}

Result<HttpResponse> PaymentTransport::roundTrip(const Context& ctx, const HttpRequest& request) {
  auto response = base_->roundTrip(ctx, request);
  if (!response || response->status != kPaymentRequired) return response;
  // Checked before the client sees the challenge, so a cut body never leads to a signature.
  if (response->bodyTruncated) {
    return fail(Error::wrap("failed to read response body: ",
                            Error("body is larger than " + std::to_string(request.bodyReadLimit) +
                                  " bytes")));
  }

  if (trace_) {
    if (auto seen = trace_->reach(CallStage::ChallengeReceived); !seen) return fail(seen.error());
  }
  const auto payment = client_->answerChallenge(response->headers, response->body);
  if (!payment) return fail(payment.error());
  HttpRequest paid = request;
  paid.headers.set(kPaymentSignatureHeader, *payment);
  paid.sendOnce = true;
  if (trace_) {
    // Both stages and the mark come before the send: a refusal here returns while the payment is
    // still unsent, and the mark stands even if the send then fails.
    if (auto seen = trace_->reach(CallStage::PaymentSigned); !seen) return fail(seen.error());
    if (auto seen = trace_->reach(CallStage::PaidRequestSent); !seen) return fail(seen.error());
    trace_->markPaidRequestSent();
  }
  // The status is not examined again, so a second 402 reaches the caller unpaid.
  return base_->roundTrip(ctx, paid);
}

}  // namespace quarnel
