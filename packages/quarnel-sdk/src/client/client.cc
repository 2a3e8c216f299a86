/*
 * Gives the public Client its behaviour by handing each request, with the shared state and the
 * caller's context, to one free function and returning that function's result unchanged. Both
 * forms of NewClient go through newClientState, so a Client comes into being only after its
 * options have been checked. The request methods are const and keep nothing between calls.
 */
#include "quarnel/sdk/client.h"

#include <utility>

#include "catalog/catalog.h"
#include "client/client_state.h"
#include "client/orders.h"
#include "payment/payment.h"

namespace quarnel {

const ErrorKind ErrAPI{"APIError"};

// Status 0 stands for a failure without an HTTP status, so the suffix is left out. Status 404 with
// Msg "not found" gives "not found (HTTP 404)".
std::string APIError::text() const {
  if (Status == 0) return Msg;
  return Msg + " (HTTP " + std::to_string(Status) + ")";
}

// The whole record travels as the payload, so a caller can still get Status and Body through
// as<APIError>(); the text leaves Body out.
Error APIError::toError() const { return Error::withPayload(ErrAPI, text(), *this); }

Result<Client> NewClient(ClientOptions options) {
  // A refused option returns its error from here, before any Client is made.
  QUARNEL_TRY(auto state, newClientState(std::move(options)));
  return Client(std::move(state));
}

Result<Client> NewClient(std::string_view baseURL, std::shared_ptr<const HttpClient> httpClient,
                         std::chrono::nanoseconds timeLimit, std::string_view profile,
                         std::vector<std::string> fileRoots, bool restrictFiles,
                         SignerProvider signerProvider) {
  // Designated initialisers must keep the order in which ClientOptions declares its fields.
  return NewClient(ClientOptions{.BaseURL = std::string(baseURL),
                                 .Http = std::move(httpClient),
                                 .TimeLimit = timeLimit,
                                 .Profile = std::string(profile),
                                 .FileRoots = std::move(fileRoots),
                                 .RestrictFiles = restrictFiles,
                                 .Signer = std::move(signerProvider)});
}

std::string Client::BaseURL() const { return std::string(state_->baseURL.buffer()); }

Result<std::optional<boost::json::object>> Client::GetOrder(const Context& ctx,
                                                            std::string_view orderID) const {
  return getOrder(*state_, ctx, orderID);
}

Result<std::vector<Product>> Client::ListProducts(const Context& ctx) const {
  return listProducts(*state_, ctx);
}

Result<std::vector<ServiceSummary>> Client::SearchServices(const Context& ctx,
                                                           std::string_view query,
                                                           std::int64_t limit) const {
  return searchServices(*state_, ctx, query, limit);
}

Result<ServiceDescriptor> Client::DescribeService(const Context& ctx,
                                                  std::string_view serviceRef) const {
  return describeService(*state_, ctx, serviceRef);
}

Result<Quote> Client::QuoteService(const Context& ctx, std::string_view serviceRef) const {
  return quoteService(*state_, ctx, serviceRef);
}

Result<CallResult> Client::CallService(const Context& ctx, const CallOptions& options) const {
  return callService(*state_, ctx, options);
}

Result<CallResult> Client::CallService(const Context& ctx, std::string_view serviceRef,
                                       const boost::json::object& parameters,
                                       const std::map<std::string, std::string>& files,
                                       std::string_view maxAmountAtomic,
                                       std::string_view idempotencyKey) const {
  // Fields of CallOptions not set below keep their defaults, as they would for a caller filling in
  // the record.
  CallOptions options;
  options.ServiceRef = serviceRef;
  options.Parameters = parameters;
  options.Files = files;
  options.MaxAmountAtomic = maxAmountAtomic;
  options.IdempotencyKey = idempotencyKey;
  return callService(*state_, ctx, options);
}

}  // namespace quarnel
