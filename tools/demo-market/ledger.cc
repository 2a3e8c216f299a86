/*
 * Keeps accounts, spent nonces and settled orders in memory. canSettle tests a payment without
 * changing anything and settle then applies it, so both must run under one hold of the owner's
 * lock. Accounts are keyed through canonicalAddress, so an address that parses has one account
 * however it was spelled.
 */
#include "ledger.h"

#include <cstdio>

#include "quarnel/sdk/evm.h"

namespace quarnel::demo {
namespace {

std::string canonicalAddress(std::string_view text) {
  const auto address = Address::parse(text);
  return address ? address->checksummed() : std::string(text);
}

}  // namespace

boost::json::object Order::toJSON() const {
  return {{"id", id},         {"serviceRef", serviceRef},   {"productId", productId},
          {"buyer", buyer},   {"amount", amount},           {"network", network},
          {"status", status}, {"transaction", transaction}, {"createdAt", createdAt}};
}

std::uint64_t Ledger::balance(std::string_view address) const {
  const auto it = balances_.find(canonicalAddress(address));
  return it != balances_.end() ? it->second : kStartingBalance;
}

Result<void> Ledger::canSettle(const VerifiedPayment& payment) const {
  if (spentNonces_.contains(payment.replayKey)) return fail("authorization nonce was already used");
  const auto amount = parseAtomic(payment.amount);
  if (!amount) return fail("payment amount is not an integer");
  if (balance(payment.payer) < *amount) return fail("insufficient funds");
  return {};
}

const Order& Ledger::settle(const VerifiedPayment& payment, const DemoProduct& product,
                            std::string createdAt) {
  // The fallback is not reached after a successful canSettle, which rejects an amount that does
  // not parse.
  const std::uint64_t amount = parseAtomic(payment.amount).value_or(0);
  const std::string buyer = canonicalAddress(payment.payer);
  const std::string receiver = canonicalAddress(product.receiverWallet);
  // The account must be opened first: operator[] would start it at 0 and the unsigned subtraction
  // would wrap. A new buyer who pays 10000 goes from 10000000 to 9990000.
  balances_.try_emplace(buyer, kStartingBalance);
  balances_[buyer] -= amount;
  balances_[receiver] += amount;
  spentNonces_.insert(payment.replayKey);

  char id[32];
  // Orders are not removed, so the count gives a unique id; the first is ord_000001.
  std::snprintf(id, sizeof id, "ord_%06zu", orders_.size() + 1);
  Order order;
  order.id = id;
  order.serviceRef = product.serviceRef();
  order.productId = product.id;
  order.buyer = buyer;
  order.amount = payment.amount;
  order.network = payment.network;
  order.transaction = payment.transaction;
  order.createdAt = std::move(createdAt);
  orders_.push_back(std::move(order));
  // The reference points into a vector, so a later settle may invalidate it.
  return orders_.back();
}

const Order* Ledger::order(std::string_view id) const {
  for (const Order& o : orders_) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

boost::json::object Ledger::balancesJSON() const {
  boost::json::object out;
  for (const auto& [address, amount] : balances_) out[address] = std::to_string(amount);
  return out;
}

}  // namespace quarnel::demo
