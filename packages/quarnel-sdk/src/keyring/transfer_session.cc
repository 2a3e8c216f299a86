#include "keyring/transfer_session.h"

#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "keyring/secure_wipe.h"

namespace quarnel {
namespace {

// RFC 2409, 6.2: the Second Oakley Group, p = 2^1024 - 2^960 - 1 + 2^64 * (floor(2^894 pi) + 129093).
constexpr char kPrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
constexpr std::size_t kPrimeBytes = 128;
constexpr std::size_t kBlock = AES_BLOCK_SIZE;

constexpr std::size_t kLimbs = kPrimeBytes / sizeof(mp_limb_t);
constexpr mp_bitcnt_t kExponentBits = 8 * kPrimeBytes;

// A public integer (the prime, a peer's value) in GMP's own memory.
class Integer {
 public:
  Integer() { mpz_init(value_); }
  Integer(const Integer&) = delete;
  Integer& operator=(const Integer&) = delete;
  ~Integer() { mpz_clear(value_); }
  mpz_ptr get() { return value_; }
  mpz_srcptr get() const { return value_; }

 private:
  mpz_t value_;
};

void prime(Integer& p) { mpz_set_str(p.get(), kPrimeHex, 16); }

void fromBytes(Integer& n, std::span<const std::uint8_t> bytes) {
  mpz_import(n.get(), bytes.size(), 1, 1, 1, 0, bytes.data());
}

// Big-endian bytes (at most kPrimeBytes) into kLimbs limbs, least significant first.
void toLimbs(std::span<const std::uint8_t> bytes, mp_limb_t* limbs) {
  for (std::size_t i = 0; i < kLimbs; ++i) limbs[i] = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t bit = 8 * (bytes.size() - 1 - i);
    limbs[bit / GMP_NUMB_BITS] |= mp_limb_t{bytes[i]} << (bit % GMP_NUMB_BITS);
  }
}

// kLimbs limbs into kPrimeBytes big-endian bytes.
void fromLimbs(const mp_limb_t* limbs, std::uint8_t* bytes) {
  for (std::size_t i = 0; i < kPrimeBytes; ++i) {
    const std::size_t bit = 8 * (kPrimeBytes - 1 - i);
    bytes[i] = static_cast<std::uint8_t>(limbs[bit / GMP_NUMB_BITS] >> (bit % GMP_NUMB_BITS));
  }
}

// base^exponent mod p, as kPrimeBytes big-endian bytes into `out`, computed with
// mpn_sec_powm (its time and memory accesses do not depend on the exponent) in
// locked scratch space that is wiped when done. `base` is below p. False when no
// locked memory could be had.
bool powerModPrime(std::span<const std::uint8_t> base, const SecretBuffer& exponent,
                   std::uint8_t* out) {
  Integer p;
  prime(p);
  const mp_srcptr modulus = mpz_limbs_read(p.get());
  const auto scratch =
      static_cast<std::size_t>(mpn_sec_powm_itch(kLimbs, kExponentBits, kLimbs));
  const std::size_t bytes = (3 * kLimbs + scratch) * sizeof(mp_limb_t);
  SecretBuffer work(bytes);  // page-aligned, so limb-aligned
  if (work.capacity() < bytes) return false;
  work.resize(bytes);
  auto* limbs = reinterpret_cast<mp_limb_t*>(work.bytes());
  mp_limb_t* b = limbs;
  mp_limb_t* e = limbs + kLimbs;
  mp_limb_t* r = limbs + 2 * kLimbs;
  toLimbs(base, b);
  toLimbs({exponent.bytes(), exponent.size()}, e);
  mpn_sec_powm(r, b, kLimbs, e, kExponentBits, modulus, kLimbs, limbs + 3 * kLimbs);
  fromLimbs(r, out);
  return true;  // `work` is wiped as it is given back
}

// Fills `out` from the OS random source; false when it fails.
bool randomBytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether `last`, a text's last block, ends in PKCS#7 padding: its last byte n is 1 to
// 16 and its last n bytes are all n. The time taken and the memory read do not depend
// on the bytes.
bool isPkcs7Padded(std::span<const std::uint8_t, kBlock> last) {
  constexpr unsigned kSize = kBlock;
  const unsigned n = last[kSize - 1];
  unsigned bad = ((n - 1u) >> 8) | ((kSize - n) >> 8);  // n == 0 or n > 16
  for (unsigned i = 0; i < kSize; ++i) {
    // All ones when byte i is among the last n (its distance from the end is below n).
    const unsigned inPadding = 0u - ((((kSize - 1u - i) - n) >> 31) & 1u);
    bad |= inPadding & (last[i] ^ n);
  }
  return bad == 0;
}

Error randomFailure() { return Error("cannot generate a transfer session key"); }
Error undecryptable() { return Error("the keyring sent a secret that cannot be decrypted"); }

}  // namespace

TransferKey::TransferKey(std::span<const std::uint8_t, 16> bytes) : bytes_(16) {
  if (!bytes_.append({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
    bytes_.clear();
  }
}

Result<TransferKeyExchange> TransferKeyExchange::generate() {
  SecretBuffer exponent(kPrimeBytes);
  if (exponent.capacity() < kPrimeBytes) return fail(randomFailure());
  exponent.resize(kPrimeBytes);
  if (!randomBytes(exponent.bytes(), kPrimeBytes)) return fail(randomFailure());
  return TransferKeyExchange(std::move(exponent));
}

TransferKeyExchange TransferKeyExchange::fromExponent(std::span<const std::uint8_t> exponent) {
  SecretBuffer bytes(exponent.size());
  (void)bytes.append(std::string_view(reinterpret_cast<const char*>(exponent.data()),
                                      exponent.size()));
  return TransferKeyExchange(std::move(bytes));
}

std::vector<std::uint8_t> TransferKeyExchange::publicKey() const {
  std::vector<std::uint8_t> out(kPrimeBytes);
  const std::uint8_t two = 2;
  if (!powerModPrime({&two, 1}, exponent_, out.data())) return {};
  const auto first = std::find_if(out.begin(), out.end(), [](std::uint8_t b) { return b != 0; });
  out.erase(out.begin(), first);
  return out;
}

Result<TransferKey> TransferKeyExchange::agree(std::span<const std::uint8_t> peerPublic) const {
  {
    Integer p, y, limit;
    prime(p);
    fromBytes(y, peerPublic);
    mpz_sub_ui(limit.get(), p.get(), 1);
    if (mpz_cmp_ui(y.get(), 1) <= 0 || mpz_cmp(y.get(), limit.get()) >= 0) {
      return fail("the keyring sent an invalid session key");
    }
  }
  // y < p - 1, so it fits in kPrimeBytes once its leading zero bytes are dropped.
  while (!peerPublic.empty() && peerPublic.front() == 0) peerPublic = peerPublic.subspan(1);
  // The shared value as big-endian bytes, padded with zeros in front to the size of p.
  SecretBuffer secret(kPrimeBytes);
  if (secret.capacity() < kPrimeBytes || !powerModPrime(peerPublic, exponent_, secret.bytes())) {
    return fail("cannot allocate memory for the session key");
  }
  secret.resize(kPrimeBytes);

  // HKDF-SHA256: extract with an empty salt (HMAC pads it to a block of zeros, the
  // same as the RFC's string of zeros), then expand with no info to 16 bytes.
  hmac_sha256_ctx mac;
  std::uint8_t prk[SHA256_DIGEST_SIZE];
  hmac_sha256_set_key(&mac, 0, nullptr);
  hkdf_extract(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
               kPrimeBytes, secret.bytes(), prk);
  hmac_sha256_set_key(&mac, sizeof prk, prk);
  std::uint8_t key[16];
  hkdf_expand(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
              0, nullptr, sizeof key, key);
  TransferKey result(std::span<const std::uint8_t, 16>(key, 16));
  // The derivation's intermediate values lived on the stack for these few lines.
  secureWipe(prk, sizeof prk);
  secureWipe(key, sizeof key);
  secureWipe(&mac, sizeof mac);
  if (!result.valid()) return fail("cannot allocate memory for the session key");
  return result;
}

Result<SealedSecret> sealSecret(const TransferKey& key, std::string_view plain) {
  if (!key.valid()) return fail("cannot allocate memory for the secret");
  SealedSecret sealed;
  sealed.iv.resize(kBlock);
  if (!randomBytes(sealed.iv.data(), kBlock)) return fail(randomFailure());
  const std::size_t padding = kBlock - plain.size() % kBlock;
  SecretBuffer padded(plain.size() + padding);
  bool ok = padded.append(plain);
  for (std::size_t i = 0; ok && i < padding; ++i) ok = padded.push_back(static_cast<char>(padding));
  if (!ok) return fail("cannot allocate memory for the secret");
  aes128_ctx aes;
  aes128_set_encrypt_key(&aes, key.bytes().data());
  std::uint8_t iv[kBlock];
  std::copy(sealed.iv.begin(), sealed.iv.end(), iv);
  sealed.ciphertext.resize(padded.size());
  cbc_encrypt(&aes, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), kBlock, iv,
              padded.size(), sealed.ciphertext.data(), padded.bytes());
  secureWipe(&aes, sizeof aes);
  return sealed;
}

Result<SecretBuffer> openSecret(const TransferKey& key, std::span<const std::uint8_t> iv,
                                std::span<const std::uint8_t> ciphertext) {
  if (!key.valid() || iv.size() != kBlock || ciphertext.empty() ||
      ciphertext.size() % kBlock != 0) {
    return fail(undecryptable());
  }
  SecretBuffer plain(ciphertext.size());
  if (plain.capacity() < ciphertext.size()) return fail("cannot allocate memory for the secret");
  plain.resize(ciphertext.size());
  aes128_ctx aes;
  aes128_set_decrypt_key(&aes, key.bytes().data());
  std::uint8_t chain[kBlock];
  std::copy(iv.begin(), iv.end(), chain);
  cbc_decrypt(&aes, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), kBlock, chain,
              ciphertext.size(), plain.bytes(), ciphertext.data());
  secureWipe(&aes, sizeof aes);
  // PKCS#7: the last byte n (1 to 16) says how many bytes of value n end the text.
  const std::uint8_t n = plain.bytes()[plain.size() - 1];
  if (!isPkcs7Padded(std::span<const std::uint8_t, kBlock>(plain.bytes() + plain.size() - kBlock,
                                                            kBlock))) {
    return fail(undecryptable());
  }
  for (std::size_t i = 0; i < n; ++i) plain.pop_back();
  return plain;
}

}  // namespace quarnel
