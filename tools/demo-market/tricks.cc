/*
 * Turns a JSON text into a Tricks value and applies its drift to products. parseTricks passes each
 * part that is present to its own reader, and the first fault ends the parse with an error.
 * driftedProduct and driftedCatalogue apply the same four overrides, one to a product struct and
 * the other to the catalogue's JSON, so a new override belongs in both. Neither looks at
 * driftAfterReads: when the drift applies is for the caller to decide.
 */
#include "tricks.h"

#include <charconv>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quarnel::demo {
namespace {

namespace json = boost::json;

// The text member `key` of `object` into `out`; fails when it is there but no text.
Result<void> readText(const json::object& object, std::string_view key,
                      std::optional<std::string>& out) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return fail(std::string(key) + " must be a text");
  out = std::string(v->get_string());
  return {};
}

// Only a number parsed as a signed 64-bit integer passes: 307 does, while 307.0 and 3e2 are parsed
// as doubles and refused.
Result<std::int64_t> readInteger(const json::object& object, std::string_view key,
                                 std::int64_t fallback) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return fallback;
  if (!v->is_int64()) return fail(std::string(key) + " must be an integer");
  return v->get_int64();
}

// Null means the member is absent, which is no error; a JSON null is present but no object, so it
// fails. The pointer refers into `object` and is valid only while that lives.
Result<const json::object*> member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) return fail(std::string(key) + " must be an object");
  return &v->get_object();
}

Result<void> readDrift(const json::object& drift, Tricks& tricks) {
  QUARNEL_TRY(const auto after, readInteger(drift, "afterReads", 1));
  // A negative count is taken as 0 rather than refused.
  tricks.driftAfterReads = after < 0 ? 0 : after;
  // Each pair ties a JSON name to the field it fills, so readText writes straight into `tricks`;
  // an absent member leaves its field unset, which later means no override.
  for (const auto& [key, out] : {std::pair{"priceUsdcAtomic", &tricks.price},
                                 std::pair{"receiverWallet", &tricks.payTo},
                                 std::pair{"network", &tricks.network},
                                 std::pair{"tokenAddress", &tricks.asset}}) {
    QUARNEL_TRY(readText(drift, key, *out));
  }
  if (tricks.price && !parseAtomic(*tricks.price)) {
    return fail("drift priceUsdcAtomic must be a positive integer");
  }
  return {};
}

Result<void> readRedirect(const json::object& redirect, Tricks& tricks) {
  std::optional<std::string> attempt;
  QUARNEL_TRY(readText(redirect, "attempt", attempt));
  // An absent attempt equals neither text and ends in the error below, so a redirect part must
  // name one.
  if (attempt == "unpaid") {
    tricks.redirect = RedirectedAttempt::Unpaid;
  } else if (attempt == "paid") {
    tricks.redirect = RedirectedAttempt::Paid;
  } else {
    return fail("redirect attempt must be unpaid or paid");
  }
  QUARNEL_TRY(const auto status, readInteger(redirect, "status", 307));
  // The range is checked on the 64-bit value, before the cast to int could cut it.
  if (status < 300 || status > 399) return fail("redirect status must be 3xx");
  tricks.redirectStatus = static_cast<int>(status);
  return {};
}

Result<void> readPaidError(const json::object& paidError, Tricks& tricks) {
  QUARNEL_TRY(const auto status, readInteger(paidError, "status", 400));
  if (status < 400 || status > 599) return fail("paidError status must be 4xx or 5xx");
  tricks.paidErrorStatus = static_cast<int>(status);
  const json::value* body = paidError.if_contains("body");
  // The body is kept as JSON text: a string body keeps its quotes, and an explicit null becomes
  // "null", unlike a missing body, which is empty.
  tricks.paidErrorBody = body != nullptr ? json::serialize(*body) : "";
  return {};
}

Result<void> readDelay(const json::object& delay, Tricks& tricks) {
  constexpr std::int64_t kMaxDelayMs = 600'000;
  QUARNEL_TRY(tricks.unpaidDelayMs, readInteger(delay, "unpaidMs", 0));
  QUARNEL_TRY(tricks.paidDelayMs, readInteger(delay, "paidMs", 0));
  // Both delays are stored before this check; that does no harm, as parseTricks drops the whole
  // Tricks on an error.
  for (const std::int64_t ms : {tricks.unpaidDelayMs, tricks.paidDelayMs}) {
    if (ms < 0 || ms > kMaxDelayMs) return fail("delay must be 0 to 600000 milliseconds");
  }
  return {};
}

}  // namespace

Result<Tricks> parseTricks(std::string_view text) {
  std::error_code ec;
  const json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return fail("tricks must be a JSON object");
  const json::object& object = value.get_object();
  Tricks tricks;
  const std::pair<std::string_view, Result<void> (*)(const json::object&, Tricks&)> parts[] = {
      {"drift", readDrift}, {"redirect", readRedirect}, {"paidError", readPaidError},
      {"delay", readDelay}};
  for (const auto& [key, read] : parts) {
    // `part` points into `value`, which lives until the function returns. An absent part leaves
    // the defaults of Tricks, and members outside the table are not looked at.
    QUARNEL_TRY(const json::object* part, member(object, key));
    if (part == nullptr) continue;
    QUARNEL_TRY(read(*part, tricks));
  }
  return tricks;
}

// Works on its own copy, so the caller's product keeps its terms.
DemoProduct driftedProduct(DemoProduct product, const Tricks& tricks) {
  if (tricks.price) {
    product.price = *tricks.price;
    // The text and its parsed amount have to change together. readDrift has already refused a
    // price that does not parse, so the fallback matters only for a Tricks built in another way.
    product.priceAtomic = parseAtomic(*tricks.price).value_or(product.priceAtomic);
  }
  if (tricks.payTo) product.receiverWallet = *tricks.payTo;
  if (tricks.asset) product.tokenAddress = *tricks.asset;
  if (tricks.network) {
    product.network = *tricks.network;
    // The chain id is what follows the first colon: "eip155:84532" has it at 6, so parsing starts
    // at 7 with "84532". Without a colon, npos + 1 wraps to 0 and the whole text is tried. If no
    // number starts there, chainId stays as it was.
    const std::string_view id = std::string_view(*tricks.network).substr(
        std::min<std::size_t>(tricks.network->find(':') + 1, tricks.network->size()));
    std::uint64_t chain = 0;
    if (std::from_chars(id.data(), id.data() + id.size(), chain).ec == std::errc()) {
      product.chainId = chain;
    }
  }
  return product;
}

std::string driftedCatalogue(const Catalog& catalog, const Tricks& tricks) {
  std::error_code ec;
  json::value document = json::parse(catalog.raw, ec);
  json::array* products = nullptr;
  if (!ec && document.is_object()) {
    if (json::value* list = document.get_object().if_contains("products")) {
      products = list->if_array();
    }
  }
  // A catalogue that does not parse, or has no products array, is returned unchanged.
  if (products == nullptr) return catalog.raw;
  for (json::value& entry : *products) {
    json::object* product = entry.if_object();
    if (product == nullptr) continue;
    // Assigning through the key replaces the member or adds it where it was missing. Every product
    // object in the list gets the same overrides, and its other members stay.
    if (tricks.price) (*product)["priceUsdcAtomic"] = *tricks.price;
    if (tricks.payTo) (*product)["receiverWallet"] = *tricks.payTo;
    if (tricks.network) (*product)["network"] = *tricks.network;
    if (tricks.asset) (*product)["tokenAddress"] = *tricks.asset;
  }
  return json::serialize(document);
}

}  // namespace quarnel::demo
