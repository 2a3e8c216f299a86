/*
 * Exercises profile-name checks, key-text parsing, address derivation, and signing with recovery,
 * all on values held in the test, with no keyring store opened. The signing tests share one valid
 * key: each parses it, signs a Keccak-256 digest, and compares the address recovered from digest
 * and signature with the signer's own. Refusal tests start from a good key text or signature and
 * change one property, so a failure points at the rule that broke.
 */
#include "quarnel/sdk/eip712.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/signer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quarnel {
namespace {

// Compared as a whole string, so a change to the wording of the error must be made here too.
constexpr std::string_view kProfileError =
    "profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens";

TEST(ValidateProfile, AcceptsOnlyOneTo64LettersDigitsDotsUnderscoresHyphens) {
  // The explicit length in the last case keeps the NUL inside the string; built from the bare
  // literal it would be just "a", a valid profile.
  const struct {
    std::string profile;
    bool valid;
  } cases[] = {
      {"default", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"...", true},
      {"Work_2.test-Profile", true},
      {"my profile", false},
      {" default", false},
      {"default\n", false},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto result = ValidateProfile(c.profile);
    EXPECT_EQ(result.has_value(), c.valid) << '"' << c.profile << '"';
    if (!result) {
      EXPECT_EQ(result.error().text(), kProfileError);
    }
  }
}

// The secp256k1 group order n, and a key that is valid.
constexpr std::string_view kOrder =
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// Held without the 0x prefix so that tests can add, double or misspell it.
constexpr std::string_view kKey =
    "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr std::string_view kKeyAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

TEST(PaymentSigner, DerivesTheEip55AddressOfKnownKeys) {
  const struct {
    std::string key;
    std::string address;
  } cases[] = {
      {std::string(63, '0') + "1", "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
      {std::string(63, '0') + "2", "0x2B5AD5c4795c026514f8317c7a215E218DcCD6cF"},
      {"0x" + std::string(kKey), std::string(kKeyAddress)},
  };
  for (const auto& c : cases) {
    auto signer = PaymentSigner::fromKeyText(c.key);
    // A fatal check, because the next lines dereference the result.
    ASSERT_TRUE(signer) << c.key;
    EXPECT_EQ((*signer)->addressText(), c.address);
    EXPECT_EQ((*signer)->address().checksummed(), c.address);
  }
}

TEST(PaymentSigner, KeyTextRules) {
  std::string upper(kKey);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The order ends in the digit 1, so replacing that digit with 0 or 2 gives n - 1 and n + 1 with
  // no carry. Valid keys run from 1 to n - 1, which makes n - 1 the largest accepted and n the
  // smallest refused for size.
  std::string orderMinusOne(kOrder);
  orderMinusOne.back() = '0';
  std::string orderPlusOne(kOrder);
  orderPlusOne.back() = '2';
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(kKey), true},
      {"0x" + std::string(kKey), true},
      {"0x" + upper, true},
      {"0x" + orderMinusOne, true},
      {"0X" + std::string(kKey), false},
      {"0x" + std::string(kKey).substr(1), false},  // 63 digits
      {"0x" + std::string(kKey) + "0", false},      // 65 digits
      {"0x" + std::string(kKey).substr(2), false},  // 62 digits
      {"0x" + std::string(kKey).substr(0, 63) + "g", false},
      {"0x" + std::string(64, '0'), false},  // zero
      {"0x" + std::string(kOrder), false},
      {"0x" + orderPlusOne, false},
      {"0x" + std::string(64, 'f'), false},
      {" 0x" + std::string(kKey), false},  // trimming is the importer's
      {"0x" + std::string(kKey) + "\n", false},
      {"0x0x" + std::string(kKey).substr(2), false},
      {"0x", false},
      {"0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto signer = PaymentSigner::fromKeyText(c.text);
    EXPECT_EQ(signer.has_value(), c.valid) << c.text;
    if (!signer) {
      // Neither the key nor a part of it appears in the reason.
      EXPECT_EQ(signer.error().text().find(kKey.substr(0, 8)), std::string::npos);
      EXPECT_EQ(signer.error().text().find(kKey.substr(56)), std::string::npos);
    }
  }
}

// A signature is r in bytes 0 to 31, s in bytes 32 to 63, and v in byte 64. Both sides of the
// comparison are 32 big-endian bytes, so lexicographic order is numeric order; s equal to half
// still counts as low.
bool isLowS(const Signature& signature) {
  // n / 2, rounded down.
  Hash32 half{};
  EXPECT_TRUE(decodeHex("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0", half));
  return !std::lexicographical_compare(half.begin(), half.end(), signature.begin() + 32,
                                       signature.begin() + 64);
}

TEST(PaymentSigner, SignaturesRecoverToTheSignerWithLowSAndBothParities) {
  auto signer = PaymentSigner::fromKeyText(kKey);
  ASSERT_TRUE(signer);
  // The digests are fixed and signing is deterministic, so whether 32 of them cover both parities
  // does not vary from run to run.
  std::set<int> parities;
  for (int i = 0; i < 32; ++i) {
    const Hash32 digest = keccak256("digest " + std::to_string(i));
    auto signature = (*signer)->signDigest(digest);
    ASSERT_TRUE(signature);
    const int v = (*signature)[64];
    parities.insert(v);
    EXPECT_TRUE(v == 27 || v == 28) << v;
    EXPECT_TRUE(isLowS(*signature)) << toHex(*signature);
    EXPECT_EQ(recoverAddress(digest, *signature).value(), (*signer)->address());

    // The recovery id alone (0 or 1) is accepted as v too.
    Signature bare = *signature;
    // Maps 27 to 0 and 28 to 1.
    bare[64] = static_cast<std::uint8_t>(v - 27);
    EXPECT_EQ(recoverAddress(digest, bare).value(), (*signer)->address());
    // Another digest, or the other parity, yields another address.
    EXPECT_NE(recoverAddress(keccak256("other"), *signature).value_or(Address{}),
              (*signer)->address());
    // Recovery with the wrong parity may also fail outright; value_or then yields the zero
    // address, which differs from the signer's as well.
    Signature flipped = *signature;
    flipped[64] = static_cast<std::uint8_t>(v == 27 ? 28 : 27);
    EXPECT_NE(recoverAddress(digest, flipped).value_or(Address{}), (*signer)->address());
  }
  EXPECT_EQ(parities, (std::set<int>{27, 28}));
}

// A nonce drawn at random for each signature would make these two differ.
TEST(PaymentSigner, SigningIsDeterministic) {
  auto signer = PaymentSigner::fromKeyText(kKey);
  ASSERT_TRUE(signer);
  const Hash32 digest = keccak256("same digest");
  EXPECT_EQ((*signer)->signDigest(digest).value(), (*signer)->signDigest(digest).value());
}

TEST(RecoverAddress, RefusesMalformedSignatures) {
  auto signer = PaymentSigner::fromKeyText(kKey);
  ASSERT_TRUE(signer);
  const Hash32 digest = keccak256("digest");
  const Signature good = (*signer)->signDigest(digest).value();
  // 2, 26 and 29 sit right beside the accepted values 0, 1, 27 and 28; 255 is the largest a byte
  // holds.
  for (const int v : {2, 26, 29, 255}) {
    Signature bad = good;
    bad[64] = static_cast<std::uint8_t>(v);
    EXPECT_FALSE(recoverAddress(digest, bad)) << v;
  }
  Signature overflow = good;  // s = 2^256 - 1 is not below n
  std::fill(overflow.begin() + 32, overflow.begin() + 64, 0xff);
  EXPECT_FALSE(recoverAddress(digest, overflow));
  // v is set to a valid 27 so that the refusal must come from the zero r and s.
  Signature zero{};
  zero[64] = 27;
  EXPECT_FALSE(recoverAddress(digest, zero));
}

TEST(ErrSignerNotConfigured, HasTheFixedText) {
  EXPECT_EQ(ErrSignerNotConfigured.name,
            "signer is not configured; run `quarnel signer import` in a trusted terminal");
}

}  // namespace
}  // namespace quarnel
