/*
 * Decodes a 402 answer into a version 2 challenge, or into an error that says which stage failed.
 * readChallenge drives the rest: detectPaymentVersion picks the version, then either the header is
 * base64-decoded and parsed or the body is parsed directly. The field tables map JSON member names
 * to struct members for the JSON decoder. Version 1 has its own record types, whose decoded values
 * are thrown away because such a challenge always ends in an error.
 */
#include "x402/x402_challenge.h"

#include "quarnel/base/base64.h"
#include "quarnel/json/decode.h"

namespace quarnel {

const ErrorKind ErrPayment{"PaymentError"};

Error PaymentError::toError() const { return Error::withPayload(ErrPayment, text(), *this); }

namespace json = boost::json;


// The table is static because the returned span points into it; an automatic array would be gone
// once the function returned. The jsonFields overloads below rely on the same thing.
static std::span<const JsonField<PaymentRequirement>> requirementFields() {
  static constexpr JsonField<PaymentRequirement> fields[] = {
      jsonField<&PaymentRequirement::Scheme>("scheme"),
      jsonField<&PaymentRequirement::Network>("network"),
      jsonField<&PaymentRequirement::Asset>("asset"),
      jsonField<&PaymentRequirement::Amount>("amount"),
      jsonField<&PaymentRequirement::PayTo>("payTo"),
      jsonField<&PaymentRequirement::MaxTimeoutSeconds>("maxTimeoutSeconds"),
      jsonField<&PaymentRequirement::Extra>("extra"),
  };
  return fields;
}

// A requirement keeps the whole entry as well, to echo it back unchanged.
bool decodeJsonValue(const json::value& value, PaymentRequirement& out, JsonDecodeFailure& failure) {
  // Raw has no entry in the field table, so it is filled by hand, and only once the typed fields
  // have decoded.
  if (!decodeJsonRecord(value, out, requirementFields(), failure)) return false;
  if (const json::object* object = value.if_object()) out.Raw = *object;
  return true;
}

// The type_identity argument carries no data; it lets overloads for different records share one
// name.
static std::span<const JsonField<PaymentRequired>> jsonFields(std::type_identity<PaymentRequired>) {
  static constexpr JsonField<PaymentRequired> fields[] = {
      jsonField<&PaymentRequired::X402Version>("x402Version"),
      jsonField<&PaymentRequired::Error>("error"),
      jsonField<&PaymentRequired::Resource>("resource"),
      jsonField<&PaymentRequired::Accepts>("accepts"),
      jsonField<&PaymentRequired::Extensions>("extensions"),
  };
  return fields;
}

namespace {

// A version 1 challenge, read only to tell a challenge from other JSON.
struct RequirementV1 {
  // Version 1 calls the amount maxAmountRequired and keeps the resource and its description inside
  // each requirement, so PaymentRequirement cannot stand in for this type.
  std::string Scheme, Network, MaxAmountRequired, Resource, Description, MimeType, PayTo, Asset;
  std::int64_t MaxTimeoutSeconds = 0;
  json::object Extra;
  json::value OutputSchema;
};
struct PaymentRequiredV1 {
  std::int64_t X402Version = 0;
  std::string Error;
  std::vector<RequirementV1> Accepts;
};

// Only the version of a 402 body.
struct VersionProbe {
  // Optional, so that a body without the member is told apart from one that states 0.
  std::optional<std::int64_t> X402Version;
};

std::span<const JsonField<RequirementV1>> jsonFields(std::type_identity<RequirementV1>) {
  static constexpr JsonField<RequirementV1> fields[] = {
      jsonField<&RequirementV1::Scheme>("scheme"),
      jsonField<&RequirementV1::Network>("network"),
      jsonField<&RequirementV1::MaxAmountRequired>("maxAmountRequired"),
      jsonField<&RequirementV1::Resource>("resource"),
      jsonField<&RequirementV1::Description>("description"),
      jsonField<&RequirementV1::MimeType>("mimeType"),
      jsonField<&RequirementV1::PayTo>("payTo"),
      jsonField<&RequirementV1::MaxTimeoutSeconds>("maxTimeoutSeconds"),
      jsonField<&RequirementV1::Asset>("asset"),
      jsonField<&RequirementV1::Extra>("extra"),
      jsonField<&RequirementV1::OutputSchema>("outputSchema"),
  };
  return fields;
}

std::span<const JsonField<PaymentRequiredV1>> jsonFields(
    std::type_identity<PaymentRequiredV1>) {
  static constexpr JsonField<PaymentRequiredV1> fields[] = {
      jsonField<&PaymentRequiredV1::X402Version>("x402Version"),
      jsonField<&PaymentRequiredV1::Error>("error"),
      jsonField<&PaymentRequiredV1::Accepts>("accepts"),
  };
  return fields;
}

std::span<const JsonField<VersionProbe>> jsonFields(std::type_identity<VersionProbe>) {
  static constexpr JsonField<VersionProbe> fields[] = {
      jsonField<&VersionProbe::X402Version>("x402Version"),
  };
  return fields;
}

}  // namespace

// The header's presence settles the version without a look at its value. A malformed header is
// therefore still version 2 and fails later, in decoding, instead of falling back to the body.
Result<int> detectPaymentVersion(const HttpHeaders& headers, std::string_view body) {
  if (headers.has(kPaymentRequiredHeader)) return 2;
  const auto parsed = parseJson(body);
  if (parsed && parsed->is_object()) {
    // Decoding the probe rather than a full challenge means that a mistyped "accepts", for
    // instance, is reported by the later parse and not as an undetectable version.
    const auto probe = decodeJson<VersionProbe>(*parsed);
    // A body with x402Version 3 ends in the same error as one that is not JSON or lacks the
    // member.
    if (probe && probe->X402Version && (*probe->X402Version == 1 || *probe->X402Version == 2)) {
      return static_cast<int>(*probe->X402Version);
    }
  }
  return fail("could not detect x402 version from response");
}

Result<PaymentRequired> decodePaymentRequired(std::string_view json) {
  return decodeJsonText<PaymentRequired>(json);
}

Result<PaymentRequired> decodePaymentRequiredHeader(std::string_view value) {
  const auto decoded = base64Decode(value);
  if (!decoded) return fail(Error::wrap("invalid base64 encoding: ", decoded.error()));
  auto challenge = decodePaymentRequired(*decoded);
  if (!challenge) return fail(Error::wrap("invalid payment required JSON: ", challenge.error()));
  return challenge;
}

// The decoded record is discarded; only whether decoding succeeded matters.
Result<void> checkPaymentRequiredV1(std::string_view json) {
  QUARNEL_TRY(decodeJsonText<PaymentRequiredV1>(json));
  return {};
}

Result<PaymentRequired> readChallenge(const HttpHeaders& headers, std::string_view body) {
  const auto version = detectPaymentVersion(headers, body);
  if (!version) return fail(Error::wrap("failed to detect payment version: ", version.error()));
  if (*version == 1) {
    // A body that claims version 1 but does not decode as such gets a parse error; a well-formed
    // one gets unsupported_scheme.
    if (auto v1 = checkPaymentRequiredV1(body); !v1) {
      return fail(Error::wrap("failed to parse V1 payment required: ", v1.error()));
    }
    // There is no version 1 scheme: a version 1 challenge is never paid.
    return fail(Error::wrap("cannot fulfill V1 payment requirements: ",
                            PaymentError{"unsupported_scheme", std::string(kNoSupportedSchemes), {}}
                                .toError()));
  }
  // The header wins over the body, even one that says version 1, and a header that fails to decode
  // ends the call without trying the body.
  if (const auto header = headers.get(kPaymentRequiredHeader)) {
    auto challenge = decodePaymentRequiredHeader(*header);
    if (!challenge) return fail(Error::wrap("failed to decode V2 header: ", challenge.error()));
    return challenge;
  }
  // Without the header, version 2 can only have come from the body's x402Version, so the body is
  // the challenge.
  auto challenge = decodePaymentRequired(body);
  if (!challenge) return fail(Error::wrap("failed to parse V2 payment required: ", challenge.error()));
  return challenge;
}

}  // namespace quarnel
