/*
 * Answers the marketplace's HTTP requests: the product list, order lookups, paid calls and the
 * loopback control paths that choose how it misbehaves. handle wraps route, which picks a serve
 * method by path. A call without a payment header gets a 402 challenge; one with it is verified,
 * run through the service and only then settled in the ledger. The mode, tricks, counters, ledger
 * and stored answers are shared between requests and guarded by mu_, which serveCall releases
 * while it sleeps, verifies or runs a service.
 */
#include "market.h"

#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>

#include <boost/json/serialize.hpp>

#include "quarnel/base/base64.h"
#include "input.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/json/decode.h"
#include "quarnel/json/writer.h"
#include "quarnel/base/text.h"
#include "services.h"
#include "payment_check.h"

namespace quarnel::demo {
namespace {

namespace json = boost::json;

constexpr std::string_view kJSON = "application/json";
constexpr std::size_t kOversizedBytes = 17 * 1024 * 1024;

// The one table behind modeName, parseMode and the list of known modes in serveControl's error. A
// mode left out of it cannot be selected by name, and modeName would report it as "normal".
constexpr std::array<std::pair<MarketMode, std::string_view>, 11> kModes{{
    {MarketMode::Normal, "normal"},
    {MarketMode::OtherNetwork, "other-network"},
    {MarketMode::Overprice, "overprice"},
    {MarketMode::Repeat402, "repeat-402"},
    {MarketMode::NoSettlement, "no-settlement"},
    {MarketMode::Unsettled, "unsettled"},
    {MarketMode::NonJSON, "non-json"},
    {MarketMode::Oversized, "oversized"},
    {MarketMode::V1Challenge, "v1-challenge"},
    {MarketMode::Permit2, "permit2"},
    {MarketMode::BodyChallenge, "body-challenge"},
}};

// One line of JSON, members in key order. The marketplace's own documents hold only
// texts, booleans and small integers, which the writer keeps exact.
std::string compact(const json::value& value) {
  auto text = encodeJson(value, JsonLayout::Compact);
  return text ? std::move(*text) : json::serialize(value);
}

void answerJSON(httplib::Response& res, int status, const json::value& body) {
  res.status = status;
  res.set_content(compact(body), std::string(kJSON));
}

void answerError(httplib::Response& res, int status, std::string_view error) {
  answerJSON(res, status, json::object{{"error", error}});
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime would share one static buffer between threads.
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The last form is the IPv4-mapped one that a dual-stack IPv6 socket reports for an IPv4 client.
bool isLoopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// Decodes %XX escapes; fails on a malformed one.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the "%": "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, the
    // letter A.
    if (i + 2 >= s.size()) return std::nullopt;
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(s[i + 1]);
    const int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step then moves past the last of them.
    i += 2;
  }
  return out;
}

// The requirement that the marketplace offers for one call in the given mode.
json::object offeredRequirement(const DemoProduct& product, MarketMode mode) {
  // serveCall both offers this object and passes it to verifyPayment, so a changed network or
  // amount applies to the check as well as to the challenge.
  json::object requirement = exactRequirement(product);
  if (mode == MarketMode::OtherNetwork) requirement["network"] = "eip155:8453";
  if (mode == MarketMode::Overprice) {
    // The surcharge is in atomic units: a price of 10000 is offered as "10100".
    requirement["amount"] = std::to_string(product.priceAtomic + 100);
  }
  if (mode == MarketMode::Permit2) {
    requirement["extra"].as_object()["assetTransferMethod"] = "permit2";
  }
  return requirement;
}

// An x402 version 1 challenge, as a body.
json::object versionOneChallenge(const DemoProduct& product, std::string_view url) {
  // Version 1 names networks by word instead of by "eip155:" id, so the two Base chains are
  // translated and any other chain keeps the product's own network text.
  const std::string network = product.chainId == 84532 ? "base-sepolia"
                              : product.chainId == 8453 ? "base"
                                                        : product.network;
  json::object requirement{{"scheme", "exact"},
                           {"network", network},
                           {"maxAmountRequired", product.price},
                           {"resource", url},
                           {"description", product.description},
                           {"mimeType", kJSON},
                           {"payTo", product.receiverWallet},
                           {"maxTimeoutSeconds", 300},
                           {"asset", product.tokenAddress},
                           {"extra", {{"name", "USDC"}, {"version", "2"}}}};
  return {{"x402Version", 1},
          {"error", "X-PAYMENT header is required"},
          {"accepts", json::array{std::move(requirement)}}};
}

std::string settlementHeader(const json::object& report) {
  return base64Encode(compact(report));
}

// Runs the product's service on the request body and returns its answer as JSON text.
// A fault of the request is answered with 400 and gives nothing.
std::optional<std::string> serviceAnswer(const DemoProduct& product, std::string_view requestBody,
                                         httplib::Response& res) {
  const auto body = parseJson(requestBody);
  if (!body) {
    answerError(res, 400, "request body is not valid JSON");
    return std::nullopt;
  }
  if (auto valid = validateInput(product, *body); !valid) {
    answerError(res, 400, valid.error().text());
    return std::nullopt;
  }
  // get_object throws on anything but an object; validateInput has already turned those bodies
  // away.
  const auto output = runService(product.slug, body->get_object());
  if (!output) {
    answerError(res, 400, output.error().text());
    return std::nullopt;
  }
  // Written as the service made it: its member order, and numbers echoed exactly.
  return json::serialize(*output);
}

// The modes that take a valid payment and answer 200 without settling it. Returns
// whether the mode answered.
bool answerWithoutSettling(MarketMode mode, const VerifiedPayment& payment,
                           const std::string& answer, httplib::Response& res) {
  switch (mode) {
    case MarketMode::NoSettlement:
      res.set_content(answer, std::string(kJSON));
      break;
    // The body is the real service answer, so only the header tells the client that settlement
    // failed.
    case MarketMode::Unsettled:
      res.set_header("PAYMENT-RESPONSE",
                     settlementHeader({{"success", false},
                                       {"errorReason", "unexpected_settle_error"},
                                       {"errorMessage", "settlement failed; nothing was charged"},
                                       {"transaction", ""},
                                       {"network", payment.network},
                                       {"payer", payment.payer}}));
      res.set_content(answer, std::string(kJSON));
      break;
    case MarketMode::NonJSON:
      res.set_content("this answer is deliberately not JSON; nothing was charged\n", "text/plain");
      break;
    case MarketMode::Oversized: {
      std::string big = "{\"padding\":\"";
      // Fills up to exactly kOversizedBytes: the opening text is 12 bytes and the closing quote
      // and brace take 2, which leaves 17825778 of the 17825792 for padding.
      big.append(kOversizedBytes - big.size() - 2, 'x');
      big += "\"}";
      res.set_content(std::move(big), std::string(kJSON));
      break;
    }
    // The remaining modes leave res untouched, so the caller can go on to settle.
    default:
      return false;
  }
  res.status = 200;
  return true;
}

}  // namespace

std::string_view modeName(MarketMode mode) {
  for (const auto& [m, name] : kModes) {
    if (m == mode) return name;
  }
  return "normal";
}

std::optional<MarketMode> parseMode(std::string_view name) {
  for (const auto& [m, text] : kModes) {
    if (text == name) return m;
  }
  return std::nullopt;
}

DemoMarket::DemoMarket(Catalog catalog) : catalog_(std::move(catalog)) {}

// answerChallenge puts this in front of the call path to form the resource URL, so it has to be
// set before calls are served.
void DemoMarket::setBaseURL(std::string baseURL) {
  const std::scoped_lock lock(mu_);
  baseURL_ = std::move(baseURL);
}

// While this is empty, redirectCall redirects nothing and serveTricks refuses tricks that ask for
// a redirect.
void DemoMarket::setSecondBaseURL(std::string baseURL) {
  const std::scoped_lock lock(mu_);
  secondBaseURL_ = std::move(baseURL);
}

void DemoMarket::handle(const httplib::Request& req, httplib::Response& res, Listener listener) {
  try {
    route(req, res, listener);
  } catch (const std::exception& e) {
    // Headers set before the throw are dropped, so that a 500 does not carry, say, a
    // PAYMENT-RESPONSE. Locks taken further down are released as the exception unwinds.
    res.headers.clear();
    answerError(res, 500, std::string("internal error: ") + e.what());
  }
}

void DemoMarket::route(const httplib::Request& req, httplib::Response& res, Listener listener) {
  const std::string_view path = req.path;
  if (path.starts_with("/_demo/")) return serveControl(req, res);
  if (path == "/v1/products") {
    if (req.method != "GET") return answerError(res, 405, "method not allowed");
    res.status = 200;
    res.set_content(catalogueBody(), std::string(kJSON));
    return;
  }
  // Matched on the raw target, not on the decoded path, so that an escaped slash inside an id
  // stays distinct from a path separator.
  if (std::string_view(req.target).starts_with("/v1/orders/")) {
    if (req.method != "GET") return answerError(res, 405, "method not allowed");
    return serveOrder(req, res);
  }
  if (const DemoProduct* product = catalog_.byCallPath(path)) {
    if (req.method != "POST") return answerError(res, 405, "method not allowed");
    // Only the first listener redirects. If the second did too, a redirected call would be sent
    // back to where it already is.
    if (listener == Listener::First && redirectCall(req, res)) return;
    return serveCall(*product, req, res);
  }
  answerError(res, 404, "not found");
}

void DemoMarket::serveOrder(const httplib::Request& req, httplib::Response& res) {
  std::string_view segment = req.target;
  segment.remove_prefix(std::string_view("/v1/orders/").size());
  // Cuts off a query or fragment: "ord_000001?x=1" becomes "ord_000001". With neither present,
  // find_first_of gives npos and substr keeps the whole segment.
  segment = segment.substr(0, segment.find_first_of("?#"));
  const auto id = percentDecode(segment);
  if (!id) return answerError(res, 400, "invalid order id");
  // Held until the order is written out, because the pointer refers into the ledger's vector and a
  // settle on another thread could move it.
  const std::scoped_lock lock(mu_);
  const Order* order = segment.find('/') == std::string_view::npos ? ledger_.order(*id) : nullptr;
  if (order == nullptr) return answerError(res, 404, "order not found");
  answerJSON(res, 200, order->toJSON());
}

// The caller must hold mu_, since baseURL_ is read here. V1Challenge ignores both the requirement
// and the error, BodyChallenge sends the challenge as the body alone, and the other modes send it
// base64-encoded in PAYMENT-REQUIRED with a short error body.
void DemoMarket::answerChallenge(const DemoProduct& product, const json::object& requirement,
                                 MarketMode mode, std::string_view error,
                                 httplib::Response& res) const {
  const std::string url = baseURL_ + product.callPath;
  if (mode == MarketMode::V1Challenge) return answerJSON(res, 402, versionOneChallenge(product, url));
  const json::object challenge = paymentChallenge(product, url, requirement, error);
  if (mode == MarketMode::BodyChallenge) return answerJSON(res, 402, challenge);
  res.set_header("PAYMENT-REQUIRED", base64Encode(compact(challenge)));
  answerError(res, 402, error);
}

// Works in three phases: it copies what it needs under the lock, verifies the payment and runs the
// service without it, then takes the lock again to look for a repeat, check funds and settle.
// Errors found before settle charge nothing.
void DemoMarket::serveCall(const DemoProduct& listed, const httplib::Request& req,
                           httplib::Response& res) {
  std::unique_lock lock(mu_);
  // Uses the same drift test as catalogueBody, with the count of list reads so far. The product,
  // mode and requirement are local copies, so a control request that arrives mid-call does not
  // change the terms this call is checked against.
  const DemoProduct product =
      tricks_.drifted(catalogueReads_) ? driftedProduct(listed, tricks_) : listed;
  const MarketMode mode = mode_;
  const json::object requirement = offeredRequirement(product, mode);
  if (!req.has_header("PAYMENT-SIGNATURE")) {
    ++unpaidRequests_;
    if (const std::int64_t delay = tricks_.unpaidDelayMs; delay > 0) {
      // Sleeping with the lock held would stall other requests; it is taken again because
      // answerChallenge reads baseURL_.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      lock.lock();
    }
    return answerChallenge(product, requirement, mode, "PAYMENT-SIGNATURE header is required", res);
  }
  ++paymentHeadersReceived_;
  // In this mode a payment header is counted but not verified; the client gets the version 1
  // challenge again.
  if (mode == MarketMode::V1Challenge) return answerChallenge(product, requirement, mode, "", res);
  // Copied now because tricks_ may be read only under the lock, and the sleep comes after it is
  // released.
  const std::int64_t paidDelay = tricks_.paidDelayMs;
  lock.unlock();

  const auto payment = verifyPayment(req.get_header_value("PAYMENT-SIGNATURE"), requirement,
                                     static_cast<std::int64_t>(std::time(nullptr)));
  if (!payment) {
    lock.lock();
    return answerChallenge(product, requirement, mode, payment.error().text(), res);
  }
  // Runs before settlement, so a request that the service rejects costs nothing. A repeated
  // request runs it too, but its fresh output is dropped for the stored one.
  const auto answer = serviceAnswer(product, req.body, res);
  if (!answer) return;
  if (paidDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(paidDelay));

  lock.lock();
  const std::string requestId = req.get_header_value("X-Client-Request-ID");
  const std::string requestHash = toHex(keccak256(req.body));
  // Joins payer, product and client id, so the same id used by another payer or for another
  // product does not collide. Without an id the key is empty, and the answer is neither looked up
  // nor stored.
  const std::string answerKey =
      requestId.empty() ? "" : payment->payer + "\n" + product.id + "\n" + requestId;
  // Must come before canSettle: a client that resends the same payment after losing the answer has
  // a spent nonce and would be refused instead of getting its stored answer.
  if (!answerKey.empty() && repeatAnswer(answerKey, requestHash, res)) return;
  // The lock stays held from here through settle. Of two concurrent calls with one nonce, the
  // second therefore finds it spent.
  if (auto can = ledger_.canSettle(*payment); !can) {
    return answerChallenge(product, requirement, mode, can.error().text(), res);
  }
  // This and the two steps below sit between canSettle and settle, so they meet payments that
  // could have been settled and leave the balance and nonce as they were.
  if (tricks_.paidErrorStatus != 0) {  // a valid payment, answered with an error
    res.status = tricks_.paidErrorStatus;
    res.set_content(tricks_.paidErrorBody, std::string(kJSON));
    return;
  }
  if (mode == MarketMode::Repeat402) {
    return answerChallenge(product, requirement, mode,
                           "payment was not accepted; nothing was charged", res);
  }
  if (answerWithoutSettling(mode, *payment, *answer, res)) return;

  // The reference is good only until the next settle, so paid takes copies of the order's fields
  // while the lock is held.
  const Order& order = ledger_.settle(*payment, product, utcNow());
  ++paidCalls_;
  PaidAnswer paid{requestHash, *answer,
                  settlementHeader({{"success", true},
                                    {"transaction", order.transaction},
                                    {"network", order.network},
                                    {"payer", order.buyer},
                                    {"amount", order.amount}}),
                  order.id};
  // Has to precede the move into answered_, which empties paid.
  answerPaid(paid, res);
  if (!answerKey.empty()) answered_[answerKey] = std::move(paid);
}

// True means res is filled, either with the stored answer, under its first order id and with no
// second charge, or with 409 when the body hash differs. The caller must hold mu_.
bool DemoMarket::repeatAnswer(const std::string& answerKey, const std::string& requestHash,
                              httplib::Response& res) const {
  const auto it = answered_.find(answerKey);
  if (it == answered_.end()) return false;
  if (it->second.requestHash != requestHash) {
    answerError(res, 409, "X-Client-Request-ID was already used for another request");
  } else {
    answerPaid(it->second, res);
  }
  return true;
}

void DemoMarket::answerPaid(const PaidAnswer& paid, httplib::Response& res) {
  res.status = 200;
  res.set_header("PAYMENT-RESPONSE", paid.paymentResponse);
  res.set_header("X-Order-ID", paid.orderId);
  res.set_content(paid.body, std::string(kJSON));
}

// Reads the ledger, mode and counters without locking; serveControl calls it with mu_ held.
json::object DemoMarket::ledgerJSON() const {
  json::array orders;
  for (const Order& order : ledger_.orders()) orders.push_back(order.toJSON());
  return {{"mode", modeName(mode_)},
          {"balances", ledger_.balancesJSON()},
          {"orders", std::move(orders)},
          {"paymentHeadersReceived", paymentHeadersReceived_},
          {"paidCalls", paidCalls_},
          {"unpaidRequests", unpaidRequests_}};
}

void DemoMarket::serveControl(const httplib::Request& req, httplib::Response& res) {
  if (!isLoopback(req.remote_addr)) return answerError(res, 403, "control paths are loopback only");
  // Covers serveTricks as well, which takes no lock of its own. catalogueBody and redirectCall do
  // lock, so they must not be called from here.
  const std::scoped_lock lock(mu_);
  if (req.path == "/_demo/ledger") {
    if (req.method != "GET") return answerError(res, 405, "method not allowed");
    return answerJSON(res, 200, ledgerJSON());
  }
  if (req.path == "/_demo/reset") {
    if (req.method != "POST") return answerError(res, 405, "method not allowed");
    // The stored answers go together with the ledger; otherwise a repeated request id would be
    // answered with an order that no longer exists. The catalogue and both base URLs are kept.
    ledger_ = Ledger();
    answered_.clear();
    mode_ = MarketMode::Normal;
    paymentHeadersReceived_ = paidCalls_ = unpaidRequests_ = 0;
    tricks_ = {};
    catalogueReads_ = 0;
    return answerJSON(res, 200, ledgerJSON());
  }
  if (req.path == "/_demo/tricks") return serveTricks(req, res);
  if (req.path == "/_demo/mode") {
    if (req.method != "POST") return answerError(res, 405, "method not allowed");
    const auto body = parseJson(req.body);
    // A body that is not JSON, is not an object or lacks the key leaves name null, and these cases
    // end in the same 400 as an unknown mode.
    const json::value* name = body && body->is_object() ? body->get_object().if_contains("mode") : nullptr;
    const auto mode = name && name->is_string() ? parseMode(name->get_string()) : std::nullopt;
    if (!mode) {
      std::string known;
      for (const auto& [m, text] : kModes) known += (known.empty() ? "" : ", ") + std::string(text);
      return answerError(res, 400, "mode must be one of " + known);
    }
    mode_ = *mode;
    return answerJSON(res, 200, json::object{{"mode", modeName(mode_)}});
  }
  answerError(res, 404, "not found");
}

std::string DemoMarket::catalogueBody() {
  const std::scoped_lock lock(mu_);
  // Counted before the test, so the first read of the list is number 1.
  ++catalogueReads_;
  return tricks_.drifted(catalogueReads_) ? driftedCatalogue(catalog_, tricks_) : catalog_.raw;
}

bool DemoMarket::redirectCall(const httplib::Request& req, httplib::Response& res) {
  const std::scoped_lock lock(mu_);
  const auto attempt =
      req.has_header("PAYMENT-SIGNATURE") ? RedirectedAttempt::Paid : RedirectedAttempt::Unpaid;
  // attempt is Paid or Unpaid, so a trick set to None does not match and the call is served here.
  if (tricks_.redirect != attempt || secondBaseURL_.empty()) return false;
  // The raw target is appended, so the query and any escapes reach the second listener unchanged.
  res.set_redirect(secondBaseURL_ + req.target, tricks_.redirectStatus);
  return true;
}

void DemoMarket::serveTricks(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return answerError(res, 405, "method not allowed");
  auto tricks = parseTricks(req.body);
  if (!tricks) return answerError(res, 400, tricks.error().text());
  if (tricks->redirect != RedirectedAttempt::None && secondBaseURL_.empty()) {
    return answerError(res, 400, "redirects need a second listener (--second-listen)");
  }
  // Assigned only after parsing and the redirect check succeed, so a refused request leaves the
  // earlier tricks in force. The read count restarts so that drift is measured from this moment.
  tricks_ = std::move(*tricks);
  catalogueReads_ = 0;
  answerJSON(res, 200, json::object{{"tricks", "on"}, {"secondBaseURL", secondBaseURL_}});
}

}  // namespace quarnel::demo
