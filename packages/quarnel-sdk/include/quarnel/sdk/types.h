// The marketplace's records: what the API sends (Product and its call paths), what
// the library hands to its callers and the programs print (summaries, descriptors,
// quotes, call results), and the file attachment sent to a service.
//
// Each record is described once, by its jsonTable: the JSON key of every member and
// how it is written (json_record.h). The table drives the record's JSON writer, its
// strict decoder, the streaming product reader and the MCP output schemas. A record
// is written as one JSON object with its keys in table order; a list held as
// std::optional is written as null when absent and [] when empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/base/error.h"
#include "quarnel/json/record.h"

namespace quarnel {

struct SignerStatus;

// Every record here is a plain value: copies are independent, and any number of
// threads may read one at once. The functions at the end are pure.

// Paths at which a product can be called, by payment mode.
struct ProductCallPaths {
  std::string Exact;  // single call paid with the x402 scheme "exact"
  std::string Batch;
  std::string BatchTopUp;

  bool operator==(const ProductCallPaths&) const = default;
};

constexpr auto jsonTable(std::type_identity<ProductCallPaths>) {
  using R = ProductCallPaths;
  return std::tuple{
      jsonMember<&R::Exact>("exact"),
      jsonMember<&R::Batch>("batch"),
      jsonMember<&R::BatchTopUp>("batchTopUp"),
  };
}

// One catalogue entry as GET /v1/products returns it.
struct Product {
  std::string ID;
  std::string ProductType;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Method;
  std::string ProviderType;
  std::string RequestEncoding;
  std::string RequestSchema;  // a JSON array of parameter definitions, as text
  std::string RequestTemplate;
  std::string ResponseSchema;  // a JSON value, as text
  std::string PaymentMode;
  std::optional<std::vector<std::string>> SupportedPaymentModes;
  std::string Network;
  std::string TokenAddress;
  std::string PriceUSDCAtomic;  // base-10 integer, atomic USDC units
  std::string ReceiverWallet;
  std::string CallPath;
  ProductCallPaths CallPaths;
  std::int64_t Version = 0;

  // The versioned service reference "%s@%d": slug, "@", version in decimal.
  [[nodiscard]] std::string ServiceRef() const;

  bool operator==(const Product&) const = default;
};

constexpr auto jsonTable(std::type_identity<Product>) {
  using R = Product;
  return std::tuple{
      jsonMember<&R::ID>("id"),
      jsonMember<&R::ProductType>("productType"),
      jsonMember<&R::Slug>("slug"),
      jsonMember<&R::Name>("name"),
      jsonMember<&R::Description>("description"),
      jsonMember<&R::Method>("method"),
      jsonMember<&R::ProviderType>("providerType"),
      jsonMember<&R::RequestEncoding>("requestEncoding"),
      jsonMember<&R::RequestSchema>("requestSchema"),
      jsonMember<&R::RequestTemplate>("requestTemplate"),
      jsonMember<&R::ResponseSchema>("responseSchema"),
      jsonMember<&R::PaymentMode>("paymentMode"),
      jsonMember<&R::SupportedPaymentModes>("supportedPaymentModes"),
      jsonMember<&R::Network>("network"),
      jsonMember<&R::TokenAddress>("tokenAddress"),
      jsonMember<&R::PriceUSDCAtomic>("priceUsdcAtomic"),
      jsonMember<&R::ReceiverWallet>("receiverWallet"),
      jsonMember<&R::CallPath>("callPath"),
      jsonMember<&R::CallPaths>("callPaths"),
      jsonMember<&R::Version>("version"),
  };
}

// One allowed value of a parameter.
struct ParameterOption {
  std::string Label;
  std::string Value;

  bool operator==(const ParameterOption&) const = default;
};

constexpr auto jsonTable(std::type_identity<ParameterOption>) {
  using R = ParameterOption;
  return std::tuple{
      jsonMember<&R::Label>("label"),
      jsonMember<&R::Value>("value"),
  };
}

// One input parameter of a service, from a product's request schema.
struct ParameterDefinition {
  std::string Name;
  std::string Label;
  std::string Type;
  bool Required = false;
  std::string HelpText;
  std::string Description;
  std::string Format;
  std::string Accept;
  std::int64_t MaxBytes = 0;
  std::int64_t MinLength = 0;
  std::int64_t MaxLength = 0;
  std::string Pattern;
  std::int64_t MinItems = 0;
  std::int64_t MaxItems = 0;
  bool UniqueItems = false;
  // The definition of each element of a list parameter. Shared and immutable, so
  // copies of a definition stay independent.
  std::shared_ptr<const ParameterDefinition> Items;
  std::vector<ParameterOption> Options;
  std::string DefaultValue;

  // Compares Items by value, to any depth.
  bool operator==(const ParameterDefinition& other) const;
};

constexpr auto jsonTable(std::type_identity<ParameterDefinition>) {
  using R = ParameterDefinition;
  return std::tuple{
      jsonMember<&R::Name>("name"),
      jsonMember<&R::Label>("label"),
      jsonMember<&R::Type>("type"),
      jsonMember<&R::Required>("required", JsonForm::OmitEmpty),
      jsonMember<&R::HelpText>("helpText", JsonForm::OmitEmpty),
      jsonMember<&R::Description>("description", JsonForm::OmitEmpty),
      jsonMember<&R::Format>("format", JsonForm::OmitEmpty),
      jsonMember<&R::Accept>("accept", JsonForm::OmitEmpty),
      jsonMember<&R::MaxBytes>("maxBytes", JsonForm::OmitEmpty),
      jsonMember<&R::MinLength>("minLength", JsonForm::OmitEmpty),
      jsonMember<&R::MaxLength>("maxLength", JsonForm::OmitEmpty),
      jsonMember<&R::Pattern>("pattern", JsonForm::OmitEmpty),
      jsonMember<&R::MinItems>("minItems", JsonForm::OmitEmpty),
      jsonMember<&R::MaxItems>("maxItems", JsonForm::OmitEmpty),
      jsonMember<&R::UniqueItems>("uniqueItems", JsonForm::OmitEmpty),
      jsonMember<&R::Items>("items", JsonForm::OmitEmpty),
      jsonMember<&R::Options>("options", JsonForm::OmitEmpty),
      jsonMember<&R::DefaultValue>("defaultValue", JsonForm::OmitEmpty),
  };
}

// One row of a catalogue search.
struct ServiceSummary {
  std::string ServiceRef;
  std::string ID;
  std::string Slug;
  std::int64_t Version = 0;
  std::string Name;
  std::string Description;
  std::string ProductType;
  std::string RequestEncoding;
  std::optional<std::vector<std::string>> SupportedPaymentModes;
  std::string Network;
  std::string Asset;
  std::string AmountAtomic;

  bool operator==(const ServiceSummary&) const = default;
};

constexpr auto jsonTable(std::type_identity<ServiceSummary>) {
  using R = ServiceSummary;
  return std::tuple{
      jsonMember<&R::ServiceRef>("serviceRef"),
      jsonMember<&R::ID>("id"),
      jsonMember<&R::Slug>("slug"),
      jsonMember<&R::Version>("version"),
      jsonMember<&R::Name>("name"),
      jsonMember<&R::Description>("description"),
      jsonMember<&R::ProductType>("productType"),
      jsonMember<&R::RequestEncoding>("requestEncoding"),
      jsonMember<&R::SupportedPaymentModes>("supportedPaymentModes"),
      jsonMember<&R::Network>("network"),
      jsonMember<&R::Asset>("asset"),
      jsonMember<&R::AmountAtomic>("amountAtomic"),
  };
}

// Which service a descriptor describes.
struct ServiceDescriptorIdentity {
  std::string ID;
  std::string Slug;
  std::int64_t Version = 0;
  std::string ServiceRef;
  std::string Name;
  std::string Description;
  std::string ProductType;

  bool operator==(const ServiceDescriptorIdentity&) const = default;
};

constexpr auto jsonTable(std::type_identity<ServiceDescriptorIdentity>) {
  using R = ServiceDescriptorIdentity;
  return std::tuple{
      jsonMember<&R::ID>("id"),
      jsonMember<&R::Slug>("slug"),
      jsonMember<&R::Version>("version"),
      jsonMember<&R::ServiceRef>("serviceRef"),
      jsonMember<&R::Name>("name"),
      jsonMember<&R::Description>("description"),
      jsonMember<&R::ProductType>("productType"),
  };
}

// How a service is called.
struct ServiceOperation {
  std::string Method;
  std::string CallPath;
  std::string RequestEncoding;
  boost::json::object InputSchema;  // written with sorted keys
  std::optional<std::vector<ParameterDefinition>> Parameters;
  std::string Response;  // raw JSON, empty when absent

  bool operator==(const ServiceOperation&) const = default;
};

constexpr auto jsonTable(std::type_identity<ServiceOperation>) {
  using R = ServiceOperation;
  return std::tuple{
      jsonMember<&R::Method>("method"),
      jsonMember<&R::CallPath>("callPath"),
      jsonMember<&R::RequestEncoding>("requestEncoding"),
      jsonMember<&R::InputSchema>("inputSchema"),
      jsonMember<&R::Parameters>("parameters"),
      jsonMember<&R::Response>("responsePresentation", JsonForm::Raw),
  };
}

// How a call of a service is paid.
struct PaymentDescriptor {
  std::string Protocol;
  std::int64_t Version = 0;
  std::optional<std::vector<std::string>> Modes;
  std::string Network;
  std::string Asset;
  std::string Symbol;
  std::int64_t Decimals = 0;
  std::string AmountAtomic;
  std::string PayTo;

  bool operator==(const PaymentDescriptor&) const = default;
};

constexpr auto jsonTable(std::type_identity<PaymentDescriptor>) {
  using R = PaymentDescriptor;
  return std::tuple{
      jsonMember<&R::Protocol>("protocol"),
      jsonMember<&R::Version>("version"),
      jsonMember<&R::Modes>("modes"),
      jsonMember<&R::Network>("network"),
      jsonMember<&R::Asset>("asset"),
      jsonMember<&R::Symbol>("symbol"),
      jsonMember<&R::Decimals>("decimals"),
      jsonMember<&R::AmountAtomic>("amountAtomic"),
      jsonMember<&R::PayTo>("payTo"),
  };
}

// What calling a service implies for its caller.
struct SafetyDescriptor {
  std::string ApprovalClass;
  bool ExternalSideEffect = false;
  bool PrivateKeyInput = false;

  bool operator==(const SafetyDescriptor&) const = default;
};

constexpr auto jsonTable(std::type_identity<SafetyDescriptor>) {
  using R = SafetyDescriptor;
  return std::tuple{
      jsonMember<&R::ApprovalClass>("approvalClass"),
      jsonMember<&R::ExternalSideEffect>("externalSideEffect"),
      jsonMember<&R::PrivateKeyInput>("privateKeyInput"),
  };
}

// The full description of one service.
struct ServiceDescriptor {
  std::string SchemaVersion;
  ServiceDescriptorIdentity Service;
  ServiceOperation Operation;
  PaymentDescriptor Payment;
  SafetyDescriptor Safety;

  bool operator==(const ServiceDescriptor&) const = default;
};

constexpr auto jsonTable(std::type_identity<ServiceDescriptor>) {
  using R = ServiceDescriptor;
  return std::tuple{
      jsonMember<&R::SchemaVersion>("schemaVersion"),
      jsonMember<&R::Service>("service"),
      jsonMember<&R::Operation>("operation"),
      jsonMember<&R::Payment>("payment"),
      jsonMember<&R::Safety>("safety"),
  };
}

// The catalogue price of one call of one versioned service.
struct Quote {
  std::string ServiceRef;
  std::string ProductID;
  std::string ProductName;
  std::string Protocol;
  std::string Scheme;
  std::string Network;
  std::string Asset;
  std::string Symbol;
  std::int64_t Decimals = 0;
  std::string AmountAtomic;
  std::string PayTo;
  std::string Source;
  bool ChallengeValidated = false;

  bool operator==(const Quote&) const = default;
};

constexpr auto jsonTable(std::type_identity<Quote>) {
  using R = Quote;
  return std::tuple{
      jsonMember<&R::ServiceRef>("serviceRef"),
      jsonMember<&R::ProductID>("productId"),
      jsonMember<&R::ProductName>("productName"),
      jsonMember<&R::Protocol>("protocol"),
      jsonMember<&R::Scheme>("scheme"),
      jsonMember<&R::Network>("network"),
      jsonMember<&R::Asset>("asset"),
      jsonMember<&R::Symbol>("symbol"),
      jsonMember<&R::Decimals>("decimals"),
      jsonMember<&R::AmountAtomic>("amountAtomic"),
      jsonMember<&R::PayTo>("payTo"),
      jsonMember<&R::Source>("source"),
      jsonMember<&R::ChallengeValidated>("challengeValidated"),
  };
}

// The x402 settlement report of a paid call (the "PAYMENT-RESPONSE" header). Keys
// that the report carries beyond these are dropped.
struct SettlementResponse {
  bool Success = false;
  std::string ErrorReason;
  std::string ErrorMessage;
  std::string Payer;
  std::string Transaction;
  std::string Network;
  std::string Amount;
  boost::json::object Extensions;
  boost::json::object Extra;

  bool operator==(const SettlementResponse&) const = default;
};

constexpr auto jsonTable(std::type_identity<SettlementResponse>) {
  using R = SettlementResponse;
  return std::tuple{
      jsonMember<&R::Success>("success"),
      jsonMember<&R::ErrorReason>("errorReason", JsonForm::OmitEmpty),
      jsonMember<&R::ErrorMessage>("errorMessage", JsonForm::OmitEmpty),
      jsonMember<&R::Payer>("payer", JsonForm::OmitEmpty),
      jsonMember<&R::Transaction>("transaction"),
      jsonMember<&R::Network>("network"),
      jsonMember<&R::Amount>("amount", JsonForm::OmitEmpty),
      jsonMember<&R::Extensions>("extensions", JsonForm::OmitEmpty),
      jsonMember<&R::Extra>("extra", JsonForm::OmitEmpty),
  };
}

// The outcome of one paid call.
struct CallResult {
  std::string ServiceRef;
  std::string ProductID;
  std::string OrderID;
  std::string Buyer;
  std::optional<SettlementResponse> Settlement;  // null when absent
  std::string Response;  // raw JSON, null when empty

  bool operator==(const CallResult&) const = default;
};

constexpr auto jsonTable(std::type_identity<CallResult>) {
  using R = CallResult;
  return std::tuple{
      jsonMember<&R::ServiceRef>("serviceRef"),
      jsonMember<&R::ProductID>("productId"),
      jsonMember<&R::OrderID>("orderId", JsonForm::OmitEmpty),
      jsonMember<&R::Buyer>("buyer"),
      jsonMember<&R::Settlement>("settlement"),
      jsonMember<&R::Response>("response", JsonForm::RawOrNull),
  };
}

// One file attachment as it travels inside a call's request body.
struct encodedFile {
  std::string Name;
  std::string ContentType;
  std::string Base64;

  bool operator==(const encodedFile&) const = default;
};

constexpr auto jsonTable(std::type_identity<encodedFile>) {
  using R = encodedFile;
  return std::tuple{
      jsonMember<&R::Name>("name"),
      jsonMember<&R::ContentType>("contentType"),
      jsonMember<&R::Base64>("base64"),
  };
}

// Records are written by the writeJson of json_record.h; these are the others.
// A JSON array of the summaries, each written as its record.
void writeJson(JsonWriter& writer, const std::vector<ServiceSummary>& summaries);
// {"profile", "configured", "address" (only when not empty), "storage"}.
void writeJson(JsonWriter& writer, const SignerStatus& status);

// The decoders below are strict, as quarnel/json/decode.h describes: keys match
// exactly, else without regard to letter case; unknown keys are ignored; a value of
// the wrong kind anywhere fails the whole document with "JSON value at <path> is not
// <kind>". Text that is not JSON fails with parseJson's error.

// The products of a product list body {"products": [...]}, in document order. A body
// without "products" (or the JSON null) is an empty catalogue; a value of the wrong
// kind anywhere makes the whole list invalid.
[[nodiscard]] Result<std::vector<Product>> decodeProductList(std::string_view body);

// Parameter definitions from a JSON array of definition objects; null gives no list.
[[nodiscard]] Result<std::optional<std::vector<ParameterDefinition>>> decodeParameterList(
    const boost::json::value& value);

// A settlement report from its JSON text; the JSON null gives an empty report.
[[nodiscard]] Result<SettlementResponse> decodeSettlement(std::string_view json);

}  // namespace quarnel
