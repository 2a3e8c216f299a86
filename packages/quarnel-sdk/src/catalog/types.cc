/*
 * Reads service replies into records and writes some records back as JSON. A product list goes
 * first to readProductList; when that gives nothing, the same body is decoded again by the general
 * decoder, whose result or error is the final answer. Parameter lists and settlements go straight
 * to the general decoder. Equality of parameter definitions walks the same member table that
 * serves their JSON.
 */
#include "quarnel/sdk/types.h"

#include <tuple>
#include <type_traits>

#include "catalog/product_reader.h"
#include "quarnel/json/decode.h"
#include "quarnel/sdk/signer.h"

namespace quarnel {

// ---- Reading -------------------------------------------------------------------

namespace {

// The body of GET /v1/products.
struct productListResponse {
  // Optional, so that a missing or null "products" is accepted; decodeProductListWhole then
  // returns an empty list.
  std::optional<std::vector<Product>> Products;
};

constexpr auto jsonTable(std::type_identity<productListResponse>) {
  return std::tuple{jsonMember<&productListResponse::Products>("products")};
}

}  // namespace

Result<std::vector<Product>> decodeProductList(std::string_view body) {
  // This asks whether a list was read, not whether it holds products: an empty list is returned
  // here without a second pass.
  if (auto products = readProductList(body)) return std::move(*products);
  // The general decoder says why the body is invalid.
  return decodeProductListWhole(body);
}

Result<std::vector<Product>> decodeProductListWhole(std::string_view body) {
  QUARNEL_TRY(productListResponse list, decodeJsonText<productListResponse>(body));
  return std::move(list.Products).value_or(std::vector<Product>{});
}

Result<std::optional<std::vector<ParameterDefinition>>> decodeParameterList(
    const boost::json::value& value) {
  return decodeJson<std::optional<std::vector<ParameterDefinition>>>(value);
}

Result<SettlementResponse> decodeSettlement(std::string_view json) {
  // The report comes after the payment: a number that a double cannot hold (in its
  // extensions, say) is kept as its exact text rather than losing the whole report.
  QUARNEL_TRY(const boost::json::value value, parseJsonKeepingHugeNumbers(json));
  return decodeJson<SettlementResponse>(value);
}

// ---- Records -------------------------------------------------------------------

std::string Product::ServiceRef() const { return Slug + "@" + std::to_string(Version); }

bool ParameterDefinition::operator==(const ParameterDefinition& other) const {
  bool same = true;
  // A member added to the JSON table is compared without a change here; one left out of the table
  // would not be compared.
  forEachJsonMember<ParameterDefinition>([&]<auto Member>(const JsonMember<Member>&) {
    const auto& mine = this->*Member;
    const auto& theirs = other.*Member;
    // Items is a pointer and needs its own rule: equal when both are null or the same object, else
    // when both are set and their definitions match, which recurses through this operator to any
    // depth.
    if constexpr (std::is_same_v<JsonMemberType<Member>, decltype(Items)>) {
      same = same && (mine == theirs || (mine && theirs && *mine == *theirs));
    } else {
      same = same && mine == theirs;
    }
  });
  return same;
}

// ---- Writing -------------------------------------------------------------------

void writeJson(JsonWriter& w, const std::vector<ServiceSummary>& summaries) {
  // An empty vector gives "[]", not null.
  w.beginArray();
  for (const ServiceSummary& s : summaries) writeJson(w, s);
  w.endArray();
}

void writeJson(JsonWriter& w, const SignerStatus& s) {
  w.beginObject();
  w.key("profile").string(s.Profile);
  w.key("configured").boolean(s.Configured);
  if (!s.Address.empty()) w.key("address").string(s.Address);
  w.key("storage").string(s.Storage);
  w.endObject();
}

}  // namespace quarnel
