// The demo marketplace's HTTP API: the catalogue, orders, paid service calls under
// x402 version 2, and the loopback-only control paths under /_demo/ that tests and
// demonstrations use to read the ledger and to make the marketplace misbehave.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "catalog.h"
#include "ledger.h"
#include "tricks.h"

namespace quarnel::demo {

// How the marketplace answers paid calls. Every mode but normal departs from the
// protocol or from the catalogue on purpose, so that a buyer's refusals can be shown.
enum class MarketMode {
  Normal,
  OtherNetwork,   // the challenge names eip155:8453 instead of the catalogue's network
  Overprice,      // the challenge asks 100 atomic units more than the catalogue price
  Repeat402,      // a valid payment is answered with 402 again; nothing is charged
  NoSettlement,   // 200 without PAYMENT-RESPONSE; nothing is charged
  Unsettled,      // 200 with a settlement report whose success is false; nothing charged
  NonJSON,        // 200 with a plain text body; nothing is charged
  Oversized,      // 200 with a 17 MiB JSON body; nothing is charged
  V1Challenge,    // every call is answered with an x402 version 1 challenge in the body
  Permit2,        // the requirement asks for a Permit2 authorisation
  BodyChallenge,  // the version 2 challenge comes in the 402 body, not in a header
};

[[nodiscard]] std::string_view modeName(MarketMode mode);
[[nodiscard]] std::optional<MarketMode> parseMode(std::string_view name);

// The listener that a request came in on: the marketplace's own, or the second one
// (another origin), to which the redirect tricks send calls.
enum class Listener { First, Second };

class DemoMarket {
 public:
  explicit DemoMarket(Catalog catalog);

  // The origin that challenges name in their resource URL, e.g. http://127.0.0.1:8402.
  void setBaseURL(std::string baseURL);
  // The origin of the second listener, e.g. http://127.0.0.1:8403; none when empty.
  void setSecondBaseURL(std::string baseURL);
  // Answers one request. Safe to call from several threads at once; never throws.
  void handle(const httplib::Request& req, httplib::Response& res,
              Listener listener = Listener::First);

 private:
  struct PaidAnswer {  // a settled call's answer, repeated for the same request id
    std::string requestHash;
    std::string body;
    std::string paymentResponse;
    std::string orderId;
  };

  void route(const httplib::Request& req, httplib::Response& res, Listener listener);
  // The tricks of tricks.h: the product list as it is served now, a redirect of the
  // call (true when it answered), and the control path that switches them.
  std::string catalogueBody();
  bool redirectCall(const httplib::Request& req, httplib::Response& res);
  void serveTricks(const httplib::Request& req, httplib::Response& res);  // with mu_ held
  void serveOrder(const httplib::Request& req, httplib::Response& res);
  void serveCall(const DemoProduct& product, const httplib::Request& req,
                 httplib::Response& res);
  void serveControl(const httplib::Request& req, httplib::Response& res);
  void answerChallenge(const DemoProduct& product, const boost::json::object& requirement,
                       MarketMode mode, std::string_view error, httplib::Response& res) const;
  // With mu_ held: answers a request id seen before for this payer and product (the
  // same answer again, or 409 for another body) and returns true; else false.
  bool repeatAnswer(const std::string& answerKey, const std::string& requestHash,
                    httplib::Response& res) const;
  static void answerPaid(const PaidAnswer& paid, httplib::Response& res);
  [[nodiscard]] boost::json::object ledgerJSON() const;  // with mu_ held

  const Catalog catalog_;
  mutable std::mutex mu_;
  std::string baseURL_;
  MarketMode mode_ = MarketMode::Normal;
  Ledger ledger_;
  std::map<std::string, PaidAnswer, std::less<>> answered_;  // by payer, product, request id
  std::int64_t paymentHeadersReceived_ = 0;
  std::int64_t paidCalls_ = 0;
  std::int64_t unpaidRequests_ = 0;
  Tricks tricks_;
  std::int64_t catalogueReads_ = 0;
  std::string secondBaseURL_;
};

}  // namespace quarnel::demo
