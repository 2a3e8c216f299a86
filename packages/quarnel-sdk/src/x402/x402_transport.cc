#include "x402/x402_transport.h"

#include <optional>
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

namespace {

// The paid attempt: the request that the challenge answered, sent once more with the
// payment and without following any redirect.
HttpRequest paidAttempt(const HttpRequest& unpaid, const HttpResponse& challenge) {
  HttpRequest paid = unpaid;
  paid.redirects = RedirectRule::None;
  if (!challenge.url.empty()) paid.url = challenge.url;
  if (!challenge.method.empty() && challenge.method != paid.method) {
    paid.method = challenge.method;
    paid.body.clear();
    paid.headers.remove("Content-Type");
  }
  return paid;
}

// The context of the paid attempt: the deadlines of `ctx` (the HTTP client's time limit
// among them) without its cancellation. Once the paid request goes out the service may
// settle the payment, so the answer is always waited for: abandoning it would lose the
// order and the settlement that were paid for.
Context paidAttemptContext(const Context& ctx) {
  const std::optional<Context::Clock::time_point> deadline = ctx.deadline();
  if (!deadline) return Context::background();
  return Context::withDeadline(Context::background(), *deadline).first;
}

}  // namespace

Result<HttpResponse> PaymentTransport::roundTrip(const Context& ctx, const HttpRequest& request) {
  // No attempt leaves the request's origin: the unpaid one follows redirects only on
  // it, and the paid one follows none.
  HttpRequest unpaid = request;
  if (unpaid.redirects == RedirectRule::Follow) unpaid.redirects = RedirectRule::SameOrigin;
  auto response = base_->roundTrip(ctx, unpaid);
  if (!response || response->status != kPaymentRequired) return response;
  if (response->bodyTruncated) {
    return fail(Error::wrap("failed to read response body: ",
                            Error("body is larger than " + std::to_string(request.bodyReadLimit) +
                                  " bytes")));
  }

  if (trace_) {
    QUARNEL_TRY(trace_->reach(CallStage::ChallengeReceived));
  }
  QUARNEL_TRY(PaymentClient::SignedAnswer signed_,
              client_->answer(response->headers, response->body));
  HttpRequest paid = paidAttempt(unpaid, *response);
  paid.headers.set(kPaymentSignatureHeader, signed_.header);
  paid.sendOnce = true;
  if (trace_) {
    trace_->setAuthorization(signed_.facts);
    QUARNEL_TRY(trace_->reach(CallStage::PaymentSigned));
  }
  // A cancellation up to here abandons the call with nothing sent and nothing paid.
  if (std::optional<Error> done = ctx.err()) return fail(*done);
  if (trace_) {
    QUARNEL_TRY(trace_->reach(CallStage::PaidRequestSent));
    trace_->markPaidRequestSent();
  }
  return base_->roundTrip(paidAttemptContext(ctx), paid);
}

}  // namespace quarnel
