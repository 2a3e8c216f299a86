// The terms that the paid-call tests buy on a local marketplace: one product,
// glimmet-safety-scan@4 for 2500 USDC atomic units on eip155:8453, its x402 v2 "exact"
// requirement and challenge, and a settlement report, as the marketplace would send
// them.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/testing/local_server.h"

namespace quarnel::testing {

// USDC on Base (chain 8453), as EIP-55 text.
inline constexpr std::string_view kUSDC = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
inline constexpr std::string_view kReceiver = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";
inline constexpr std::string_view kCallPath = "/v1/products/prod_1/call";
inline constexpr std::string_view kRef = "glimmet-safety-scan@4";

// What differs between the catalogue entries that the tests serve.
struct ProductTerms {
  std::string price = "2500";
  std::string tokenAddress = std::string(kUSDC);
  std::string requestSchema = "[]";  // the catalogue's JSON text of the fields
};

// The catalogue entry of prod_1 (glimmet-safety-scan, version 4) with these terms.
[[nodiscard]] boost::json::object glimmetProduct(const ProductTerms& terms = {});

// Makes the server answer GET /v1/products with these products.
void serveProducts(LocalServer& server, boost::json::array products);

// The "exact" requirement for the product's terms, asking for `amount`.
[[nodiscard]] boost::json::object exactRequirement(std::string_view amount = "2500");

// An x402 v2 challenge (PAYMENT-REQUIRED) offering `accepts` for the call.
[[nodiscard]] boost::json::object challengeFor(boost::json::array accepts);

// The value as JSON text in base64, as x402 headers carry it.
[[nodiscard]] std::string base64JSON(const boost::json::value& value);

// A PAYMENT-RESPONSE value: a successful settlement, transaction 0xfeed on eip155:8453.
[[nodiscard]] std::string settledHeader();

}  // namespace quarnel::testing
