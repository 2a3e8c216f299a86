// The library's handle to one marketplace API: NewClient, Client, SignerProvider and
// APIError, the error of an unsuccessful marketplace answer. The catalogue operations
// of a Client fetch the whole product list afresh every time; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "quarnel/base/context.h"
#include "quarnel/base/error.h"
#include "quarnel/sdk/types.h"

namespace quarnel {

// The marketplace's demonstration API, used when no base URL is given.
inline constexpr std::string_view kDefaultBaseURL = "https://demo-api.quarnel.dev";
// The time limit of one whole HTTP exchange when none is given.
inline constexpr std::chrono::seconds kDefaultHTTPTimeout{90};

// The error kind of an APIError; the record itself is the error's payload.
extern const ErrorKind ErrAPI;

// A marketplace request that the server answered unsuccessfully, or a lookup that
// found no published service.
// A plain record.
struct APIError {
  int Status = 0;    // the HTTP status; 0 when there is none
  std::string Body;  // the response body as received, not necessarily JSON
  std::string Msg;   // a short fixed message

  // Msg alone when Status is 0, else "Msg (HTTP Status)".
  [[nodiscard]] std::string text() const;
  // This record as an error of kind ErrAPI; error.as<APIError>() reads it back.
  [[nodiscard]] Error toError() const;
};

class PaymentSigner;  // quarnel/signer.h
// Yields the payment signer of one paid call. CallService calls it once per call, on
// the calling thread, after the local checks and before anything is sent to the
// service; its error fails the call as it is. A Client used by several threads calls
// it concurrently.
using SignerProvider =
    std::function<Result<std::shared_ptr<PaymentSigner>>(const Context& ctx)>;

// The stages of one paid call, reported in this order to the caller's CallObserver.
enum class CallStage {
  CatalogueRead,      // the product is resolved and the local checks have passed
  ChallengeReceived,  // the service answered 402 with a payment challenge
  Authorizing,        // a requirement is chosen (terms filled in); nothing is signed yet
  PaymentSigned,      // the authorisation is signed
  PaidRequestSent,    // the paid request is about to go out
  Settled,            // a success with a settlement report on the product's network
  Failed,             // the call failed after the paid request was sent
};

// What a CallObserver learns at one stage. The terms are those of the requirement
// being paid, filled in from Authorizing on.
struct CallEvent {
  CallStage Stage = CallStage::CatalogueRead;
  std::string ServiceRef;      // the product's "slug@version"
  std::string IdempotencyKey;  // the "X-Client-Request-ID" of the call
  std::string Scheme;
  std::string Network;
  std::string Asset;
  std::string PayTo;
  std::string Amount;       // atomic units, as the requirement states it
  // The signed authorisation, filled in from PaymentSigned on: its authoriser, nonce
  // (EIP-3009: 0x and 64 hex digits; Permit2: decimal), the Unix time in seconds
  // until which it can be used (EIP-3009 validBefore, Permit2 deadline) and its
  // transfer method, "eip3009" or "permit2".
  std::string Payer{};
  std::string Nonce{};
  std::string ValidBefore{};
  std::string TransferMethod{};
  std::string Transaction;  // Settled, or Failed when a settlement report was read
  std::string OrderID;      // Settled, or Failed when the service gave one
  std::optional<Error> Failure;  // Failed
};

// Sees each stage of a paid call as it is reached, on the calling thread. An error
// returned at Authorizing refuses the call before anything is signed; at PaymentSigned
// or PaidRequestSent, before the paid request is sent. Errors at later stages are
// ignored: the payment may already have been made.
using CallObserver = std::function<Result<void>(const CallEvent&)>;

// One paid call of CallService.
struct CallOptions {
  std::string ServiceRef;                    // a versioned reference, "slug@version"
  boost::json::object Parameters;            // the service's non-file parameters
  std::map<std::string, std::string> Files;  // file field -> local path
  std::string MaxAmountAtomic;               // the caller's hard limit, atomic units
  std::string IdempotencyKey;                // blank: a random one
  // When set, only these terms are paid: the quote's product, scheme, network, asset,
  // receiver and amount must all hold for the catalogue read of the call itself, else
  // the call fails with ErrQuoteChanged before the signer is read; and the requirement
  // that is signed must state them too.
  std::optional<Quote> Expected;
  CallObserver Observer;  // optional
};

// The kind of a refusal because the call's own catalogue read no longer states the
// terms of CallOptions::Expected. Its text names each changed term and says that
// nothing was signed or paid.
extern const ErrorKind ErrQuoteChanged;

// The facts that a caller needs after a paid call failed once its paid request had
// been sent: the payment may already have been made, and a retry with the same
// idempotency key cannot pay twice.
struct PaymentRecovery {
  std::string IdempotencyKey;
  std::string Transaction;  // when a settlement report was read
  std::string OrderID;      // when the service gave one
};
// The kind of a failure after the paid request was sent. Its text is that of the
// failure it wraps (whose kind is still recognised); error.as<PaymentRecovery>()
// reads the facts.
extern const ErrorKind ErrPaymentMayHaveSettled;

class HttpClient;   // the library's HTTP client (internal)
struct ClientState;  // the fields of a Client (internal)
class Client;

// What a Client is made of; every field may be left as it is.
struct ClientOptions {
  std::string BaseURL;                          // blank: kDefaultBaseURL
  std::shared_ptr<const HttpClient> Http;       // null: a new one with TimeLimit
  std::chrono::nanoseconds TimeLimit{0};        // zero or less: kDefaultHTTPTimeout
  std::string Profile;                          // trimmed; blank: "default"
  std::vector<std::string> FileRoots;           // where RestrictFiles permits files
  bool RestrictFiles = false;
  SignerProvider Signer;                        // null: the keyring signer of Profile
};

// Makes a Client. Checks, in order: the base URL (blank means kDefaultBaseURL) must be
// an absolute http or https URL with a host, else "base URL must be an absolute HTTP
// or HTTPS URL"; trailing "/" of its path, its query and its fragment are dropped.
// A null httpClient means a new one with the time limit (kDefaultHTTPTimeout when
// zero or less); a given one is used unchanged. The profile is trimmed, "default"
// when blank, and must pass ValidateProfile. A null signer provider means the
// keyring signer of the profile, read only when a paid call asks for it.
// Thread safety: a pure function; nothing is sent and the keyring is not read.
[[nodiscard]] Result<Client> NewClient(ClientOptions options);
// The same with the options given one by one.
[[nodiscard]] Result<Client> NewClient(std::string_view baseURL,
                                       std::shared_ptr<const HttpClient> httpClient,
                                       std::chrono::nanoseconds timeLimit,
                                       std::string_view profile,
                                       std::vector<std::string> fileRoots, bool restrictFiles,
                                       SignerProvider signerProvider = nullptr);

// A handle to one marketplace, made by NewClient and never changed afterwards.
// Copies share the same state; any number of threads may use a Client at once.
//
// Errors common to every operation that reads the API (GET, JSON accepted): a failed
// exchange, with the text "Get <quoted URL>: " and the transport's error (a done
// context's, or "context deadline exceeded (HTTP client time limit exceeded)" when the
// client's own time limit ran out); "API response is too large" beyond 16 MiB; an
// APIError "API request failed" with the status of an unsuccessful answer; "API
// returned invalid JSON" for a body that does not decode.
//
// Operations that look a service up by reference read the whole catalogue and take
// the first product whose ID or slug is the reference's key; they fail with
// "serviceRef is required" (blank), "serviceRef must use slug@positiveVersion" (a
// version part that is not a positive integer), the APIError "published service not
// found" with status 404, or "service version changed: requested <reference>, current
// <slug@version>".
class Client {
 public:
  // The normalised base URL: scheme, "://", any user information and "@", the host
  // (and port as given), and the escaped path; no query and no fragment.
  [[nodiscard]] std::string BaseURL() const;

  // Reads one order: GET /v1/orders/{id} with the trimmed id escaped as one path
  // segment. A body that is JSON null gives no object; every number in the order is
  // read as a double. Fails with "orderId is required" (nothing sent) for a blank id;
  // a body that is neither an object nor null is "API returned invalid JSON".
  [[nodiscard]] Result<std::optional<boost::json::object>> GetOrder(const Context& ctx,
                                                                    std::string_view orderID) const;

  // The catalogue: GET /v1/products, its products in document order. A body without
  // "products" is an empty catalogue; a product of the wrong shape anywhere fails the
  // whole list with "API returned invalid JSON".
  [[nodiscard]] Result<std::vector<Product>> ListProducts(const Context& ctx) const;

  // Services whose slug, name or description holds the query. The query is trimmed
  // and lower-cased and must occur as one contiguous piece of the lower-cased text
  // slug "\n" name "\n" description; an empty query matches everything. At most
  // `limit` rows in catalogue order: 20 when zero or less, never more than 100. The
  // list is empty, never absent, when nothing matches.
  [[nodiscard]] Result<std::vector<ServiceSummary>> SearchServices(const Context& ctx,
                                                                   std::string_view query,
                                                                   std::int64_t limit) const;

  // The description of one service, its input JSON Schema included, by a slug, an ID
  // or a versioned reference "slug@version" that must name the current version.
  // The payment terms are the catalogue's (x402 version 2, USDC with 6 decimals).
  // Fails with the lookup's error, or "service requestSchema is invalid".
  [[nodiscard]] Result<ServiceDescriptor> DescribeService(const Context& ctx,
                                                          std::string_view serviceRef) const;

  // The catalogue price of one call of a service named by a versioned reference
  // ("slug@version"). The service itself is not contacted; the amount is passed on
  // as the catalogue states it. Fails with the lookup's error, or "a versioned
  // serviceRef such as slug@3 is required" for a reference without a version.
  [[nodiscard]] Result<Quote> QuoteService(const Context& ctx, std::string_view serviceRef) const;

  // Calls one versioned service and pays for that one call, never more than
  // maxAmountAtomic and only what the catalogue states. In order: the reference must
  // name the current version; the limit and the catalogue price must be positive
  // integers, the price within the limit ("quoted amount %s exceeds maxAmountAtomic
  // %s"); the request body is built (files read from the permitted places) and
  // encoded; only then is the payment signer obtained, and one POST goes to the
  // product's exact call path with "X-Client-Request-ID" (the trimmed idempotency key,
  // 8 to 128 bytes, or a random one when blank). A 402 challenge that matches the
  // catalogue is paid once, and the request sent again. The final answer must be a
  // success with a JSON body and a "PAYMENT-RESPONSE" (else "X-PAYMENT-RESPONSE")
  // report settled on the product's network.
  // Cancelling `ctx` abandons the call up to the moment the paid request is sent (the
  // error is the context's); from then on the call waits for the service's answer
  // under the deadlines of `ctx` and the HTTP client's time limit alone, so that an
  // answer that was paid for reaches the caller and the observer.
  // Errors before the paid request goes out (nothing is paid): the lookup's, as for
  // QuoteService; ErrQuoteChanged; "maxAmountAtomic must be a positive base-10
  // integer"; "catalog price must be a positive base-10 integer"; the price over the
  // limit; a parameter or file refused; "request parameters cannot be encoded as
  // JSON"; the signer provider's error, or "the signer provider returned no payment
  // signer"; "idempotencyKey must contain 8 to 128 characters" (or "could not generate
  // an idempotency key"); the observer's refusal, its own error as it returned it; a
  // challenge that no requirement of the payment policy admits, whose refused terms
  // failureDetails lists; a redirect to another origin. Errors once the paid request
  // was sent are of kind ErrPaymentMayHaveSettled, with the text of what failed: the
  // exchange ("Post <quoted URL>: " and the transport's error), "API response is too
  // large", "API returned invalid JSON with HTTP <status>", the APIError "paid service
  // call failed" (its body is what the service said), "paid response is missing a
  // valid PAYMENT-RESPONSE header", "x402 payment was not settled", "settlement network
  // does not match the service quote". A service that answers without asking for
  // payment gives the same texts without that kind.
  [[nodiscard]] Result<CallResult> CallService(const Context& ctx,
                                               const CallOptions& options) const;
  // The same call with the terms given one by one, no expected quote and no observer.
  [[nodiscard]] Result<CallResult> CallService(const Context& ctx, std::string_view serviceRef,
                                               const boost::json::object& parameters,
                                               const std::map<std::string, std::string>& files,
                                               std::string_view maxAmountAtomic,
                                               std::string_view idempotencyKey) const;

 private:
  explicit Client(std::shared_ptr<const ClientState> state) : state_(std::move(state)) {}
  friend Result<Client> NewClient(ClientOptions options);

  std::shared_ptr<const ClientState> state_;
};

}  // namespace quarnel
