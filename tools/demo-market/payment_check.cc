/*
 * Builds the payment terms and the 402 challenge for a product, and checks a buyer's payment
 * header against such terms. The header is decoded from base64 and JSON, its version and accepted
 * terms are compared, and its payload goes to one of two checks, for EIP-3009 transfers or for
 * Permit2 permits. Both compare the signed fields with the requirement first and recover the
 * signer last, then return the payer and a replay key. Nothing is stored here, so refusing a
 * replay key that was seen before is left to the caller.
 */
#include "payment_check.h"

#include <limits>
#include <optional>
#include <vector>

#include "quarnel/base/base64.h"
#include "quarnel/sdk/eip3009.h"
#include "quarnel/sdk/eip712.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/permit2.h"
#include "quarnel/json/decode.h"
#include "quarnel/base/text.h"

namespace quarnel::demo {
namespace {

namespace json = boost::json;

// A missing key and a value that is not a string both give an empty view, so callers test for
// emptiness only. The view points into the object and must not outlive it.
std::string_view textAt(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Null both when the key is missing and when its value is not an object.
const json::object* objectAt(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// Signs, spaces and the empty text are refused, so a missing field never counts as a number.
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isHexBytes(std::string_view s, std::size_t bytes) {
  std::vector<std::uint8_t> decoded(bytes);
  // The prefix is tested first because substr(2) throws on a shorter text; the buffer carries the
  // wanted length.
  return s.starts_with("0x") && decodeHex(s.substr(2), decoded);
}

// Base-10 digits as a Unix time; a value beyond 64 bits is later than any clock.
std::optional<std::uint64_t> unixTime(std::string_view s) {
  if (!isDigits(s)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Asks whether value * 10 + digit would overflow without computing it. The largest value is
    // 18446744073709551615: after 1844674407370955161 a 5 still fits, while a 6 does not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    value = value * 10 + digit;
  }
  return value;
}

std::string_view withoutLeadingZeros(std::string_view s) {
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // The last digit stays, so "000" becomes "0" and "02500" becomes "2500".
  return s;
}

// The same unsigned integer, both written in base 10.
bool sameAmount(std::string_view value, std::string_view amount) {
  // Comparing digits as text works for any length, with no overflow. Texts that are not plain
  // digits are never equal, not even to themselves.
  return isDigits(value) && isDigits(amount) &&
         withoutLeadingZeros(value) == withoutLeadingZeros(amount);
}

bool sameAddress(std::string_view a, std::string_view b) {
  const auto x = Address::parse(a);
  const auto y = Address::parse(b);
  // Two texts that both fail to parse do not match, so an absent address cannot equal another
  // absent one.
  return x && y && *x == *y;
}

// The chain id of "eip155:<id>" (an id that fits 64 bits); 0 for any other network.
ChainId chainIdOf(std::string_view network) {
  constexpr std::string_view prefix = "eip155:";
  const std::uint64_t id =
      network.starts_with(prefix) ? parseAtomic(network.substr(prefix.size())).value_or(0) : 0;
  return ChainId::parse(std::to_string(id)).value();
}

// What a valid authorisation establishes: who pays, and the key of its nonce.
struct Authorised {
  Address payer{};
  // The same authorisation must give the same key however its hexadecimal letters or leading zeros
  // are written; otherwise a respelled nonce would look new.
  std::string replayKey;
};

// Checks that the signature over the typed data was made by `from`; returns `from`.
Result<Address> checkSigner(const TypedData& data, std::string_view signatureText,
                            std::string_view from) {
  Signature signature{};
  if (!signatureText.starts_with("0x") || !decodeHex(signatureText.substr(2), signature)) {
    return fail("signature must be 65 bytes in hexadecimal");
  }
  const auto payer = Address::parse(from);
  if (!payer) return fail("the payer is not an address");
  const auto digest = typedDataDigest(data);
  if (!digest) return fail(Error::wrap("payment cannot be hashed: ", digest.error()));
  // Recovery can give an address for a signature over other data or by another key. The proof lies
  // in comparing it with the named payer: change one signed field and another address comes out.
  const auto signer = recoverAddress(*digest, signature);
  if (!signer || *signer != *payer) return fail("signature does not match the payer");
  return *payer;
}

// Checks an EIP-3009 authorisation at the Unix time `now`. The signature comes last, so a wrong
// receiver or amount is reported as such and not as a bad signature.
Result<Authorised> checkTransferWithAuthorization(const json::object& payload,
                                                  const json::object& requirement,
                                                  std::uint64_t now) {
  const json::object* auth = objectAt(payload, "authorization");
  if (auth == nullptr) return fail("payment payload has no authorization");
  for (std::string_view key : {"from", "to", "value", "validAfter", "validBefore", "nonce"}) {
    // The values must be JSON strings: "value": 2500 without quotes reads as empty and is reported
    // as missing.
    if (textAt(*auth, key).empty()) return fail("authorization has no " + std::string(key));
  }
  if (!sameAddress(textAt(*auth, "to"), textAt(requirement, "payTo"))) {
    return fail("authorization pays another receiver");
  }
  if (!sameAmount(textAt(*auth, "value"), textAt(requirement, "amount"))) {
    return fail("authorization value does not match the required amount");
  }
  const auto validAfter = unixTime(textAt(*auth, "validAfter"));
  const auto validBefore = unixTime(textAt(*auth, "validBefore"));
  if (!validAfter || !validBefore) return fail("authorization times must be decimal integers");
  if (*validAfter > now) return fail("authorization is not valid yet");
  // The end is exclusive: at 1000 a validBefore of 1000 has expired and 1001 still holds. An end
  // too large for 64 bits was capped by unixTime and counts as far in the future.
  if (*validBefore <= now) return fail("authorization has expired");
  const std::string_view nonce = textAt(*auth, "nonce");
  if (!isHexBytes(nonce, 32)) return fail("authorization nonce must be 32 bytes in hexadecimal");

  const json::object* extra = objectAt(requirement, "extra");
  const auto asset = Address::parse(textAt(requirement, "asset"));
  if (!asset) return fail("the required asset is not an address");
  // Name and version are part of what is signed. Without "extra" they are empty, and a signature
  // made for the token's real domain will not match.
  const TokenDomain token{.address = *asset,
                          .name = std::string(extra ? textAt(*extra, "name") : ""),
                          .version = std::string(extra ? textAt(*extra, "version") : "")};
  json::object message;
  // Only these six fields are hashed, in the buyer's own spelling; other members of the
  // authorisation have no effect.
  for (std::string_view key : {"from", "to", "value", "validAfter", "validBefore", "nonce"}) {
    message[key] = textAt(*auth, key);
  }
  // Token and chain come from the requirement and not from the payment, so a signature made for
  // another network recovers to another address and is refused.
  const TypedData data = transferWithAuthorizationData(
      token, chainIdOf(textAt(requirement, "network")), std::move(message));
  QUARNEL_TRY(const Address payer,
              checkSigner(data, textAt(payload, "signature"), textAt(*auth, "from")));
  // The token is part of the key because EIP-3009 nonces are counted per token contract and payer.
  // Lower case makes 0xAB and 0xab the same nonce.
  return Authorised{payer, "eip3009:" + std::string(textAt(requirement, "network")) + ":" +
                               asset->lowerHex() + ":" + payer.lowerHex() + ":" +
                                toLower(nonce)};
}

// Checks a Permit2 permit in the same order as the transfer check. The receiver is not in the
// permit proper but in the signed witness, so that is what is compared with payTo.
Result<Authorised> checkPermitWitnessTransferFrom(const json::object& payload,
                                                  const json::object& requirement,
                                                  std::uint64_t now) {
  const json::object* auth = objectAt(payload, "permit2Authorization");
  if (auth == nullptr) return fail("payment payload has no permit2Authorization");
  const json::object* permitted = objectAt(*auth, "permitted");
  const json::object* witness = objectAt(*auth, "witness");
  if (permitted == nullptr || witness == nullptr) {
    return fail("permit2Authorization has no permitted or no witness");
  }
  if (!sameAddress(textAt(*permitted, "token"), textAt(requirement, "asset"))) {
    return fail("permit2 token is not the required asset");
  }
  if (!sameAmount(textAt(*permitted, "amount"), textAt(requirement, "amount"))) {
    return fail("permit2 amount does not match the required amount");
  }
  // The spender is the party that may move the tokens, so a permit naming anyone but the proxy is
  // refused, even the rightful receiver.
  if (!sameAddress(textAt(*auth, "spender"), kPermit2ProxyAddress)) {
    return fail("permit2 spender is not the x402 proxy");
  }
  if (!sameAddress(textAt(*witness, "to"), textAt(requirement, "payTo"))) {
    return fail("permit2 witness pays another receiver");
  }
  const auto deadline = unixTime(textAt(*auth, "deadline"));
  const auto validAfter = unixTime(textAt(*witness, "validAfter"));
  const std::string_view nonce = textAt(*auth, "nonce");
  // The largest 256-bit number has 78 decimal digits, so a longer nonce is refused. Leading zeros
  // count towards the length.
  if (!deadline || !validAfter || !isDigits(nonce) || nonce.size() > 78) {
    return fail("permit2 deadline, validAfter and nonce must be decimal integers");
  }
  if (*validAfter > now) return fail("permit2 authorization is not valid yet");
  // A deadline equal to the present second has already passed.
  if (*deadline <= now) return fail("permit2 authorization has expired");

  const TypedData data = permitWitnessTransferFromData(
      chainIdOf(textAt(requirement, "network")),
      {{"permitted",
        {{"token", textAt(*permitted, "token")}, {"amount", textAt(*permitted, "amount")}}},
       {"spender", textAt(*auth, "spender")},
       {"nonce", nonce},
       {"deadline", textAt(*auth, "deadline")},
       {"witness",
        {{"to", textAt(*witness, "to")}, {"validAfter", textAt(*witness, "validAfter")}}}});
  QUARNEL_TRY(const Address payer,
              checkSigner(data, textAt(payload, "signature"), textAt(*auth, "from")));
  // No token in this key, since Permit2 keeps nonces per owner across tokens. Without its leading
  // zeros, nonce "007" gives the same key as "7".
  return Authorised{payer, "permit2:" + std::string(textAt(requirement, "network")) + ":" +
                               payer.lowerHex() + ":" + std::string(withoutLeadingZeros(nonce))};
}

// Read from the requirement, so the buyer cannot choose the kind of check by what the payload
// contains.
bool asksForPermit2(const json::object& requirement) {
  const json::object* extra = objectAt(requirement, "extra");
  return extra != nullptr && textAt(*extra, "assetTransferMethod") == "permit2";
}

}  // namespace

// The buyer has to return this object as "accepted", so a field added or changed here changes
// which payments are taken. The name and version in "extra" also enter the signature check.
json::object exactRequirement(const DemoProduct& product) {
  return {{"scheme", "exact"},
          {"network", product.network},
          {"asset", product.tokenAddress},
          {"amount", product.price},
          {"payTo", product.receiverWallet},
          {"maxTimeoutSeconds", 300},
          {"extra", {{"name", "USDC"}, {"version", "2"}}}};
}

json::object paymentChallenge(const DemoProduct& product, std::string_view resourceURL,
                              const json::object& requirement, std::string_view error) {
  json::object challenge{{"x402Version", 2}};
  // The first challenge to an unpaid call can leave the reason out; an empty "error" is not sent.
  if (!error.empty()) challenge["error"] = error;
  challenge["resource"] = {{"url", resourceURL},
                           {"description", product.description},
                           {"mimeType", "application/json"}};
  challenge["accepts"] = json::array{requirement};
  return challenge;
}

// Returns the first failed check as the error. Passing spends nothing: the same header passes
// again until its time runs out.
Result<VerifiedPayment> verifyPayment(std::string_view header, const json::object& requirement,
                                      std::int64_t now) {
  const auto decoded = base64Decode(header);
  if (!decoded) return fail("payment header is not valid base64");
  const auto payment = parseJson(*decoded);
  if (!payment || !payment->is_object()) return fail("payment is not a JSON object");
  const json::object& fields = payment->get_object();
  const json::value* version = fields.if_contains("x402Version");
  // Numbers are compared by value, so 2 and 2.0 are both taken while the string "2" is refused.
  if (version == nullptr || !sameJSON(*version, json::value(2))) {
    return fail("x402Version must be 2");
  }
  const json::value* accepted = fields.if_contains("accepted");
  if (accepted == nullptr || !sameJSON(*accepted, requirement)) {
    return fail("accepted does not match the offered payment requirement");
  }
  const json::object* payload = objectAt(fields, "payload");
  if (payload == nullptr) return fail("payment has no payload");
  // A negative time becomes 0; converted directly, -1 would turn into the largest 64-bit value and
  // each authorisation would seem expired.
  const std::uint64_t at = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  QUARNEL_TRY(const Authorised authorised,
              asksForPermit2(requirement)
                  ? checkPermitWitnessTransferFrom(*payload, requirement, at)
                  : checkTransferWithAuthorization(*payload, requirement, at));

  VerifiedPayment verified;
  verified.payer = authorised.payer.checksummed();
  // Taken from the requirement, so an authorisation over "02500" is recorded as "2500".
  verified.amount = textAt(requirement, "amount");
  verified.network = textAt(requirement, "network");
  verified.replayKey = authorised.replayKey;
  // The id is a hash of the header text and names no real transfer. The same authorisation encoded
  // differently gets another id, so reuse must be found by the replay key.
  verified.transaction = toHex(keccak256(header));
  return verified;
}

// Compares by meaning and not by spelling: object members may come in any order, array elements
// may not.
bool sameJSON(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) {
    // Once either side is a double both are compared as doubles, so 300 equals 300.0; pairs of
    // integers are compared exactly below.
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const json::array& x = a.get_array();
    const json::array& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameJSON(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const json::object& x = a.get_object();
    const json::object& y = b.get_object();
    // Keys are unique within an object, so equal sizes and finding each key of one side in the
    // other prove that neither has an extra member.
    if (x.size() != y.size()) return false;
    for (const auto& entry : x) {
      const json::value* other = y.if_contains(entry.key());
      if (other == nullptr || !sameJSON(entry.value(), *other)) return false;
    }
    return true;
  }
  // What is left is strings, booleans and null, of equal kind by now.
  return a == b;
}

}  // namespace quarnel::demo
