#include "payment/payment.h"

#include <array>
#include <utility>

#include "payment/call_trace.h"
#include "catalog/catalog.h"
#include "client/api.h"
#include "payment/policy.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"
#include "x402/x402_settlement.h"
#include "x402/x402_transport.h"

namespace quarnel {

Result<std::string> randomRequestID(const RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  if (!random(bytes)) return fail("could not generate an idempotency key");
  return "req_" + toHex(bytes).substr(2);
}

Result<std::string> encodeRequestBody(const RequestObject& request) {
  JsonWriter writer(JsonLayout::Compact);
  writeJson(writer, request);
  auto body = writer.finish();
  if (!body) return fail("request parameters cannot be encoded as JSON");
  return body;
}

namespace {

constexpr std::string_view kOrderIDHeader = "X-Order-ID";

Result<std::string> idempotencyKeyOf(std::string_view given) {
  std::string key(trimSpace(given));
  if (key.empty()) {
    QUARNEL_TRY(key, randomRequestID());
  }
  if (key.size() < kMinIdempotencyKeyBytes || key.size() > kMaxIdempotencyKeyBytes) {
    return fail("idempotencyKey must contain 8 to 128 characters");
  }
  return key;
}

}  // namespace

const ErrorKind ErrPaymentMayHaveSettled{"payment may have settled"};
const ErrorKind ErrQuoteChanged{"quote changed"};

namespace {

// The call pays only what its caller was shown: every term of the quote must still
// be the catalogue's.
Result<void> checkQuotedTerms(const std::optional<Quote>& expected, const Product& product) {
  if (!expected) return {};
  const std::vector<std::string> changed = quoteChanges(*expected, product);
  if (changed.empty()) return {};
  std::string terms;
  for (const std::string& term : changed) terms += (terms.empty() ? "" : ", ") + term;
  return fail(Error(ErrQuoteChanged, "the catalogue changed since the quote (" + terms +
                                         "); nothing was signed or paid"));
}

// The policies of one call: the catalogue entry and the limit, and the quote's terms
// when the caller names them.
std::vector<PaymentPolicy> paymentPolicies(const Product& product, AtomicAmount limit,
                                           const std::optional<Quote>& expected) {
  std::vector<PaymentPolicy> policies{strictPaymentPolicy(product, std::move(limit))};
  if (expected) policies.push_back(quotedTermsPolicy(*expected));
  return policies;
}

}  // namespace

Result<CallResult> callService(const ClientState& state, const Context& ctx,
                               const CallOptions& options) {
  const std::string_view serviceRef = options.ServiceRef;
  const auto& parameters = options.Parameters;
  const auto& files = options.Files;
  const std::string_view maxAmountAtomic = options.MaxAmountAtomic;
  const std::string_view idempotencyKey = options.IdempotencyKey;
  // The keyring's connection opens meanwhile, on a thread of its own; the key itself is
  // read only below, once the checks have passed and the body is built.
  KeyringWarmUp keyringWarmUp = state.keyringSigner ? KeyringWarmUp::start() : KeyringWarmUp();
  // Local checks: only the catalogue is read, nothing is sent to the service and no
  // key is touched.
  QUARNEL_TRY(const auto p, product(state, ctx, serviceRef, true));
  QUARNEL_TRY(checkQuotedTerms(options.Expected, p));
  // The limit and the price are read once, here; the policy compares each requirement
  // with the same limit.
  QUARNEL_TRY(AtomicAmount limit, positiveAtomic(maxAmountAtomic, "maxAmountAtomic"));
  QUARNEL_TRY(const AtomicAmount price, positiveAtomic(p.PriceUSDCAtomic, "catalog price"));
  if (!SpendingLimit(limit).admits(price)) {
    return fail("quoted amount " + std::string(price.digits()) + " exceeds maxAmountAtomic " +
                std::string(limit.digits()));
  }
  QUARNEL_TRY(const auto input, buildInput(FileAccess{state.fileRoots, state.restrictFiles}, parameters, files, p));
  QUARNEL_TRY(std::string body, encodeRequestBody(input));
  // A key that is not fit to send fails below, after the signer, where it always has.
  const auto key = idempotencyKeyOf(idempotencyKey);
  const auto trace = std::make_shared<CallTrace>(options.Observer, p.ServiceRef(),
                                                 key ? *key : std::string());
  if (auto seen = trace->reach(CallStage::CatalogueRead); !seen) return fail(*refusal(seen.error()));

  // The payment set-up of this one call.
  keyringWarmUp.wait();
  QUARNEL_TRY(std::shared_ptr<PaymentSigner> signer, state.signerProvider(ctx));
  if (!signer) return fail("the signer provider returned no payment signer");
  const std::string buyer = signer->addressText();
  auto authorize = [trace](const PaymentRequirement& chosen) {
    trace->setTerms(chosen);
    return trace->reach(CallStage::Authorizing);
  };
  auto payments = std::make_shared<const PaymentClient>(
      p.Network, std::move(signer), paymentPolicies(p, std::move(limit), options.Expected),
      systemPaymentEnvironment(), std::move(authorize));
  const HttpClient http = state.httpClient.withTransport(std::make_shared<PaymentTransport>(
      state.httpClient.transport(), std::move(payments), trace));

  QUARNEL_TRY(const auto url, apiURL(state, exactCallPath(p)));
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(url.buffer());
  request.body = std::move(body);
  request.bodyReadLimit = kMaxAPIResponseBytes + 1;
  request.redirects = RedirectRule::SameOrigin;
  QUARNEL_TRY(key);
  request.headers.set("Accept", "application/json");
  request.headers.set("Content-Type", "application/json");
  request.headers.set("X-Client-Request-Id", *key);
  request.headers.set("User-Agent", kDefaultUserAgent);

  // Once the paid request has gone out, a failure may hide a payment that was made:
  // the observer and the caller learn what they need to recover.
  std::string transaction;
  std::string orderID;
  const auto afterSending = [&](const Error& failure) -> Error {
    if (!trace->paidRequestSent()) return failure;
    trace->failed(failure, transaction, orderID);
    return Error::wrapWithPayload(ErrPaymentMayHaveSettled, "", failure,
                                  PaymentRecovery{.IdempotencyKey = *key,
                                                  .Transaction = transaction,
                                                  .OrderID = orderID});
  };

  auto response = http.send(ctx, request);
  if (!response) {
    if (const Error* refused = refusal(response.error())) return fail(*refused);
    return fail(afterSending(response.error()));
  }

  // From here on the service has run and a payment may have settled.
  const int status = response->status;
  HttpHeaders headers = std::move(response->headers);
  orderID = headers.get(kOrderIDHeader).value_or("");
  auto answer = readResponse(std::move(*response));
  if (!answer) return fail(afterSending(answer.error()));
  if (!responseIsSuccess(status)) {
    return fail(afterSending(
        APIError{status, std::move(*answer), "paid service call failed"}.toError()));
  }
  auto settlement = settlementOf(headers);
  if (!settlement) return fail(afterSending(settlement.error()));
  transaction = settlement->Transaction;
  if (auto settled = checkSettlement(*settlement, p); !settled) {
    return fail(afterSending(settled.error()));
  }

  trace->settled(transaction, orderID);
  return CallResult{.ServiceRef = p.ServiceRef(),
                    .ProductID = p.ID,
                    .OrderID = std::move(orderID),
                    .Buyer = buyer,
                    .Settlement = std::move(*settlement),
                    .Response = std::move(*answer)};
}

}  // namespace quarnel
