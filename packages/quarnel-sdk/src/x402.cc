#include "x402.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/json/value.hpp>

#include "base64.h"
#include "quarnel/json_decode.h"
#include "quarnel/json_writer.h"
#include "quarnel/text.h"

namespace quarnel {

const ErrorKind ErrPayment{"PaymentError"};

Error PaymentError::toError() const { return Error::withPayload(ErrPayment, text(), *this); }

namespace json = boost::json;

// ---- Wire records -------------------------------------------------------------------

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
  if (!decodeJsonRecord(value, out, requirementFields(), failure)) return false;
  if (const json::object* object = value.if_object()) out.Raw = *object;
  return true;
}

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

Result<int> detectPaymentVersion(const HttpHeaders& headers, std::string_view body) {
  if (headers.has(kPaymentRequiredHeader)) return 2;
  const auto parsed = parseJson(body);
  if (parsed && parsed->is_object()) {
    const auto probe = decodeJson<VersionProbe>(*parsed);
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

Result<void> checkPaymentRequiredV1(std::string_view json) {
  const auto challenge = decodeJsonText<PaymentRequiredV1>(json);
  if (!challenge) return fail(challenge.error());
  return {};
}

// ---- Networks and tokens -------------------------------------------------------------

namespace {

// Circle's USDC deployments. Testnets whose token domain could not be confirmed are
// left out: a missing row gives a clear error, a wrong one an unusable signature.
constexpr KnownNetwork kKnownNetworks[] = {
    {"eip155:1", 1, "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48", "USD Coin", "2", 6},
    {"eip155:10", 10, "0x0b2C639c533813f4Aa9D7837CAf62653d097Ff85", "USD Coin", "2", 6},
    {"eip155:137", 137, "0x3c499c542cEF5E3811e1192ce70d8cC03d5c3359", "USD Coin", "2", 6},
    {"eip155:8453", 8453, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "USD Coin", "2", 6},
    {"eip155:42161", 42161, "0xaf88d065e77c8cC2239327C5EDb3A432268e5831", "USD Coin", "2", 6},
    {"eip155:43114", 43114, "0xB97EF9Ef8734C71904D8002F8b6Bc66Dd9c48a6E", "USD Coin", "2", 6},
    {"eip155:84532", 84532, "0x036CbD53842c5426634e7929541eC2318f3dCF7e", "USDC", "2", 6},
    {"eip155:11155111", 11155111, "0x1c7D4B196Cb0C7B01d743Fbc6116a902379C7238", "USDC", "2", 6},
};

constexpr std::string_view kEIP155Prefix = "eip155:";

// 40 hexadecimal digits in any case, with or without a lower-case "0x".
std::optional<Address> wellFormedAddress(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  Address address;
  if (!decodeHex(text, address)) return std::nullopt;
  return address;
}

// The lower-case form of an address text, with "0x" in front.
std::string lowerHexAddress(std::string_view text) {
  std::string lower = toLower(text);
  return lower.starts_with("0x") ? lower : "0x" + lower;
}

const json::string* extraText(const PaymentRequirement& requirement, std::string_view key) {
  const auto it = requirement.Extra.find(key);
  return it == requirement.Extra.end() ? nullptr : it->value().if_string();
}

}  // namespace

std::span<const KnownNetwork> knownNetworks() { return kKnownNetworks; }

const KnownNetwork* findKnownNetwork(std::string_view network) {
  const auto it = std::ranges::find(kKnownNetworks, network, &KnownNetwork::network);
  return it == std::end(kKnownNetworks) ? nullptr : &*it;
}

Result<std::string> evmChainID(std::string_view network) {
  const auto unsupported = [&] {
    return fail("unsupported network: " + std::string(network) + " (expected eip155:CHAIN_ID)");
  };
  if (!network.starts_with(kEIP155Prefix)) return unsupported();
  const std::string_view id = network.substr(kEIP155Prefix.size());
  const auto digits = atomicDigits(id);
  if (id.empty() || id.front() == '+' || id.front() == '-' || !digits) return unsupported();
  return std::string(digits->digits);
}

Result<TokenDomain> resolveTokenDomain(const PaymentRequirement& requirement) {
  const KnownNetwork* known = findKnownNetwork(requirement.Network);
  TokenDomain domain;
  if (const auto asset = wellFormedAddress(requirement.Asset)) {
    const auto isDefault = known != nullptr && equalFold(lowerHexAddress(requirement.Asset),
                                                         lowerHexAddress(known->token));
    if (isDefault) {
      domain = {std::string(known->token), std::string(known->name), std::string(known->version)};
    } else {
      domain = {toHex(*asset), "Unknown Token", "1"};
    }
  } else if (known != nullptr) {
    domain = {std::string(known->token), std::string(known->name), std::string(known->version)};
  } else {
    return fail("no default asset configured for network " + requirement.Network +
                "; specify an explicit asset address or register a money parser");
  }
  if (const json::string* name = extraText(requirement, "name")) domain.name = *name;
  if (const json::string* version = extraText(requirement, "version")) domain.version = *version;
  return domain;
}

// ---- Environment ---------------------------------------------------------------------

Result<void> systemRandom(std::span<std::uint8_t> out) {
  std::uint8_t* next = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = getrandom(next, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

PaymentEnvironment systemPaymentEnvironment() {
  return {.unixNow =
              [] {
                return std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                    .count();
              },
          .random = systemRandom};
}

// ---- Payloads ------------------------------------------------------------------------

namespace {

constexpr std::string_view kSignAuthorizationFailed =
    "invalid_exact_evm_client_failed_to_sign_authorization: ";
constexpr std::string_view kSignPermit2Failed =
    "invalid_exact_evm_client_failed_to_sign_permit2_authorization: ";

Result<Bytes32> randomNonce(const PaymentEnvironment& env) {
  Bytes32 nonce{};
  if (auto filled = env.random(nonce); !filled) {
    return fail(Error::wrap("failed to generate nonce: ", filled.error()));
  }
  return nonce;
}

// The requirement's amount as a base-10 integer without sign or leading zeros.
Result<std::string> amountValue(const PaymentRequirement& requirement) {
  const auto digits = atomicDigits(requirement.Amount);
  if (!digits || digits->negative) return fail("invalid amount " + quote(requirement.Amount));
  return std::string(digits->digits);
}

std::string plusSeconds(std::int64_t now, std::int64_t seconds) {
  return atomicText(AtomicAmount(now) + seconds);
}

std::string decimalOf(const Bytes32& bytes) {
  AtomicAmount value;
  boost::multiprecision::import_bits(value, bytes.begin(), bytes.end());
  return value.str();
}

Result<Signature> sign(const PaymentSigner& signer, const TypedData& data, std::string_view prefix) {
  auto signature = signer.signTypedData(data);
  if (!signature) return fail(Error::wrap(prefix, signature.error()));
  return signature;
}

// What both transfer methods sign over, read in this order so that the first
// failure reported is the same whichever method the requirement asks for.
struct PayloadTerms {
  std::string chainID;
  TokenDomain token;
  std::string value;  // the amount without sign or leading zeros
  Bytes32 nonce;
};

Result<PayloadTerms> payloadTerms(const PaymentRequirement& requirement,
                                  const PaymentEnvironment& env) {
  auto chainID = evmChainID(requirement.Network);
  if (!chainID) return fail(chainID.error());
  auto token = resolveTokenDomain(requirement);
  if (!token) return fail(token.error());
  auto value = amountValue(requirement);
  if (!value) return fail(value.error());
  const auto nonce = randomNonce(env);
  if (!nonce) return fail(nonce.error());
  return PayloadTerms{std::move(*chainID), std::move(*token), std::move(*value), *nonce};
}

}  // namespace

bool usesPermit2(const PaymentRequirement& requirement) {
  const json::string* method = extraText(requirement, "assetTransferMethod");
  return method != nullptr && *method == "permit2";
}

Result<SignedPayload> eip3009Payload(const PaymentRequirement& requirement,
                                     const PaymentSigner& signer, const PaymentEnvironment& env) {
  const auto terms = payloadTerms(requirement, env);
  if (!terms) return fail(terms.error());
  const auto& [chainID, token, value, nonce] = *terms;

  json::object authorization{
      {"from", signer.address()},
      {"to", requirement.PayTo},
      {"value", value},
      {"validAfter", "0"},
      {"validBefore", plusSeconds(env.unixNow(), kAuthorizationValiditySeconds)},
      {"nonce", toHex(nonce)},
  };
  TypedData data{
      .types = {{"EIP712Domain",
                 {{"name", "string"},
                  {"version", "string"},
                  {"chainId", "uint256"},
                  {"verifyingContract", "address"}}},
                {"TransferWithAuthorization",
                 {{"from", "address"},
                  {"to", "address"},
                  {"value", "uint256"},
                  {"validAfter", "uint256"},
                  {"validBefore", "uint256"},
                  {"nonce", "bytes32"}}}},
      .primaryType = "TransferWithAuthorization",
      .domain = {{"name", token.name},
                 {"version", token.version},
                 {"chainId", chainID},
                 {"verifyingContract", token.address}},
      .message = authorization,
  };
  const auto signature = sign(signer, data, kSignAuthorizationFailed);
  if (!signature) return fail(signature.error());
  json::object payload{{"authorization", std::move(authorization)},
                       {"signature", toHex(*signature)}};
  return SignedPayload{std::move(payload), std::move(data)};
}

Result<SignedPayload> permit2Payload(const PaymentRequirement& requirement,
                                     const PaymentSigner& signer, const PaymentEnvironment& env) {
  const auto terms = payloadTerms(requirement, env);
  if (!terms) return fail(terms.error());
  const auto& [chainID, token, value, nonce] = *terms;

  json::object authorization{
      {"from", signer.address()},
      {"permitted", {{"token", lowerHexAddress(token.address)}, {"amount", requirement.Amount}}},
      {"spender", kPermit2ProxyAddress},
      {"nonce", decimalOf(nonce)},
      {"deadline", plusSeconds(env.unixNow(), requirement.MaxTimeoutSeconds)},
      {"witness", {{"to", lowerHexAddress(requirement.PayTo)}, {"validAfter", "0"}}},
  };
  json::object message = authorization;
  message["permitted"].as_object()["amount"] = value;
  TypedData data{
      .types = {{"EIP712Domain",
                 {{"name", "string"}, {"chainId", "uint256"}, {"verifyingContract", "address"}}},
                {"PermitWitnessTransferFrom",
                 {{"permitted", "TokenPermissions"},
                  {"spender", "address"},
                  {"nonce", "uint256"},
                  {"deadline", "uint256"},
                  {"witness", "Witness"}}},
                {"TokenPermissions", {{"token", "address"}, {"amount", "uint256"}}},
                {"Witness", {{"to", "address"}, {"validAfter", "uint256"}}}},
      .primaryType = "PermitWitnessTransferFrom",
      .domain = {{"name", "Permit2"}, {"chainId", chainID}, {"verifyingContract", kPermit2Address}},
      .message = std::move(message),
  };
  const auto signature = sign(signer, data, kSignPermit2Failed);
  if (!signature) return fail(signature.error());
  json::object payload{{"signature", toHex(*signature)},
                       {"permit2Authorization", std::move(authorization)}};
  return SignedPayload{std::move(payload), std::move(data)};
}

// ---- Payment client ------------------------------------------------------------------

bool networkMatches(std::string_view registered, std::string_view network) {
  if (registered == network) return true;
  const auto prefixMatch = [](std::string_view pattern, std::string_view other) {
    return pattern.ends_with(":*") && other.starts_with(pattern.substr(0, pattern.size() - 1));
  };
  return prefixMatch(registered, network) || prefixMatch(network, registered);
}

PaymentClient::PaymentClient(std::string network, std::shared_ptr<const PaymentSigner> signer,
                             std::vector<PaymentPolicy> policies, PaymentEnvironment env,
                             PaymentAuthorizer authorize)
    : network_(std::move(network)),
      signer_(std::move(signer)),
      policies_(std::move(policies)),
      env_(std::move(env)),
      authorize_(std::move(authorize)) {}

Result<PaymentRequirement> PaymentClient::select(
    const std::vector<PaymentRequirement>& accepts) const {
  std::vector<PaymentRequirement> payable;
  for (const PaymentRequirement& r : accepts) {
    if (r.Scheme == "exact" && networkMatches(network_, r.Network)) payable.push_back(r);
  }
  if (payable.empty()) {
    return fail(PaymentError{"unsupported_scheme", std::string(kNoSupportedSchemes), {}}.toError());
  }
  for (const PaymentPolicy& policy : policies_) {
    payable = policy(std::move(payable));
    if (payable.empty()) {
      return fail(PaymentError{"unsupported_scheme", std::string(kAllFilteredOut),
                               refusals(accepts)}
                      .toError());
    }
  }
  return std::move(payable.front());
}

std::vector<std::string> PaymentClient::refusals(
    const std::vector<PaymentRequirement>& accepts) const {
  constexpr std::size_t kMaxRefusalLines = 10;
  std::vector<std::string> lines;
  const std::string of = " of " + std::to_string(accepts.size()) + ": ";
  const std::size_t shown = std::min(accepts.size(), kMaxRefusalLines);
  for (std::size_t i = 0; i < shown; ++i) {
    const PaymentRequirement& r = accepts[i];
    std::optional<std::string> why;
    if (r.Scheme != "exact") {
      why = "scheme " + shownTerm(r.Scheme) + " \u2260 exact";
    } else if (!networkMatches(network_, r.Network)) {
      why = "network " + shownTerm(r.Network) + " \u2260 " + shownTerm(network_);
    }
    for (auto policy = policies_.begin(); !why && policy != policies_.end(); ++policy) {
      why = policy->refusal(r);
    }
    lines.push_back("requirement " + std::to_string(i + 1) + of + why.value_or("accepted"));
  }
  if (shown < accepts.size()) {
    lines.push_back("(" + std::to_string(accepts.size() - shown) + " more requirements not shown)");
  }
  return lines;
}

Result<json::object> PaymentClient::createPayment(const PaymentRequired& challenge) const {
  const auto chosen = select(challenge.Accepts);
  if (!chosen) return fail(Error::wrap("cannot fulfill V2 payment requirements: ", chosen.error()));
  if (authorize_) {
    if (auto authorized = authorize_(*chosen); !authorized) return fail(authorized.error());
  }
  auto signedPayload = usesPermit2(*chosen) ? permit2Payload(*chosen, *signer_, env_)
                                      : eip3009Payload(*chosen, *signer_, env_);
  if (!signedPayload) return fail(Error::wrap("failed to create V2 payment: ", signedPayload.error()));

  json::object payment{
      {"x402Version", 2},
      {"payload", std::move(signedPayload->payload)},
      {"accepted", chosen->Raw},
  };
  if (challenge.Resource) payment["resource"] = *challenge.Resource;
  if (challenge.Extensions) payment["extensions"] = *challenge.Extensions;
  return payment;
}

Result<std::string> PaymentClient::answerChallenge(const HttpHeaders& headers,
                                                   std::string_view body) const {
  const auto version = detectPaymentVersion(headers, body);
  if (!version) return fail(Error::wrap("failed to detect payment version: ", version.error()));
  if (*version == 1) {
    if (auto v1 = checkPaymentRequiredV1(body); !v1) {
      return fail(Error::wrap("failed to parse V1 payment required: ", v1.error()));
    }
    // There is no version 1 scheme: a version 1 challenge is never paid.
    return fail(Error::wrap("cannot fulfill V1 payment requirements: ",
                            PaymentError{"unsupported_scheme", std::string(kNoSupportedSchemes), {}}
                                .toError()));
  }

  Result<PaymentRequired> challenge;
  if (const auto header = headers.get(kPaymentRequiredHeader)) {
    challenge = decodePaymentRequiredHeader(*header);
    if (!challenge) return fail(Error::wrap("failed to decode V2 header: ", challenge.error()));
  } else {
    challenge = decodePaymentRequired(body);
    if (!challenge) {
      return fail(Error::wrap("failed to parse V2 payment required: ", challenge.error()));
    }
  }

  const auto payment = createPayment(*challenge);
  if (!payment) return fail(payment.error());
  JsonWriter writer(JsonLayout::Compact);
  writer.generic(*payment);
  const auto encoded = writer.finish();
  if (!encoded) return fail(Error::wrap("failed to encode payment header: ", encoded.error()));
  return base64Encode(*encoded);
}

}  // namespace quarnel
