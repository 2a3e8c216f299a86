// Tests of the demonstration marketplace: its server on a loopback port with an HTTP
// client, and payments signed by hand with our payment signer, as a buyer would make
// them (EIP-3009 TransferWithAuthorization and Permit2 PermitWitnessTransferFrom).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <httplib.h>

#include "catalog.h"
#include "quarnel/sdk/signer.h"
#include "server.h"

namespace quarnel::testing {

inline constexpr std::string_view kBuyerKey =
    "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline constexpr std::string_view kOtherKey =
    "0x8da4ef21b864d2cc526dbdb2a120bd2874c36c9d0a1fb7f8c63d7f7a8b41de8f";
inline constexpr std::string_view kStats = "/v1/services/text-stats/call";
inline constexpr std::string_view kStatsBody = R"({"text":"hello paid world"})";
inline constexpr std::string_view kReceiver = "0xd3E0A8c1b7F2450D9c6e1a4B8f07c3D2e5A19B60";

// The signer of a key in text; throws std::runtime_error when the key is not one.
[[nodiscard]] std::shared_ptr<PaymentSigner> signerFor(std::string_view key);

// The current Unix time in seconds.
[[nodiscard]] std::int64_t now();

// A 32-byte nonce in hexadecimal, different on every call in this process.
[[nodiscard]] std::string freshNonce();

// The text of a JSON value that must be a string.
[[nodiscard]] std::string text(const boost::json::value& v);

// The JSON object in a base64 header value; throws std::runtime_error when it is not
// base64.
[[nodiscard]] boost::json::object decodeJSONHeader(const std::string& value);

// The fields of an EIP-3009 authorization, as text.
struct Authorization {
  std::string from, to, value, validAfter, validBefore, nonce;
};

// An authorization from the signer that pays the requirement's amount to its payTo,
// valid for an hour, with a fresh nonce.
[[nodiscard]] Authorization authorizationFor(const PaymentSigner& signer,
                                             const boost::json::object& requirement);

// An x402 v2 PAYMENT-SIGNATURE value: the accepted requirement and the payload, in base64.
[[nodiscard]] std::string paymentHeader(const boost::json::object& accepted,
                                        const boost::json::object& payload);

// An EIP-3009 TransferWithAuthorization payment, signed by `signer` under the token
// domain that the requirement names (chain 84532). Throws when signing fails.
[[nodiscard]] std::string transferPayment(const PaymentSigner& signer,
                                          const boost::json::object& requirement,
                                          const Authorization& a);

// The fields of a Permit2 PermitWitnessTransferFrom, as text.
struct Permit {
  std::string token, amount, spender, nonce, deadline, to, validAfter;
};

// A permit for the requirement's asset, amount and payTo, spent by the x402 Permit2
// proxy, with a fresh nonce and a five-minute deadline.
[[nodiscard]] Permit permitFor(const boost::json::object& requirement);

// A Permit2 PermitWitnessTransferFrom payment (chain 84532). Throws when signing fails.
[[nodiscard]] std::string permitPayment(const PaymentSigner& signer,
                                        const boost::json::object& requirement, const Permit& p);

// The marketplace with the shipped catalogue on a loopback port, and a client for it.
class MarketTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Restarts the marketplace with this catalogue.
  void start(demo::Catalog catalog);

  // POSTs a JSON body, with a payment and a request id when they are not empty.
  httplib::Result post(std::string_view path, std::string_view body,
                       const std::string& payment = "", const std::string& requestId = "");

  // The requirement that an unpaid call is offered; throws when none is.
  boost::json::object requirement(std::string_view path = kStats);

  // The marketplace's ledger; throws when it is not available.
  boost::json::object ledger();

  // Switches the marketplace's mode (a fatal test failure when it refuses).
  void setMode(std::string_view mode);

  std::shared_ptr<PaymentSigner> buyer_ = signerFor(kBuyerKey);
  std::unique_ptr<demo::DemoServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace quarnel::testing
