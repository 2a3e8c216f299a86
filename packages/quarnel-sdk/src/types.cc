#include "quarnel/types.h"

#include <span>
#include <tuple>
#include <type_traits>

#include "product_reader.h"
#include "quarnel/json_decode.h"
#include "quarnel/signer.h"

namespace quarnel {

// ---- Reading -------------------------------------------------------------------

namespace {

// The body of GET /v1/products.
struct productListResponse {
  std::optional<std::vector<Product>> Products;  // "products"
};

std::span<const JsonField<productListResponse>> jsonFields(
    std::type_identity<productListResponse>) {
  static constexpr JsonField<productListResponse> fields[] = {
      jsonField<&productListResponse::Products>("products"),
  };
  return fields;
}

}  // namespace

static std::span<const JsonField<ProductCallPaths>> jsonFields(
    std::type_identity<ProductCallPaths>) {
  static constexpr JsonField<ProductCallPaths> fields[] = {
      jsonField<&ProductCallPaths::Exact>("exact"),
      jsonField<&ProductCallPaths::Batch>("batch"),
      jsonField<&ProductCallPaths::BatchTopUp>("batchTopUp"),
  };
  return fields;
}

static std::span<const JsonField<Product>> jsonFields(std::type_identity<Product>) {
  static constexpr JsonField<Product> fields[] = {
      jsonField<&Product::ID>("id"),
      jsonField<&Product::ProductType>("productType"),
      jsonField<&Product::Slug>("slug"),
      jsonField<&Product::Name>("name"),
      jsonField<&Product::Description>("description"),
      jsonField<&Product::Method>("method"),
      jsonField<&Product::ProviderType>("providerType"),
      jsonField<&Product::RequestEncoding>("requestEncoding"),
      jsonField<&Product::RequestSchema>("requestSchema"),
      jsonField<&Product::RequestTemplate>("requestTemplate"),
      jsonField<&Product::ResponseSchema>("responseSchema"),
      jsonField<&Product::PaymentMode>("paymentMode"),
      jsonField<&Product::SupportedPaymentModes>("supportedPaymentModes"),
      jsonField<&Product::Network>("network"),
      jsonField<&Product::TokenAddress>("tokenAddress"),
      jsonField<&Product::PriceUSDCAtomic>("priceUsdcAtomic"),
      jsonField<&Product::ReceiverWallet>("receiverWallet"),
      jsonField<&Product::CallPath>("callPath"),
      jsonField<&Product::CallPaths>("callPaths"),
      jsonField<&Product::Version>("version"),
  };
  return fields;
}

static std::span<const JsonField<ParameterOption>> jsonFields(
    std::type_identity<ParameterOption>) {
  static constexpr JsonField<ParameterOption> fields[] = {
      jsonField<&ParameterOption::Label>("label"),
      jsonField<&ParameterOption::Value>("value"),
  };
  return fields;
}

static std::span<const JsonField<ParameterDefinition>> jsonFields(
    std::type_identity<ParameterDefinition>) {
  static constexpr JsonField<ParameterDefinition> fields[] = {
      jsonField<&ParameterDefinition::Name>("name"),
      jsonField<&ParameterDefinition::Label>("label"),
      jsonField<&ParameterDefinition::Type>("type"),
      jsonField<&ParameterDefinition::Required>("required"),
      jsonField<&ParameterDefinition::HelpText>("helpText"),
      jsonField<&ParameterDefinition::Description>("description"),
      jsonField<&ParameterDefinition::Format>("format"),
      jsonField<&ParameterDefinition::Accept>("accept"),
      jsonField<&ParameterDefinition::MaxBytes>("maxBytes"),
      jsonField<&ParameterDefinition::MinLength>("minLength"),
      jsonField<&ParameterDefinition::MaxLength>("maxLength"),
      jsonField<&ParameterDefinition::Pattern>("pattern"),
      jsonField<&ParameterDefinition::MinItems>("minItems"),
      jsonField<&ParameterDefinition::MaxItems>("maxItems"),
      jsonField<&ParameterDefinition::UniqueItems>("uniqueItems"),
      jsonField<&ParameterDefinition::Items>("items"),
      jsonField<&ParameterDefinition::Options>("options"),
      jsonField<&ParameterDefinition::DefaultValue>("defaultValue"),
  };
  return fields;
}

static std::span<const JsonField<SettlementResponse>> jsonFields(
    std::type_identity<SettlementResponse>) {
  static constexpr JsonField<SettlementResponse> fields[] = {
      jsonField<&SettlementResponse::Success>("success"),
      jsonField<&SettlementResponse::ErrorReason>("errorReason"),
      jsonField<&SettlementResponse::ErrorMessage>("errorMessage"),
      jsonField<&SettlementResponse::Payer>("payer"),
      jsonField<&SettlementResponse::Transaction>("transaction"),
      jsonField<&SettlementResponse::Network>("network"),
      jsonField<&SettlementResponse::Amount>("amount"),
      jsonField<&SettlementResponse::Extensions>("extensions"),
      jsonField<&SettlementResponse::Extra>("extra"),
  };
  return fields;
}

Result<std::vector<Product>> decodeProductList(std::string_view body) {
  std::vector<Product> products;
  if (forEachProduct(body, [&products](Product&& p) { products.push_back(std::move(p)); })) {
    return products;
  }
  // Bodies that the direct reader does not take on, invalid ones included.
  return decodeProductListWhole(body);
}

Result<std::vector<Product>> decodeProductListWhole(std::string_view body) {
  auto list = decodeJsonText<productListResponse>(body);
  if (!list) return fail(list.error());
  return std::move(list->Products).value_or(std::vector<Product>{});
}

Result<std::optional<std::vector<ParameterDefinition>>> decodeParameterList(
    const boost::json::value& value) {
  return decodeJson<std::optional<std::vector<ParameterDefinition>>>(value);
}

Result<SettlementResponse> decodeSettlement(std::string_view json) {
  return decodeJsonText<SettlementResponse>(json);
}

// ---- Records -------------------------------------------------------------------

std::string Product::ServiceRef() const { return Slug + "@" + std::to_string(Version); }

bool ParameterDefinition::operator==(const ParameterDefinition& other) const {
  const auto fields = [](const ParameterDefinition& d) {
    return std::tie(d.Name, d.Label, d.Type, d.Required, d.HelpText, d.Description, d.Format,
                    d.Accept, d.MaxBytes, d.MinLength, d.MaxLength, d.Pattern, d.MinItems,
                    d.MaxItems, d.UniqueItems, d.Options, d.DefaultValue);
  };
  const bool sameItems =
      Items == other.Items || (Items != nullptr && other.Items != nullptr && *Items == *other.Items);
  return sameItems && fields(*this) == fields(other);
}

// ---- Writing -------------------------------------------------------------------

namespace {

void text(JsonWriter& w, std::string_view key, std::string_view value) {
  w.key(key).string(value);
}

void textOmit(JsonWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) text(w, key, value);
}

void integerOmit(JsonWriter& w, std::string_view key, std::int64_t value) {
  if (value != 0) w.key(key).integer(value);
}

void booleanOmit(JsonWriter& w, std::string_view key, bool value) {
  if (value) w.key(key).boolean(true);
}

void objectOmit(JsonWriter& w, std::string_view key, const boost::json::object& value) {
  if (!value.empty()) w.key(key).generic(value);
}

// A list of X: null when absent, else an array of its elements.
template <class T>
void list(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& value) {
  w.key(key);
  if (!value) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& element : *value) {
    if constexpr (std::is_same_v<T, std::string>) {
      w.string(element);
    } else {
      writeJson(w, element);
    }
  }
  w.endArray();
}

}  // namespace

void writeJson(JsonWriter& w, const ProductCallPaths& paths) {
  w.beginObject();
  text(w, "exact", paths.Exact);
  text(w, "batch", paths.Batch);
  text(w, "batchTopUp", paths.BatchTopUp);
  w.endObject();
}

void writeJson(JsonWriter& w, const Product& p) {
  w.beginObject();
  text(w, "id", p.ID);
  text(w, "productType", p.ProductType);
  text(w, "slug", p.Slug);
  text(w, "name", p.Name);
  text(w, "description", p.Description);
  text(w, "method", p.Method);
  text(w, "providerType", p.ProviderType);
  text(w, "requestEncoding", p.RequestEncoding);
  text(w, "requestSchema", p.RequestSchema);
  text(w, "requestTemplate", p.RequestTemplate);
  text(w, "responseSchema", p.ResponseSchema);
  text(w, "paymentMode", p.PaymentMode);
  list(w, "supportedPaymentModes", p.SupportedPaymentModes);
  text(w, "network", p.Network);
  text(w, "tokenAddress", p.TokenAddress);
  text(w, "priceUsdcAtomic", p.PriceUSDCAtomic);
  text(w, "receiverWallet", p.ReceiverWallet);
  text(w, "callPath", p.CallPath);
  w.key("callPaths");
  writeJson(w, p.CallPaths);
  w.key("version").integer(p.Version);
  w.endObject();
}

void writeJson(JsonWriter& w, const ParameterOption& option) {
  w.beginObject();
  text(w, "label", option.Label);
  text(w, "value", option.Value);
  w.endObject();
}

void writeJson(JsonWriter& w, const ParameterDefinition& d) {
  w.beginObject();
  text(w, "name", d.Name);
  text(w, "label", d.Label);
  text(w, "type", d.Type);
  booleanOmit(w, "required", d.Required);
  textOmit(w, "helpText", d.HelpText);
  textOmit(w, "description", d.Description);
  textOmit(w, "format", d.Format);
  textOmit(w, "accept", d.Accept);
  integerOmit(w, "maxBytes", d.MaxBytes);
  integerOmit(w, "minLength", d.MinLength);
  integerOmit(w, "maxLength", d.MaxLength);
  textOmit(w, "pattern", d.Pattern);
  integerOmit(w, "minItems", d.MinItems);
  integerOmit(w, "maxItems", d.MaxItems);
  booleanOmit(w, "uniqueItems", d.UniqueItems);
  if (d.Items) {
    w.key("items");
    writeJson(w, *d.Items);
  }
  if (!d.Options.empty()) {
    w.key("options").beginArray();
    for (const ParameterOption& option : d.Options) writeJson(w, option);
    w.endArray();
  }
  textOmit(w, "defaultValue", d.DefaultValue);
  w.endObject();
}

void writeJson(JsonWriter& w, const ServiceSummary& s) {
  w.beginObject();
  text(w, "serviceRef", s.ServiceRef);
  text(w, "id", s.ID);
  text(w, "slug", s.Slug);
  w.key("version").integer(s.Version);
  text(w, "name", s.Name);
  text(w, "description", s.Description);
  text(w, "productType", s.ProductType);
  text(w, "requestEncoding", s.RequestEncoding);
  list(w, "supportedPaymentModes", s.SupportedPaymentModes);
  text(w, "network", s.Network);
  text(w, "asset", s.Asset);
  text(w, "amountAtomic", s.AmountAtomic);
  w.endObject();
}

void writeJson(JsonWriter& w, const std::vector<ServiceSummary>& summaries) {
  w.beginArray();
  for (const ServiceSummary& s : summaries) writeJson(w, s);
  w.endArray();
}

void writeJson(JsonWriter& w, const ServiceDescriptorIdentity& s) {
  w.beginObject();
  text(w, "id", s.ID);
  text(w, "slug", s.Slug);
  w.key("version").integer(s.Version);
  text(w, "serviceRef", s.ServiceRef);
  text(w, "name", s.Name);
  text(w, "description", s.Description);
  text(w, "productType", s.ProductType);
  w.endObject();
}

void writeJson(JsonWriter& w, const ServiceOperation& o) {
  w.beginObject();
  text(w, "method", o.Method);
  text(w, "callPath", o.CallPath);
  text(w, "requestEncoding", o.RequestEncoding);
  w.key("inputSchema").generic(o.InputSchema);
  list(w, "parameters", o.Parameters);
  if (!o.Response.empty()) w.key("responsePresentation").raw(o.Response);
  w.endObject();
}

void writeJson(JsonWriter& w, const PaymentDescriptor& p) {
  w.beginObject();
  text(w, "protocol", p.Protocol);
  w.key("version").integer(p.Version);
  list(w, "modes", p.Modes);
  text(w, "network", p.Network);
  text(w, "asset", p.Asset);
  text(w, "symbol", p.Symbol);
  w.key("decimals").integer(p.Decimals);
  text(w, "amountAtomic", p.AmountAtomic);
  text(w, "payTo", p.PayTo);
  w.endObject();
}

void writeJson(JsonWriter& w, const SafetyDescriptor& s) {
  w.beginObject();
  text(w, "approvalClass", s.ApprovalClass);
  w.key("externalSideEffect").boolean(s.ExternalSideEffect);
  w.key("privateKeyInput").boolean(s.PrivateKeyInput);
  w.endObject();
}

void writeJson(JsonWriter& w, const ServiceDescriptor& d) {
  w.beginObject();
  text(w, "schemaVersion", d.SchemaVersion);
  w.key("service");
  writeJson(w, d.Service);
  w.key("operation");
  writeJson(w, d.Operation);
  w.key("payment");
  writeJson(w, d.Payment);
  w.key("safety");
  writeJson(w, d.Safety);
  w.endObject();
}

void writeJson(JsonWriter& w, const Quote& q) {
  w.beginObject();
  text(w, "serviceRef", q.ServiceRef);
  text(w, "productId", q.ProductID);
  text(w, "productName", q.ProductName);
  text(w, "protocol", q.Protocol);
  text(w, "scheme", q.Scheme);
  text(w, "network", q.Network);
  text(w, "asset", q.Asset);
  text(w, "symbol", q.Symbol);
  w.key("decimals").integer(q.Decimals);
  text(w, "amountAtomic", q.AmountAtomic);
  text(w, "payTo", q.PayTo);
  text(w, "source", q.Source);
  w.key("challengeValidated").boolean(q.ChallengeValidated);
  w.endObject();
}

void writeJson(JsonWriter& w, const SettlementResponse& s) {
  w.beginObject();
  w.key("success").boolean(s.Success);
  textOmit(w, "errorReason", s.ErrorReason);
  textOmit(w, "errorMessage", s.ErrorMessage);
  textOmit(w, "payer", s.Payer);
  text(w, "transaction", s.Transaction);
  text(w, "network", s.Network);
  textOmit(w, "amount", s.Amount);
  objectOmit(w, "extensions", s.Extensions);
  objectOmit(w, "extra", s.Extra);
  w.endObject();
}

void writeJson(JsonWriter& w, const CallResult& r) {
  w.beginObject();
  text(w, "serviceRef", r.ServiceRef);
  text(w, "productId", r.ProductID);
  textOmit(w, "orderId", r.OrderID);
  text(w, "buyer", r.Buyer);
  w.key("settlement");
  if (r.Settlement) {
    writeJson(w, *r.Settlement);
  } else {
    w.null();
  }
  w.key("response");
  if (r.Response.empty()) {
    w.null();
  } else {
    w.raw(r.Response);
  }
  w.endObject();
}

void writeJson(JsonWriter& w, const encodedFile& f) {
  w.beginObject();
  text(w, "name", f.Name);
  text(w, "contentType", f.ContentType);
  text(w, "base64", f.Base64);
  w.endObject();
}

void writeJson(JsonWriter& w, const SignerStatus& s) {
  w.beginObject();
  text(w, "profile", s.Profile);
  w.key("configured").boolean(s.Configured);
  textOmit(w, "address", s.Address);
  text(w, "storage", s.Storage);
  w.endObject();
}

}  // namespace quarnel
