/*
 * Tests the path from an HTTP 402 response to a signed payment header: finding the version,
 * decoding the challenge, selecting a requirement, building the payload and encoding it.
 * Challenges are built as JSON and go through the real decoder, and finished headers are decoded
 * again before their fields are compared. Signatures are checked by rebuilding the typed data here
 * and recovering the signing address, so a wrong domain or message field shows up as a different
 * address. A fixed clock and a counting random source make times and nonces predictable, except in
 * the test of fresh nonces, which uses the client's default environment. The failure tests compare
 * error texts, so rewording a message in the payment code means changing the tables here too.
 */
#include "x402/x402.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "quarnel/base/base64.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/json/decode.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

namespace json = boost::json;

// The checksummed spelling. baseProduct() stores this address in lower case while
// requirementJson() sends it as written here, so the tests that expect a payment also rely on the
// policy ignoring letter case in the token address.
constexpr std::string_view kBaseUSDC = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
constexpr std::string_view kReceiver = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";
// Unix time in seconds. Expected times are derived from it: an EIP-3009 authorisation ends at
// 1750000000 + 3600 = 1750003600.
constexpr std::int64_t kNow = 1'750'000'000;

// The key is the Keccak-256 hash of a fixed text, so the buyer's address is the same in every run.
// The static local builds the signer once, and later calls share it.
std::shared_ptr<const PaymentSigner> buyer() {
  static const std::shared_ptr<const PaymentSigner> signer =
      PaymentSigner::fromKeyText(toHex(keccak256("quarnel test buyer"))).value();
  return signer;
}

// A fixed clock and a random source that yields first, first+1, ...
PaymentEnvironment fixedEnvironment(std::uint8_t first = 0xa0) {
  return {.unixNow = [] { return kNow; },
          .random = [first](std::span<std::uint8_t> out) -> Result<void> {
            // Fills whatever length is asked for. Starting at 0xa0, a 32-byte nonce runs from 0xa0
            // to 0xbf; a higher start would wrap past 0xff to 0x00 through the cast.
            for (std::size_t i = 0; i < out.size(); ++i) {
              out[i] = static_cast<std::uint8_t>(first + i);
            }
            return {};
          }};
}

// Must produce the same bytes as the random source of fixedEnvironment() for the same first value,
// because the payload tests compare the nonce sent with this one.
Hash32 fixedNonce(std::uint8_t first = 0xa0) {
  Hash32 nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(first + i);
  return nonce;
}

// The product whose terms the strict policy enforces. The price is in atomic units: with the
// token's 6 decimals, 2500 is 0.0025 USDC. The network, token, receiver and price agree with
// requirementJson(), so a test can change one side to provoke a refusal.
Product baseProduct() {
  Product p;
  p.ID = "prod_1";
  p.Slug = "glimmet-safety-scan";
  p.Version = 4;
  p.Network = "eip155:8453";
  p.TokenAddress = toLower(kBaseUSDC);
  p.ReceiverWallet = std::string(kReceiver);
  p.PriceUSDCAtomic = "2500";
  return p;
}

// A requirement that baseProduct() accepts as it stands. The amount is a JSON string because the
// decoder refuses a number there, as the row "body of the wrong shape" shows.
json::object requirementJson(std::string_view amount = "2500") {
  return json::object{{"scheme", "exact"},
                      {"network", "eip155:8453"},
                      {"asset", kBaseUSDC},
                      {"amount", amount},
                      {"payTo", kReceiver},
                      {"maxTimeoutSeconds", 300}};
}

// Wraps the object in a minimal version 2 challenge and decodes it, so that payload tests get a
// requirement as the client would see it, without passing through selection or policy.
PaymentRequirement requirementOf(const json::object& object) {
  json::object challenge{{"x402Version", 2}, {"accepts", json::array{object}}};
  auto decoded = decodePaymentRequired(json::serialize(challenge));
  EXPECT_TRUE(decoded) << decoded.error().text();
  return decoded->Accepts.at(0);
}

// The price limit is the product's own price, so the default client pays 2500 and turns down 2600.
// A price text that does not parse gives a limit of 1. The client is registered for the product's
// network only, which is why a test that changes the network must change it in the product as
// well.
PaymentClient clientFor(const Product& product, PaymentEnvironment env = fixedEnvironment()) {
  auto max = AtomicAmount::parse(product.PriceUSDCAtomic).value_or(1);
  return PaymentClient(product.Network, buyer(), {strictPaymentPolicy(product, max)},
                       std::move(env));
}

// Header names are spelled in mixed, upper and lower case across these tests, so passing them
// depends on HttpHeaders finding a name whatever its letter case.
HttpHeaders challengeHeaders(const json::object& challenge) {
  HttpHeaders headers;
  headers.set("Payment-Required", base64Encode(json::serialize(challenge)));
  return headers;
}

json::object challengeWith(json::array accepts) {
  return json::object{{"x402Version", 2}, {"accepts", std::move(accepts)}};
}

// Undoes the encoding of a payment header: base64 around a JSON object.
json::object decodeHeader(std::string_view header) {
  auto text = base64Decode(header);
  EXPECT_TRUE(text) << text.error().text();
  auto value = parseJson(*text);
  EXPECT_TRUE(value) << value.error().text();
  return value->as_object();
}

std::string text(const json::value& v) { return std::string(v.as_string()); }

// The address that signed typed data, given the signature's hexadecimal text.
std::string signerOf(const TypedData& data, std::string_view signatureHex) {
  // Problems come back as text in place of an address, so the caller's comparison fails and prints
  // the reason.
  Signature signature{};
  // A signature is 65 bytes: 32 for r, 32 for s and 1 for the recovery value. In hexadecimal that
  // is 130 digits, plus 2 characters for "0x", which makes 132.
  EXPECT_EQ(signatureHex.size(), 132u);
  EXPECT_TRUE(signatureHex.starts_with("0x"));
  if (!decodeHex(signatureHex.substr(2), signature)) return "bad signature text";
  // The last byte, at index 64, must be 27 or 28, the form that Ethereum contracts expect, and not
  // the bare recovery number 0 or 1.
  EXPECT_TRUE(signature[64] == 27 || signature[64] == 28);
  auto digest = typedDataDigest(data);
  if (!digest) return digest.error().text();
  auto address = recoverAddress(*digest, signature);
  return address ? address->checksummed() : address.error().text();
}

// EIP-3009 typed data written out from the standard, independently of the code under
// test, for the authorisation as it travels.
TypedData transferTypedData(const json::object& authorization, std::string_view name,
                            std::string_view version, std::string_view chainID,
                            std::string_view token) {
  TypedData data;
  data.types["EIP712Domain"] = {{"name", "string"},
                                {"version", "string"},
                                {"chainId", "uint256"},
                                {"verifyingContract", "address"}};
  // Names, types and order all enter the EIP-712 type hash. Swapping two members here would change
  // the digest, and the recovered address would no longer be the buyer's.
  data.types["TransferWithAuthorization"] = {{"from", "address"},       {"to", "address"},
                                             {"value", "uint256"},      {"validAfter", "uint256"},
                                             {"validBefore", "uint256"}, {"nonce", "bytes32"}};
  data.primaryType = "TransferWithAuthorization";
  data.domain = {{"name", name},
                 {"version", version},
                 {"chainId", chainID},
                 {"verifyingContract", token}};
  // The message is the authorisation exactly as it is sent, so the check proves that the signature
  // covers the values the service receives and not some other spelling of them kept inside the
  // signer.
  data.message = authorization;
  return data;
}

// The Permit2 counterpart of transferTypedData(). The authorisation also carries "from", which is
// not a member of the signed type and so stays outside the digest; the owner is known only from
// the signature.
TypedData permit2TypedData(const json::object& authorization, std::string_view chainID) {
  TypedData data;
  // This domain has no "version" member. Adding one would change the domain's type hash and with
  // it each digest.
  data.types["EIP712Domain"] = {
      {"name", "string"}, {"chainId", "uint256"}, {"verifyingContract", "address"}};
  data.types["PermitWitnessTransferFrom"] = {{"permitted", "TokenPermissions"},
                                             {"spender", "address"},
                                             {"nonce", "uint256"},
                                             {"deadline", "uint256"},
                                             {"witness", "Witness"}};
  data.types["TokenPermissions"] = {{"token", "address"}, {"amount", "uint256"}};
  data.types["Witness"] = {{"to", "address"}, {"validAfter", "uint256"}};
  data.primaryType = "PermitWitnessTransferFrom";
  data.domain = {{"name", "Permit2"},
                 {"chainId", chainID},
                 {"verifyingContract", "0x000000000022D473030F116dDEE9F6B43aC78BA3"}};
  data.message = authorization;
  return data;
}

// ---- Reading a 402 -----------------------------------------------------------------

TEST(PaymentVersion, FromTheHeaderElseFromAnIntegerInTheBody) {
  struct Case {
    bool header;
    std::string body;
    int want;  // 0: not detected
  };
  // The header wins over the body: the second row has version 1 in the body and still gives 2. In
  // the body the key is matched whatever its letter case, but the value must be the integer 1 or 2
  // at the top level of an object. A text "2", 2.5, null or an enclosing array counts as not
  // detected.
  const Case cases[] = {
      {true, "", 2},
      {true, R"({"x402Version": 1})", 2},
      {false, R"({"x402Version": 2, "accepts": []})", 2},
      {false, R"({"x402Version": 1})", 1},
      {false, R"({"X402VERSION": 1})", 1},
      {false, R"({"x402Version": 3})", 0},
      {false, R"({"x402Version": 0})", 0},
      {false, R"({"x402Version": "2"})", 0},
      {false, R"({"x402Version": 2.5})", 0},
      {false, R"({"x402Version": null})", 0},
      {false, R"({"accepts": []})", 0},
      {false, R"([{"x402Version": 2}])", 0},
      {false, "payment required", 0},
      {false, "", 0},
  };
  for (const auto& c : cases) {
    HttpHeaders headers;
    headers.set("Content-Type", "application/json");
    if (c.header) headers.set("payment-required", "e30=");
    const auto version = detectPaymentVersion(headers, c.body);
    if (c.want == 0) {
      // ASSERT and not EXPECT, because the next line reads the error, which exists only if
      // detection failed.
      ASSERT_FALSE(version) << c.body;
      EXPECT_EQ(version.error().text(), "could not detect x402 version from response");
    } else {
      ASSERT_TRUE(version) << c.body;
      EXPECT_EQ(*version, c.want) << c.body;
    }
  }
}

TEST(PaymentRequired, KeepsEachRequirementWholeAndTheOptionalParts) {
  const std::string body = R"({"x402Version": 2, "error": "payment required",
      "resource": {"url": "https://m.example/v1/call", "tags": ["a"]},
      "accepts": [{"scheme": "exact", "network": "eip155:8453", "asset": "0xabc",
                   "amount": "2500", "payTo": "0xdef", "maxTimeoutSeconds": 60,
                   "extra": {"name": "USD Coin", "version": "2", "note": [1, 2]},
                   "futureKey": {"kept": true}}],
      "extensions": {"bazaar": {"info": 1}}})";
  const auto challenge = decodePaymentRequired(body);
  ASSERT_TRUE(challenge) << challenge.error().text();
  EXPECT_EQ(challenge->X402Version, 2);
  ASSERT_TRUE(challenge->Resource);
  EXPECT_EQ(text(challenge->Resource->at("url")), "https://m.example/v1/call");
  ASSERT_TRUE(challenge->Extensions);
  ASSERT_EQ(challenge->Accepts.size(), 1u);
  const PaymentRequirement& r = challenge->Accepts[0];
  EXPECT_EQ(r.Amount, "2500");
  EXPECT_EQ(r.MaxTimeoutSeconds, 60);
  EXPECT_EQ(text(r.Extra.at("name")), "USD Coin");
  // Raw must equal the whole source object, including "futureKey", for which there is no field.
  // The payment echoes the accepted requirement to the service, so a key dropped here would be
  // missing there.
  EXPECT_EQ(r.Raw, json::parse(body).at("accepts").at(0).as_object());

  // A null resource counts as absent, just like the extensions key that is left out altogether. An
  // empty accepts list still decodes; it fails only later, at selection.
  const auto bare = decodePaymentRequired(R"({"x402Version": 2, "accepts": [],
      "resource": null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Resource);
  EXPECT_FALSE(bare->Extensions);
}

// ---- Failures of the exchange --------------------------------------------------------

TEST(AnswerChallenge, EachFailureCarriesItsStage) {
  const Product product = baseProduct();
  const auto payable = [] { return challengeWith({requirementJson()}); };
  struct Case {
    std::string name;
    HttpHeaders headers;
    std::string body;
    std::string want;        // the whole text, or its beginning when prefixOnly
    bool prefixOnly = false;
    const char* paymentCode = nullptr;  // the PaymentError it wraps, if any
  };
  // Sets the header to the raw text given, unlike challengeHeaders(), so that a row can hold
  // something that is not base64 or not JSON.
  const auto header = [](std::string value) {
    HttpHeaders h;
    h.set("PAYMENT-REQUIRED", value);
    return h;
  };
  // Differs from a payable requirement in the network alone. It drops out before the policy runs,
  // which is why its row expects "no supported payment schemes available".
  const auto otherNetwork = [] {
    json::object r = requirementJson();
    r["network"] = "eip155:84532";
    return challengeWith({r});
  }();
  // Costs 2600 against a limit of 2500. Scheme and network fit, so it reaches the policy, and its
  // row expects the text about requirements being filtered out.
  const auto tooExpensive = challengeWith({requirementJson("2600")});
  // The prefixes tell the stages apart: detecting the version, decoding a header, parsing a body,
  // then selecting. Bad content in the header says "decode V2 header", while the same kind of
  // fault in the body says "parse V2 payment required". Only failures of selection wrap a
  // PaymentError.
  const Case cases[] = {
      {"no challenge at all", {}, "<html>pay</html>",
       "failed to detect payment version: could not detect x402 version from response"},
      {"version 1 challenge", {},
       R"({"x402Version": 1, "accepts": [{"scheme": "exact", "network": "base",
           "maxAmountRequired": "2500", "payTo": "0x1", "asset": "0x2"}]})",
       "cannot fulfill V1 payment requirements: unsupported_scheme: "
       "no supported payment schemes available",
       false, "unsupported_scheme"},
      {"version 1 body that is not a challenge", {}, R"({"x402Version": 1, "accepts": "all"})",
       "failed to parse V1 payment required: ", true},
      {"header not base64", header("not base64!"), "", "failed to decode V2 header: invalid base64 encoding: ",
       true},
      {"header not JSON", header(base64Encode("{oops")), "",
       "failed to decode V2 header: invalid payment required JSON: ", true},
      {"header JSON of the wrong shape", header(base64Encode(R"({"accepts": {}})")), "",
       "failed to decode V2 header: invalid payment required JSON: ", true},
      {"body of the wrong shape", {}, R"({"x402Version": 2, "accepts": [{"amount": 2500}]})",
       "failed to parse V2 payment required: ", true},
      {"only another network", challengeHeaders(otherNetwork), "",
       "cannot fulfill V2 payment requirements: unsupported_scheme: "
       "no supported payment schemes available",
       false, "unsupported_scheme"},
      {"only another price", challengeHeaders(tooExpensive), "",
       "cannot fulfill V2 payment requirements: unsupported_scheme: "
       "all payment requirements were filtered out by policies",
       false, "unsupported_scheme"},
      {"empty accepts", challengeHeaders(challengeWith({})), "",
       "cannot fulfill V2 payment requirements: unsupported_scheme: "
       "no supported payment schemes available",
       false, "unsupported_scheme"},
  };
  const PaymentClient client = clientFor(product);
  for (const auto& c : cases) {
    const auto answer = client.answerChallenge(c.headers, c.body);
    ASSERT_FALSE(answer) << c.name;
    const std::string& got = answer.error().text();
    if (c.prefixOnly) {
      // The text must be longer than the prefix, so that an error that lost its underlying cause
      // does not pass.
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    const auto* payment = answer.error().as<PaymentError>();
    EXPECT_EQ(answer.error().is(ErrPayment), c.paymentCode != nullptr) << c.name;
    if (c.paymentCode != nullptr && payment != nullptr) {
      EXPECT_EQ(payment->Code, c.paymentCode) << c.name;
    }
  }
  // The control case: the same client pays a good challenge, so the failures above come from the
  // challenges and not from how the client was set up.
  EXPECT_TRUE(client.answerChallenge(challengeHeaders(payable()), ""));
}

TEST(AnswerChallenge, FailuresWhileCreatingThePayment) {
  struct Case {
    std::string name;
    std::string network;  // of the product and the requirement
    std::string asset;
    std::string payTo;
    bool permit2;
    bool randomFails;
    std::string want;  // the beginning of the text
  };
  const std::string usdc(kBaseUSDC), to(kReceiver);
  // Each row gets past selection and fails while the payment is being made. 0x2105 is 8453 in
  // hexadecimal, so that row has the right number and is refused for its notation alone. The row
  // without a chain id uses Permit2, which shows that both transfer methods check the network.
  const Case cases[] = {
      {"network not eip155", "solana:mainnet", usdc, to, false, false,
       "failed to create V2 payment: unsupported network: solana:mainnet "
       "(expected eip155:CHAIN_ID)"},
      {"chain id not decimal", "eip155:0x2105", usdc, to, false, false,
       "failed to create V2 payment: unsupported network: eip155:0x2105 "
       "(expected eip155:CHAIN_ID)"},
      {"chain id missing", "eip155:", usdc, to, true, false,
       "failed to create V2 payment: unsupported network: eip155: (expected eip155:CHAIN_ID)"},
      {"asset not an address without a default token", "eip155:999", "USDC", to, false, false,
       "failed to create V2 payment: no default asset configured for network eip155:999; "
       "specify an explicit asset address or register a money parser"},
      {"random source fails", "eip155:8453", usdc, to, false, true,
       "failed to create V2 payment: failed to generate nonce: entropy exhausted"},
      {"receiver not an address", "eip155:8453", usdc, "merchant", false, false,
       "failed to create V2 payment: invalid_exact_evm_client_failed_to_sign_authorization: "},
      {"receiver not an address, Permit2", "eip155:8453", usdc, "merchant", true, false,
       "failed to create V2 payment: "
       "invalid_exact_evm_client_failed_to_sign_permit2_authorization: "},
  };
  for (const auto& c : cases) {
    Product product = baseProduct();
    // Product and requirement are changed together. If only the requirement changed, the client
    // would reject it during selection and the stage under test would not be reached.
    product.Network = c.network;
    product.TokenAddress = c.asset;
    product.ReceiverWallet = c.payTo;
    json::object r = requirementJson();
    r["network"] = c.network;
    r["asset"] = c.asset;
    r["payTo"] = c.payTo;
    if (c.permit2) r["extra"] = {{"assetTransferMethod", "permit2"}};
    PaymentEnvironment env = fixedEnvironment();
    if (c.randomFails) {
      // Only the random source is replaced; the clock stays fixed. The source's own text must
      // appear at the end of the expected message.
      env.random = [](std::span<std::uint8_t>) -> Result<void> { return fail("entropy exhausted"); };
    }
    const auto answer = clientFor(product, env).answerChallenge(challengeHeaders(challengeWith({r})), "");
    ASSERT_FALSE(answer) << c.name;
    EXPECT_TRUE(answer.error().text().starts_with(c.want)) << c.name << ": " << answer.error().text();
  }
}

// ---- Selection -----------------------------------------------------------------------

TEST(PaymentSelection, PaysTheFirstRequirementLeftAfterThePolicy) {
  json::object otherReceiver = requirementJson();
  otherReceiver["payTo"] = "0x2222222222222222222222222222222222222222";
  json::object first = requirementJson();
  // The timeout serves as a label here. The policy accepts 11 and 22 alike, so the value echoed in
  // "accepted" tells which requirement was paid.
  first["maxTimeoutSeconds"] = 11;
  json::object second = requirementJson();
  second["maxTimeoutSeconds"] = 22;
  json::object otherScheme = requirementJson();
  otherScheme["scheme"] = "upto";

  const PaymentClient client = clientFor(baseProduct());
  // Answers a challenge holding the given requirements and returns the label of the one paid, or
  // -1, which matches no label, if there was no payment.
  const auto pick = [&](json::array accepts) {
    const auto header = client.answerChallenge(challengeHeaders(challengeWith(accepts)), "");
    EXPECT_TRUE(header) << header.error().text();
    return header ? decodeHeader(*header).at("accepted").at("maxTimeoutSeconds").to_number<double>()
                  : -1.0;
  };
  // The wrong receiver is skipped, not treated as an error, and the next entry is paid. When
  // several entries qualify, as in the next check, the order of the challenge decides: 11 is paid
  // before 22.
  EXPECT_EQ(pick({otherReceiver, second}), 22);
  EXPECT_EQ(pick({first, second}), 11);
  EXPECT_EQ(pick({otherScheme, otherReceiver, first}), 11);
}

TEST(PaymentSelection, NetworkWildcards) {
  struct Case {
    std::string registered, network;
    bool match;
  };
  // A wildcard works on either side but needs the whole "eip155:" prefix with its colon, so "*"
  // and "eip155*" match nothing here. Letter case counts: "EIP155:8453" is a different network.
  const Case cases[] = {
      {"eip155:8453", "eip155:8453", true},  {"eip155:8453", "eip155:*", true},
      {"eip155:*", "eip155:8453", true},     {"eip155:*", "eip155:*", true},
      {"eip155:8453", "eip155:84532", false}, {"eip155:8453", "EIP155:8453", false},
      {"eip155:8453", "solana:*", false},    {"eip155:8453", "*", false},
      {"eip155:8453", "eip155*", false},     {"eip155", "eip155:*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkMatches(c.registered, c.network), c.match) << c.registered << " " << c.network;
  }
}

// ---- Payloads ------------------------------------------------------------------------

TEST(Eip3009Payload, AuthorisationFieldsAndASignatureThatRecoversToTheBuyer) {
  json::object r = requirementJson("2500");
  r["payTo"] = toLower(kReceiver);  // passed on exactly as received
  const auto signedPayload = eip3009Payload(requirementOf(r), *buyer(), fixedEnvironment());
  ASSERT_TRUE(signedPayload) << signedPayload.error().text();
  const json::object& auth = signedPayload->payload.at("authorization").as_object();
  EXPECT_EQ(text(auth.at("from")), buyer()->addressText());
  EXPECT_EQ(text(auth.at("to")), toLower(kReceiver));
  EXPECT_EQ(text(auth.at("value")), "2500");
  EXPECT_EQ(text(auth.at("validAfter")), "0");
  // The life is 3600 seconds although the requirement says maxTimeoutSeconds is 300; the EIP-3009
  // path does not use that value. The Permit2 path does, as its own test shows.
  EXPECT_EQ(text(auth.at("validBefore")), std::to_string(kNow + 3600));
  EXPECT_EQ(text(auth.at("nonce")), toHex(fixedNonce()));
  // Exactly the six members of the signed type, so nothing travels in the authorisation that the
  // signature does not cover.
  EXPECT_EQ(auth.size(), 6u);
  EXPECT_EQ(signedPayload->payload.size(), 2u);

  // The requirement has no "extra", so the name "USD Coin" and version "2" have to come from the
  // table of known networks.
  const TypedData expected = transferTypedData(auth, "USD Coin", "2", "8453", kBaseUSDC);
  EXPECT_EQ(signerOf(expected, text(signedPayload->payload.at("signature"))), buyer()->addressText());
}

// "+0002500" must become "2500", both in what is sent and in what is signed, since the value is
// read as a number and written out again.
TEST(Eip3009Payload, ValueIsTheAmountWithoutSignOrLeadingZeros) {
  const auto signedPayload = eip3009Payload(requirementOf(requirementJson("+0002500")), *buyer(),
                                      fixedEnvironment());
  ASSERT_TRUE(signedPayload) << signedPayload.error().text();
  EXPECT_EQ(text(signedPayload->payload.at("authorization").at("value")), "2500");
}

TEST(Eip3009Payload, TokenDomainFromExtraThenTheTableThenUnknown) {
  const std::string unlisted = "0x9999999999999999999999999999999999999AbC";
  struct Case {
    std::string name;
    std::string network, asset;
    json::value extra;
    std::string wantName, wantVersion, wantChain, wantContract;
  };
  // Name and version are looked up separately: with only a name in "extra", the version still
  // comes from the table. Values that are not texts count as missing, and a token that is not in
  // the table falls back to "Unknown Token" and "1". An asset that is not an address stands for
  // the network's default token. In the last row "eip155:08453" is not a spelling the table holds,
  // so "extra" supplies the domain, and the chain id is signed as 8453.
  const Case cases[] = {
      {"extra names the domain", "eip155:8453", std::string(kBaseUSDC),
       json::object{{"name", "Bridged USDC"}, {"version", "7"}}, "Bridged USDC", "7", "8453",
       std::string(kBaseUSDC)},
      {"table token without extra", "eip155:8453", std::string(kBaseUSDC), nullptr, "USD Coin",
       "2", "8453", std::string(kBaseUSDC)},
      {"table token in lower case", "eip155:84532",
       "0x036cbd53842c5426634e7929541ec2318f3dcf7e", nullptr, "USDC", "2", "84532",
       "0x036CbD53842c5426634e7929541eC2318f3dCF7e"},
      {"table token without 0x", "eip155:8453", std::string(kBaseUSDC.substr(2)), nullptr,
       "USD Coin", "2", "8453", std::string(kBaseUSDC)},
      {"token not in the table", "eip155:8453", unlisted, nullptr, "Unknown Token", "1", "8453",
       toLower(unlisted)},
      {"token on a network not in the table", "eip155:999", unlisted, nullptr, "Unknown Token",
       "1", "999", toLower(unlisted)},
      {"asset not an address means the default token", "eip155:8453", "USDC", nullptr,
       "USD Coin", "2", "8453", std::string(kBaseUSDC)},
      {"extra name only", "eip155:8453", std::string(kBaseUSDC),
       json::object{{"name", "USDC"}}, "USDC", "2", "8453", std::string(kBaseUSDC)},
      {"extra values that are not texts", "eip155:8453", unlisted,
       json::object{{"name", 5}, {"version", nullptr}}, "Unknown Token", "1", "8453",
       toLower(unlisted)},
      {"chain id with leading zeros", "eip155:08453", std::string(kBaseUSDC),
       json::object{{"name", "USD Coin"}, {"version", "2"}}, "USD Coin", "2", "8453",
       std::string(kBaseUSDC)},
  };
  for (const auto& c : cases) {
    json::object r = requirementJson();
    r["network"] = c.network;
    r["asset"] = c.asset;
    // Null in the table means that the "extra" key is left out of the requirement, not that it is
    // sent as null.
    if (!c.extra.is_null()) r["extra"] = c.extra;
    const auto signedPayload = eip3009Payload(requirementOf(r), *buyer(), fixedEnvironment());
    ASSERT_TRUE(signedPayload) << c.name << ": " << signedPayload.error().text();
    const TypedData expected =
        transferTypedData(signedPayload->payload.at("authorization").as_object(), c.wantName,
                          c.wantVersion, c.wantChain, c.wantContract);
    // The domain does not travel in the payload, so recovering the signer is the only way to see
    // which one was used: any other name, version, chain or contract would give a different
    // address.
    EXPECT_EQ(signerOf(expected, text(signedPayload->payload.at("signature"))), buyer()->addressText())
        << c.name;
  }
}

TEST(Permit2Payload, AuthorisationFieldsAndASignatureThatRecoversToTheBuyer) {
  json::object r = requirementJson("002500");
  // Upper case and without "0x" on purpose: the witness further down must hold the same address in
  // lower case with the prefix, unlike EIP-3009, which passes the receiver on as received.
  r["payTo"] = "209693BC6AFC0C5328BA36FAF03C514EF312287C";
  r["maxTimeoutSeconds"] = 90;
  r["extra"] = {{"assetTransferMethod", "permit2"}, {"name", "ignored"}};
  // Starting at 0x01 gives nonce bytes 0x01 to 0x20, none of them zero, so a reversed byte order
  // would give a different decimal number below.
  const auto signedPayload = permit2Payload(requirementOf(r), *buyer(), fixedEnvironment(0x01));
  ASSERT_TRUE(signedPayload) << signedPayload.error().text();
  EXPECT_EQ(signedPayload->payload.size(), 2u);
  const json::object& auth = signedPayload->payload.at("permit2Authorization").as_object();
  EXPECT_EQ(text(auth.at("from")), buyer()->addressText());
  EXPECT_EQ(text(auth.at("spender")), "0x402085c248EeA27D92E8b30b2C58ed07f9E20001");
  // Here the requirement's own timeout sets the deadline, because 90 seconds is shorter than the
  // authorisation's life: 1750000000 + 90 = 1750000090.
  EXPECT_EQ(text(auth.at("deadline")), std::to_string(kNow + 90));
  // A longer time allowed by the service is capped at the authorisation's life.
  r["maxTimeoutSeconds"] = 86400;
  const auto longLived = permit2Payload(requirementOf(r), *buyer(), fixedEnvironment(0x01));
  ASSERT_TRUE(longLived) << longLived.error().text();
  EXPECT_EQ(text(longLived->payload.at("permit2Authorization").at("deadline")),
            std::to_string(kNow + kAuthorizationValiditySeconds));
  // 0x0102...20 read as one big-endian integer.
  EXPECT_EQ(text(auth.at("nonce")),
            "455867356320691211509944977504407603390036387149619137164185182714736811808");
  // The token is rewritten in lower case, but the amount keeps its leading zeros as received.
  EXPECT_EQ(auth.at("permitted"),
            (json::object{{"token", toLower(kBaseUSDC)}, {"amount", "002500"}}));
  EXPECT_EQ(auth.at("witness"),
            (json::object{{"to", "0x209693bc6afc0c5328ba36faf03c514ef312287c"}, {"validAfter", "0"}}));

  // A copy with the amount in plain form. "002500" is what travels, while the signature covers the
  // number 2500, so the typed data is built from the plain text.
  json::object message = auth;
  message["permitted"].as_object()["amount"] = "2500";
  EXPECT_EQ(signerOf(permit2TypedData(message, "8453"), text(signedPayload->payload.at("signature"))),
            buyer()->addressText());
}

TEST(Permit2Payload, OnlyTheTextPermit2SelectsIt) {
  struct Case {
    json::value method;
    bool permit2;
  };
  // Only the exact text "permit2" selects Permit2. Other values, including null, a number or a
  // text with a leading space, are not errors: the payment falls back to EIP-3009.
  const Case cases[] = {{"permit2", true},  {"Permit2", false}, {"eip3009", false},
                        {nullptr, false},    {2, false},         {" permit2", false}};
  for (const auto& c : cases) {
    json::object r = requirementJson();
    r["extra"] = {{"assetTransferMethod", c.method}};
    const PaymentClient client = clientFor(baseProduct());
    const auto header = client.answerChallenge(challengeHeaders(challengeWith({r})), "");
    ASSERT_TRUE(header) << header.error().text();
    const json::object payment = decodeHeader(*header);
    const json::object& payload = payment.at("payload").as_object();
    EXPECT_EQ(payload.contains("permit2Authorization"), c.permit2) << json::serialize(c.method);
    // Checked along with the line above so that a payload has exactly one of the two
    // authorisations, never both and never neither.
    EXPECT_EQ(payload.contains("authorization"), !c.permit2) << json::serialize(c.method);
  }
}

// ---- The payment object --------------------------------------------------------------

TEST(PaymentHeader, EchoesTheAcceptedRequirementResourceAndExtensions) {
  json::object r = requirementJson();
  r["extra"] = {{"name", "USD Coin"}, {"version", "2"}};
  r["futureKey"] = json::array{"x", true};
  json::object challenge = challengeWith({r});
  challenge["resource"] = {{"url", "https://m.example/v1/call"}, {"mimeType", "application/json"}};
  challenge["extensions"] = {{"bazaar", {{"discoverable", true}}}};
  challenge["error"] = "payment required";

  const PaymentClient client = clientFor(baseProduct());
  const auto header = client.answerChallenge(challengeHeaders(challenge), "");
  ASSERT_TRUE(header) << header.error().text();
  const json::object payment = decodeHeader(*header);
  EXPECT_EQ(payment.at("x402Version"), 2);
  EXPECT_EQ(payment.at("accepted").at("futureKey"), r.at("futureKey"));
  EXPECT_EQ(text(payment.at("accepted").at("payTo")), kReceiver);
  EXPECT_EQ(payment.at("accepted").at("maxTimeoutSeconds").to_number<double>(), 300);
  // The same number of keys as was sent, so the echo neither drops a member nor adds a default of
  // its own.
  EXPECT_EQ(payment.at("accepted").as_object().size(), r.size());
  EXPECT_EQ(payment.at("resource"), challenge.at("resource"));
  EXPECT_EQ(payment.at("extensions"), challenge.at("extensions"));
  // The five members are x402Version, accepted, payload, resource and extensions. The challenge's
  // "error" is not among them, so it is not echoed.
  EXPECT_EQ(payment.size(), 5u);

  // Without them in the challenge they are left out.
  const auto plain = client.answerChallenge(challengeHeaders(challengeWith({r})), "");
  ASSERT_TRUE(plain);
  const json::object bare = decodeHeader(*plain);
  EXPECT_FALSE(bare.contains("resource"));
  EXPECT_FALSE(bare.contains("extensions"));
}

TEST(PaymentHeader, AChallengeInTheBodyIsPaidLikeOneInTheHeader) {
  const PaymentClient client = clientFor(baseProduct());
  // With no headers at all, both the version and the requirements have to come from the body.
  HttpHeaders none;
  const auto header =
      client.answerChallenge(none, json::serialize(challengeWith({requirementJson()})));
  ASSERT_TRUE(header) << header.error().text();
  EXPECT_EQ(text(decodeHeader(*header).at("payload").at("authorization").at("value")), "2500");
}

TEST(PaymentHeader, EveryPaymentHasAFreshNonceFromTheSystem) {
  // No environment is passed, so the client uses its default clock and random source. With
  // fixedEnvironment() each nonce would be the same and the test would fail.
  const PaymentClient client(baseProduct().Network, buyer(),
                             {strictPaymentPolicy(baseProduct(), 2500)});
  const auto headers = challengeHeaders(challengeWith({requirementJson()}));
  std::vector<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    const auto header = client.answerChallenge(headers, "");
    ASSERT_TRUE(header) << header.error().text();
    const std::string nonce =
        text(decodeHeader(*header).at("payload").at("authorization").at("nonce"));
    // 32 bytes make 64 hexadecimal digits, plus 2 characters for "0x".
    EXPECT_EQ(nonce.size(), 66u);
    EXPECT_EQ(nonce, toLower(nonce));
    // Compared with each earlier nonce, not just the last one. A repeated nonce would matter
    // because EIP-3009 lets a payer use each nonce only once.
    EXPECT_EQ(std::ranges::count(nonces, nonce), 0) << nonce;
    nonces.push_back(nonce);
  }
}

// ---- Known networks ------------------------------------------------------------------

TEST(KnownNetworks, RowsAreConsistent) {
  const KnownNetwork* base = findKnownNetwork("eip155:8453");
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->chainID, 8453u);
  EXPECT_EQ(base->token, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  EXPECT_EQ(base->name, "USD Coin");
  EXPECT_EQ(base->version, "2");
  EXPECT_EQ(base->decimals, 6);
  const KnownNetwork* sepolia = findKnownNetwork("eip155:84532");
  ASSERT_NE(sepolia, nullptr);
  EXPECT_EQ(sepolia->token, "0x036CbD53842c5426634e7929541eC2318f3dCF7e");
  EXPECT_EQ(sepolia->name, "USDC");
  // The lookup is sensitive to letter case, in line with networkMatches().
  EXPECT_EQ(findKnownNetwork("EIP155:8453"), nullptr);

  for (const KnownNetwork& row : knownNetworks()) {
    // A typing error in an address almost surely breaks its EIP-55 checksum.
    const auto token = Address::parse(row.token);
    ASSERT_TRUE(token) << row.network;
    EXPECT_EQ(token->checksummed(), row.token) << row.network;
    // The network text is tied to the numeric chain id in plain decimal, so a row cannot name one
    // chain and sign for another.
    EXPECT_EQ(row.network, "eip155:" + std::to_string(row.chainID));
    EXPECT_EQ(Network::parse(row.network).value().chainId().decimal(), std::to_string(row.chainID));
    // Compares addresses, not contents: the lookup must return this very row. If two rows had the
    // same network text, it would return one of them for both, and the check would fail for the
    // other.
    EXPECT_EQ(findKnownNetwork(row.network), &row);
  }
}

}  // namespace
}  // namespace quarnel
