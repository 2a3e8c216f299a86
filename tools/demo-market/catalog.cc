/*
 * Turns the catalogue's JSON text into products that the server can act on. loadCatalog reads the
 * file and parseCatalog takes it apart, product by product, down to the parameters in each request
 * schema. The first problem ends the work with an error that says where it lies, so a Catalog
 * exists only if all its products passed. Small helpers fetch members and treat missing values
 * alike throughout.
 */
#include "catalog.h"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/json/value.hpp>

#include "quarnel/sdk/evm.h"
#include "quarnel/json/decode.h"
#include "quarnel/base/text.h"
#include "services.h"

namespace quarnel::demo {
namespace {

namespace json = boost::json;

// A member by its exact name, else by a name equal without regard to letter case.
const json::value* member(const json::object& object, std::string_view key) {
  // The exact name wins wherever it stands: in {"ID": "a", "id": "b"}, the key "id" finds "b".
  if (const json::value* v = object.if_contains(key)) return v;
  for (const auto& entry : object) {
    if (equalFold(entry.key(), key)) return &entry.value();
  }
  return nullptr;
}

// A missing member and one that is not text both give "", so callers that need a value test for
// blank.
std::string textMember(const json::object& object, std::string_view key) {
  const json::value* v = member(object, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A missing or null member gives 0. Text such as "1" and fractions such as 1.5 are errors, not
// converted.
Result<std::int64_t> integerMember(const json::object& object, std::string_view key,
                                   std::string_view what) {
  const json::value* v = member(object, key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_int64()) return v->get_int64();
  // An unsigned value must still fit the signed result: 9223372036854775808, one past INT64_MAX,
  // falls through to the error.
  if (v->is_uint64() && v->get_uint64() <= INT64_MAX) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return fail(std::string(what) + ": " + quote(key) + " must be an integer");
}

Result<DemoParameter> parseParameter(const json::value& value, std::string_view what) {
  if (!value.is_object()) return fail(std::string(what) + ": a parameter is not an object");
  const json::object& object = value.get_object();
  DemoParameter p;
  p.name = textMember(object, "name");
  p.type = textMember(object, "type");
  p.accept = textMember(object, "accept");
  if (isBlank(p.name)) return fail(std::string(what) + ": a parameter has no name");
  // Left out or null means not required, but a value such as "yes" is refused, not taken as false.
  if (const json::value* r = member(object, "required"); r != nullptr && !r->is_null()) {
    if (!r->is_bool()) return fail(std::string(what) + ": \"required\" must be true or false");
    p.required = r->get_bool();
  }
  QUARNEL_TRY(p.maxBytes, integerMember(object, "maxBytes", what));
  QUARNEL_TRY(p.maxLength, integerMember(object, "maxLength", what));
  if (const json::value* o = member(object, "options"); o != nullptr && !o->is_null()) {
    if (!o->is_array()) return fail(std::string(what) + ": \"options\" must be a list");
    for (const json::value& option : o->get_array()) {
      if (!option.is_object()) return fail(std::string(what) + ": an option is not an object");
      // Only the option's "value" is kept; its other members are ignored.
      p.options.push_back(textMember(option.get_object(), "value"));
    }
  }
  return p;
}

// The schema is JSON text inside a JSON string, so it needs a parse of its own. Blank text and
// null both mean no parameters; anything else must be a list, so "{}" is refused.
Result<std::vector<DemoParameter>> parseParameters(std::string_view schema,
                                                   std::string_view what) {
  std::vector<DemoParameter> parameters;
  if (isBlank(schema)) return parameters;
  const auto parsed = parseJson(schema);
  if (!parsed) return fail(std::string(what) + ": requestSchema is not JSON");
  const json::value& value = *parsed;
  if (value.is_null()) return parameters;
  if (!value.is_array()) return fail(std::string(what) + ": requestSchema is not a list");
  for (const json::value& entry : value.get_array()) {
    QUARNEL_TRY(DemoParameter p, parseParameter(entry, what));
    parameters.push_back(std::move(p));
  }
  return parameters;
}

// "eip155:84532" gives 84532. Since parseAtomic reads the number, "eip155:084532" is refused, as
// is chain id 0.
Result<std::uint64_t> parseChainId(std::string_view network) {
  constexpr std::string_view prefix = "eip155:";
  if (!network.starts_with(prefix)) return fail("network must have the form eip155:CHAIN_ID");
  auto id = parseAtomic(network.substr(prefix.size()));
  if (!id || *id == 0) return fail("network must have the form eip155:CHAIN_ID");
  return *id;
}

// Tries callPaths.exact, then callPath, then a path built from the id: "p2" gives
// "/v1/products/p2/call". A blank path counts as missing.
std::string exactCallPath(const json::object& object, std::string_view id) {
  if (const json::value* paths = member(object, "callPaths"); paths && paths->is_object()) {
    std::string exact = textMember(paths->get_object(), "exact");
    if (!isBlank(exact)) return exact;
  }
  std::string single = textMember(object, "callPath");
  if (!isBlank(single)) return single;
  return "/v1/products/" + std::string(id) + "/call";
}

Result<DemoProduct> parseProduct(const json::value& value) {
  if (!value.is_object()) return fail("a product is not a JSON object");
  const json::object& object = value.get_object();
  DemoProduct p;
  p.id = textMember(object, "id");
  p.slug = textMember(object, "slug");
  // Prefixes the later errors, so that a message names the product it concerns.
  const std::string what = "product " + quote(p.slug);
  if (isBlank(p.id) || isBlank(p.slug)) return fail("a product has no id or no slug");
  if (!hasService(p.slug)) return fail(what + ": no demo service has this slug");
  QUARNEL_TRY(p.version, integerMember(object, "version", what));
  // Also catches a missing version, which integerMember reports as 0.
  if (p.version <= 0) return fail(what + ": version must be a positive integer");
  p.name = textMember(object, "name");
  p.description = textMember(object, "description");
  p.network = textMember(object, "network");
  auto chain = parseChainId(p.network);
  if (!chain) return fail(what + ": " + chain.error().text());
  p.chainId = *chain;
  p.tokenAddress = textMember(object, "tokenAddress");
  p.receiverWallet = textMember(object, "receiverWallet");
  // The parsed addresses are used only as a check; the product keeps the text as the catalogue
  // writes it.
  if (!Address::parse(p.tokenAddress) || !Address::parse(p.receiverWallet)) {
    return fail(what + ": tokenAddress and receiverWallet must be addresses");
  }
  p.price = textMember(object, "priceUsdcAtomic");
  auto price = parseAtomic(p.price);
  // A missing price arrives as "" and is refused by parseAtomic, so priceAtomic is always at least
  // 1.
  if (!price || *price == 0) return fail(what + ": priceUsdcAtomic must be a positive integer");
  p.priceAtomic = *price;
  p.callPath = exactCallPath(object, p.id);
  // In a URL reference, "//evil/x" names the host "evil", so one leading slash is required and two
  // are refused.
  if (!p.callPath.starts_with('/') || p.callPath.starts_with("//")) {
    return fail(what + ": the call path must be a path on this server");
  }
  QUARNEL_TRY(p.parameters, parseParameters(textMember(object, "requestSchema"), what));
  return p;
}

}  // namespace

std::string DemoProduct::serviceRef() const { return slug + "@" + std::to_string(version); }

// Compares the path exactly. The result points into `products`, so it is valid only while that
// list exists unchanged; null means no match.
const DemoProduct* Catalog::byCallPath(std::string_view path) const {
  for (const DemoProduct& p : products) {
    if (p.callPath == path) return &p;
  }
  return nullptr;
}

Result<std::uint64_t> parseAtomic(std::string_view text) {
  // Allows one spelling per number: "0" passes, while "" and "01000" do not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return fail("not a canonical base-10 integer");
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "12a". It takes no sign for
  // an unsigned type, and reports 18446744073709551616 (2^64) as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail("not a canonical base-10 integer");
  }
  return value;
}

Result<Catalog> parseCatalog(std::string text) {
  const auto document = parseJson(text);
  if (!document || !document->is_object()) return fail("catalogue is not a JSON object");
  Catalog catalog;
  // Unlike the members of a product, "products" must match in letter case.
  const json::value* list = document->get_object().if_contains("products");
  if (list == nullptr || !list->is_array()) return fail("catalogue has no \"products\" list");
  std::set<std::string> paths;
  for (const json::value& entry : list->get_array()) {
    auto product = parseProduct(entry);
    if (!product) return fail(Error::wrap("catalogue: ", product.error()));
    // Call paths must be unique because byCallPath finds a product by its path alone. Ids and
    // slugs may repeat.
    if (!paths.insert(product->callPath).second) {
      return fail("catalogue: two products share the call path " + product->callPath);
    }
    catalog.products.push_back(std::move(*product));
  }
  // Keeps the input text itself, so members that are not parsed here, and the original layout, are
  // still in `raw`.
  catalog.raw = std::move(text);
  return catalog;
}

Result<Catalog> loadCatalog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read the catalogue " + quote(path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read the catalogue " + quote(path));
  return parseCatalog(std::move(text).str());
}

}  // namespace quarnel::demo
