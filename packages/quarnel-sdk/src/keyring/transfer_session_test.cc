#include "keyring/transfer_session.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel {
namespace {

std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The exponent 0x0102...20 (32 bytes).
TransferKeyExchange fixedExchange() {
  std::vector<std::uint8_t> exponent;
  for (int i = 1; i <= 32; ++i) exponent.push_back(static_cast<std::uint8_t>(i));
  return TransferKeyExchange::fromExponent(exponent);
}

constexpr char kPrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// The public value of exponent 1 is the generator, 2; of exponent 10, 1024. A group
// constant mistyped in the code would show here as a wrong power only for large
// exponents, so the expected values of the known-answer tests below come from an
// independent implementation (Python's cryptography package and pow()).
TEST(TransferSession, PublicValuesArePowersOfTwo) {
  EXPECT_EQ(toHex(TransferKeyExchange::fromExponent(std::vector<std::uint8_t>{1}).publicKey()), "02");
  EXPECT_EQ(toHex(TransferKeyExchange::fromExponent(std::vector<std::uint8_t>{10}).publicKey()),
            "0400");
  // The group is the RFC's safe prime: p and (p - 1) / 2 are both prime.
  mpz_t p, q;
  mpz_init_set_str(p, kPrimeHex, 16);
  mpz_init(q);
  mpz_sub_ui(q, p, 1);
  mpz_fdiv_q_2exp(q, q, 1);
  EXPECT_NE(mpz_probab_prime_p(p, 30), 0);
  EXPECT_NE(mpz_probab_prime_p(q, 30), 0);
  mpz_clear(p);
  mpz_clear(q);
}

// Known answers: the key agreed with the peer 2^b for b = 0x646566...83, and with the
// peer 2^27, whose shared value begins with a zero byte (the value is padded to the
// size of p before HKDF).
TEST(TransferSession, AgreesOnTheKeyAnIndependentImplementationDerives) {
  const TransferKeyExchange ours = fixedExchange();
  auto key = ours.agree(fromHex(
      "11065d9efb0f9ff9e6bd697e8e7417965ef1cc82cdd4d9e68f6708018b57b365716889294ee12543961355f9dd"
      "ea58c464c4aa8af138d403b4c3355210e8e46f64588d0233ea25bf7ea4772fd7f390ef1c9fbf87bcc3a52d35ff"
      "263f49aac8484638ed366c49da4bed943ea11bf0e939b48551e4722bb2d8f202c0eb46c3cec9"));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(toHex(key->bytes()), "895b1d99003ef9224edaac3b44199a1d");

  auto padded = ours.agree(fromHex("08000000"));
  ASSERT_TRUE(padded) << padded.error().text();
  EXPECT_EQ(toHex(padded->bytes()), "c9cc319526f0e8077e0d5daf664ffa84");
}

TEST(TransferSession, BothSidesAgreeOnOneKey) {
  auto a = TransferKeyExchange::generate();
  auto b = TransferKeyExchange::generate();
  ASSERT_TRUE(a && b);
  auto ab = a->agree(b->publicKey());
  auto ba = b->agree(a->publicKey());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(toHex(ab->bytes()), toHex(ba->bytes()));
  EXPECT_NE(a->publicKey(), b->publicKey());
}

TEST(TransferSession, RefusesPeerValuesOutsideTheGroup) {
  std::vector<std::uint8_t> pMinusOne = fromHex(kPrimeHex);
  pMinusOne.back() -= 1;
  std::vector<std::uint8_t> p = fromHex(kPrimeHex);
  const std::vector<std::vector<std::uint8_t>> invalid = {
      {}, {0}, {1}, {0, 0, 1}, pMinusOne, p, std::vector<std::uint8_t>(129, 0xff)};
  for (const auto& value : invalid) {
    auto key = fixedExchange().agree(value);
    ASSERT_FALSE(key) << toHex(value);
    EXPECT_EQ(key.error().text(), "the keyring sent an invalid session key");
  }
  EXPECT_TRUE(fixedExchange().agree(std::vector<std::uint8_t>{2}));
}

// A secret sealed by an independent implementation (AES-128-CBC, PKCS#7) opens to its
// text; one byte changed in the last block breaks the padding, or the text.
TEST(TransferSession, OpensASecretSealedElsewhere) {
  const TransferKey key(std::to_array<std::uint8_t>(
      {0x89, 0x5b, 0x1d, 0x99, 0x00, 0x3e, 0xf9, 0x22, 0x4e, 0xda, 0xac, 0x3b, 0x44, 0x19, 0x9a,
       0x1d}));
  std::vector<std::uint8_t> iv;
  for (int i = 0; i < 16; ++i) iv.push_back(static_cast<std::uint8_t>(i));
  const std::vector<std::uint8_t> sealed = fromHex(
      "de4998b32c4e2ae2dd637af2622976c33e3838eb0150e5654103952693ae0383f5ea5db5f185f30eb7f0e3a5"
      "49f4a4d67f82766de1cb3fb03f1ceed478be980fb23be0a9be19ae0648a5615da1207c98");
  auto plain = openSecret(key, iv, sealed);
  ASSERT_TRUE(plain) << plain.error().text();
  std::string expected = "0x";
  for (int i = 0; i < 32; ++i) expected += "ab";
  EXPECT_EQ(plain->view(), expected);

  const std::string undecryptable = "the keyring sent a secret that cannot be decrypted";
  const std::vector<std::uint8_t> shortIV(iv.begin(), iv.end() - 1);
  const std::vector<std::uint8_t> partBlock(sealed.begin(), sealed.end() - 1);
  std::vector<std::uint8_t> tampered = sealed;
  tampered[tampered.size() - 17] ^= 0x01;  // flips the last padding byte
  const struct {
    const char* name;
    std::span<const std::uint8_t> iv, text;
  } cases[] = {{"short IV", shortIV, sealed},
               {"no text", iv, {}},
               {"not whole blocks", iv, partBlock},
               {"padding changed", iv, tampered}};
  for (const auto& c : cases) {
    auto opened = openSecret(key, c.iv, c.text);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().text(), undecryptable) << c.name;
  }
}

TEST(TransferSession, SealedSecretsOpenAgainWithFreshIVs) {
  auto key = fixedExchange().agree(std::vector<std::uint8_t>{2});
  ASSERT_TRUE(key);
  for (const std::string& text : std::vector<std::string>{"", "x", std::string(15, 'a'), std::string(16, 'b'),
                                 std::string(17, 'c'), "0x" + std::string(64, 'f')}) {
    auto one = sealSecret(*key, text);
    auto two = sealSecret(*key, text);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->iv.size(), 16u);
    EXPECT_EQ(one->ciphertext.size(), (text.size() / 16 + 1) * 16) << text;
    EXPECT_NE(one->iv, two->iv);
    auto opened = openSecret(*key, one->iv, one->ciphertext);
    ASSERT_TRUE(opened) << text;
    EXPECT_EQ(opened->view(), text);
  }
}

}  // namespace
}  // namespace quarnel
