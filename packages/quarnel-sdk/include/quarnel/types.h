// The marketplace's records: what the API sends (Product and its call paths), what
// the library hands to its callers and the programs print (summaries, descriptors,
// quotes, call results), and the file attachment sent to a service.
//
// Each record is written as one JSON object with its keys in field order. Fields
// marked "omit" are left out when empty (false, 0, "", no reference, an absent or
// empty list or object, empty raw JSON). A list held as std::optional is written as
// null when absent and [] when empty. Raw JSON fields hold the bytes of one JSON
// value and are embedded as that value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/error.h"
#include "quarnel/json_writer.h"

namespace quarnel {

struct SignerStatus;

// Paths at which a product can be called, by payment mode.
struct ProductCallPaths {
  std::string Exact;       // "exact": single call paid with the x402 scheme "exact"
  std::string Batch;       // "batch"
  std::string BatchTopUp;  // "batchTopUp"

  bool operator==(const ProductCallPaths&) const = default;
};

// One catalogue entry as GET /v1/products returns it.
struct Product {
  std::string ID;                                             // "id"
  std::string ProductType;                                    // "productType"
  std::string Slug;                                           // "slug"
  std::string Name;                                           // "name"
  std::string Description;                                    // "description"
  std::string Method;                                         // "method"
  std::string ProviderType;                                   // "providerType"
  std::string RequestEncoding;                                // "requestEncoding"
  std::string RequestSchema;    // "requestSchema": a JSON array of parameter definitions, as text
  std::string RequestTemplate;  // "requestTemplate"
  std::string ResponseSchema;   // "responseSchema": a JSON value, as text
  std::string PaymentMode;                                    // "paymentMode"
  std::optional<std::vector<std::string>> SupportedPaymentModes;  // "supportedPaymentModes"
  std::string Network;                                        // "network"
  std::string TokenAddress;                                   // "tokenAddress"
  std::string PriceUSDCAtomic;  // "priceUsdcAtomic": base-10 integer, atomic USDC units
  std::string ReceiverWallet;                                 // "receiverWallet"
  std::string CallPath;                                       // "callPath"
  ProductCallPaths CallPaths;                                 // "callPaths"
  std::int64_t Version = 0;                                   // "version"

  // The versioned service reference "%s@%d": slug, "@", version in decimal.
  [[nodiscard]] std::string ServiceRef() const;

  bool operator==(const Product&) const = default;
};

// One allowed value of a parameter.
struct ParameterOption {
  std::string Label;  // "label"
  std::string Value;  // "value"

  bool operator==(const ParameterOption&) const = default;
};

// One input parameter of a service, from a product's request schema.
struct ParameterDefinition {
  std::string Name;          // "name"
  std::string Label;         // "label"
  std::string Type;          // "type"
  bool Required = false;     // "required", omit
  std::string HelpText;      // "helpText", omit
  std::string Description;   // "description", omit
  std::string Format;        // "format", omit
  std::string Accept;        // "accept", omit
  std::int64_t MaxBytes = 0;   // "maxBytes", omit
  std::int64_t MinLength = 0;  // "minLength", omit
  std::int64_t MaxLength = 0;  // "maxLength", omit
  std::string Pattern;         // "pattern", omit
  std::int64_t MinItems = 0;   // "minItems", omit
  std::int64_t MaxItems = 0;   // "maxItems", omit
  bool UniqueItems = false;    // "uniqueItems", omit
  // "items", omit: the definition of each element of a list parameter. Shared and
  // immutable, so copies of a definition stay independent.
  std::shared_ptr<const ParameterDefinition> Items;
  std::vector<ParameterOption> Options;  // "options", omit
  std::string DefaultValue;              // "defaultValue", omit

  // Compares Items by value, to any depth.
  bool operator==(const ParameterDefinition& other) const;
};

// One row of a catalogue search.
struct ServiceSummary {
  std::string ServiceRef;                                         // "serviceRef"
  std::string ID;                                                 // "id"
  std::string Slug;                                               // "slug"
  std::int64_t Version = 0;                                       // "version"
  std::string Name;                                               // "name"
  std::string Description;                                        // "description"
  std::string ProductType;                                        // "productType"
  std::string RequestEncoding;                                    // "requestEncoding"
  std::optional<std::vector<std::string>> SupportedPaymentModes;  // "supportedPaymentModes"
  std::string Network;                                            // "network"
  std::string Asset;                                              // "asset"
  std::string AmountAtomic;                                       // "amountAtomic"

  bool operator==(const ServiceSummary&) const = default;
};

// Which service a descriptor describes.
struct ServiceDescriptorIdentity {
  std::string ID;            // "id"
  std::string Slug;          // "slug"
  std::int64_t Version = 0;  // "version"
  std::string ServiceRef;    // "serviceRef"
  std::string Name;          // "name"
  std::string Description;   // "description"
  std::string ProductType;   // "productType"

  bool operator==(const ServiceDescriptorIdentity&) const = default;
};

// How a service is called.
struct ServiceOperation {
  std::string Method;                  // "method"
  std::string CallPath;                // "callPath"
  std::string RequestEncoding;         // "requestEncoding"
  boost::json::object InputSchema;     // "inputSchema", written with sorted keys
  std::optional<std::vector<ParameterDefinition>> Parameters;  // "parameters"
  std::string Response;  // "responsePresentation", omit: raw JSON, empty when absent

  bool operator==(const ServiceOperation&) const = default;
};

// How a call of a service is paid.
struct PaymentDescriptor {
  std::string Protocol;                           // "protocol"
  std::int64_t Version = 0;                       // "version"
  std::optional<std::vector<std::string>> Modes;  // "modes"
  std::string Network;                            // "network"
  std::string Asset;                              // "asset"
  std::string Symbol;                             // "symbol"
  std::int64_t Decimals = 0;                      // "decimals"
  std::string AmountAtomic;                       // "amountAtomic"
  std::string PayTo;                              // "payTo"

  bool operator==(const PaymentDescriptor&) const = default;
};

// What calling a service implies for its caller.
struct SafetyDescriptor {
  std::string ApprovalClass;        // "approvalClass"
  bool ExternalSideEffect = false;  // "externalSideEffect"
  bool PrivateKeyInput = false;     // "privateKeyInput"

  bool operator==(const SafetyDescriptor&) const = default;
};

// The full description of one service.
struct ServiceDescriptor {
  std::string SchemaVersion;          // "schemaVersion"
  ServiceDescriptorIdentity Service;  // "service"
  ServiceOperation Operation;         // "operation"
  PaymentDescriptor Payment;          // "payment"
  SafetyDescriptor Safety;            // "safety"

  bool operator==(const ServiceDescriptor&) const = default;
};

// The catalogue price of one call of one versioned service.
struct Quote {
  std::string ServiceRef;           // "serviceRef"
  std::string ProductID;            // "productId"
  std::string ProductName;          // "productName"
  std::string Protocol;             // "protocol"
  std::string Scheme;               // "scheme"
  std::string Network;              // "network"
  std::string Asset;                // "asset"
  std::string Symbol;               // "symbol"
  std::int64_t Decimals = 0;        // "decimals"
  std::string AmountAtomic;         // "amountAtomic"
  std::string PayTo;                // "payTo"
  std::string Source;               // "source"
  bool ChallengeValidated = false;  // "challengeValidated"

  bool operator==(const Quote&) const = default;
};

// The x402 settlement report of a paid call (the "PAYMENT-RESPONSE" header). Keys
// that the report carries beyond these are dropped.
struct SettlementResponse {
  bool Success = false;            // "success"
  std::string ErrorReason;         // "errorReason", omit
  std::string ErrorMessage;        // "errorMessage", omit
  std::string Payer;               // "payer", omit
  std::string Transaction;         // "transaction"
  std::string Network;             // "network"
  std::string Amount;              // "amount", omit
  boost::json::object Extensions;  // "extensions", omit
  boost::json::object Extra;       // "extra", omit

  bool operator==(const SettlementResponse&) const = default;
};

// The outcome of one paid call.
struct CallResult {
  std::string ServiceRef;                        // "serviceRef"
  std::string ProductID;                         // "productId"
  std::string OrderID;                           // "orderId", omit
  std::string Buyer;                             // "buyer"
  std::optional<SettlementResponse> Settlement;  // "settlement", null when absent
  std::string Response;                          // "response": raw JSON, null when empty

  bool operator==(const CallResult&) const = default;
};

// One file attachment as it travels inside a call's request body.
struct encodedFile {
  std::string Name;         // "name"
  std::string ContentType;  // "contentType"
  std::string Base64;       // "base64"

  bool operator==(const encodedFile&) const = default;
};

void writeJson(JsonWriter& writer, const ProductCallPaths& paths);
void writeJson(JsonWriter& writer, const Product& product);
void writeJson(JsonWriter& writer, const ParameterOption& option);
void writeJson(JsonWriter& writer, const ParameterDefinition& definition);
void writeJson(JsonWriter& writer, const ServiceSummary& summary);
void writeJson(JsonWriter& writer, const std::vector<ServiceSummary>& summaries);
void writeJson(JsonWriter& writer, const ServiceDescriptorIdentity& identity);
void writeJson(JsonWriter& writer, const ServiceOperation& operation);
void writeJson(JsonWriter& writer, const PaymentDescriptor& payment);
void writeJson(JsonWriter& writer, const SafetyDescriptor& safety);
void writeJson(JsonWriter& writer, const ServiceDescriptor& descriptor);
void writeJson(JsonWriter& writer, const Quote& quote);
void writeJson(JsonWriter& writer, const SettlementResponse& settlement);
void writeJson(JsonWriter& writer, const CallResult& result);
void writeJson(JsonWriter& writer, const encodedFile& file);
void writeJson(JsonWriter& writer, const SignerStatus& status);

// The products of a product list body {"products": [...]}. A body without
// "products" (or the JSON null) is an empty catalogue; a value of the wrong kind
// anywhere makes the whole list invalid.
[[nodiscard]] Result<std::vector<Product>> decodeProductList(std::string_view body);

// Parameter definitions from a JSON array of definition objects; null gives no list.
[[nodiscard]] Result<std::optional<std::vector<ParameterDefinition>>> decodeParameterList(
    const boost::json::value& value);

// A settlement report from its JSON text; the JSON null gives an empty report.
[[nodiscard]] Result<SettlementResponse> decodeSettlement(std::string_view json);

}  // namespace quarnel
