// The demo marketplace's money: balances in atomic units of the token, the nonces
// already spent, and the orders of settled calls. Not thread-safe; its owner locks.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "catalog.h"
#include "quarnel/base/error.h"
#include "payment_check.h"

namespace quarnel::demo {

struct Order {
  std::string id;
  std::string serviceRef;
  std::string productId;
  std::string buyer;
  std::string amount;
  std::string network;
  std::string transaction;
  std::string status = "settled";
  std::string createdAt;  // RFC 3339, UTC

  [[nodiscard]] boost::json::object toJSON() const;
};

class Ledger {
 public:
  // Every buyer's account opens with 10 USDC; a receiver's opens empty.
  static constexpr std::uint64_t kStartingBalance = 10'000'000;

  [[nodiscard]] std::uint64_t balance(std::string_view address) const;
  // The payment's nonce was never spent and its payer holds at least its amount.
  [[nodiscard]] Result<void> canSettle(const VerifiedPayment& payment) const;
  // Moves the amount from the payer to the product's receiver, spends the nonce and
  // records the order. Call only after canSettle succeeded.
  const Order& settle(const VerifiedPayment& payment, const DemoProduct& product,
                      std::string createdAt);

  [[nodiscard]] const Order* order(std::string_view id) const;
  // {address: balance as base-10 text} of every account opened so far.
  [[nodiscard]] boost::json::object balancesJSON() const;
  [[nodiscard]] const std::vector<Order>& orders() const { return orders_; }

 private:
  std::map<std::string, std::uint64_t, std::less<>> balances_;  // by EIP-55 address
  std::set<std::string, std::less<>> spentNonces_;
  std::vector<Order> orders_;
};

}  // namespace quarnel::demo
