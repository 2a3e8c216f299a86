#include "quarnel/sdk/signer.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "quarnel/sdk/eip712.h"
#include "quarnel/sdk/evm.h"
#include "keyring/secure_wipe.h"

namespace quarnel {

const ErrorKind ErrSignerNotConfigured{
    "signer is not configured; run `quarnel signer import` in a trusted terminal"};

namespace {

bool fillRandom(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The process-wide context, created on first use (a thread-safe static) and never
// destroyed. Randomisation blinds the signing computations against side channels;
// without a random seed the context still signs correctly, only unblinded.
const secp256k1_context* secpContext() {
  static const secp256k1_context* const context = [] {
    secp256k1_context* created = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::uint8_t seed[32];
    const bool seeded = fillRandom(seed, sizeof seed);
    if (seeded && secp256k1_context_randomize(created, seed) != 1) {
      // Only a misuse of the library fails here; the context stays usable.
    }
    secureWipe(seed, sizeof seed);
    return created;
  }();
  return context;
}

// The last 20 bytes of keccak256(X || Y) of the uncompressed public key.
Address addressOf(const secp256k1_pubkey& publicKey) {
  std::uint8_t serialized[65];
  std::size_t size = sizeof serialized;
  (void)secp256k1_ec_pubkey_serialize(secpContext(), serialized, &size, &publicKey,
                                      SECP256K1_EC_UNCOMPRESSED);
  const Hash32 hash = keccak256(std::span<const std::uint8_t>(serialized + 1, 64));
  std::array<std::uint8_t, Address::kSize> bytes;
  std::copy(hash.end() - Address::kSize, hash.end(), bytes.begin());
  return Address(bytes);
}

bool isProfileChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

}  // namespace

Result<void> ValidateProfile(std::string_view profile) {
  if (profile.empty() || profile.size() > 64 ||
      !std::all_of(profile.begin(), profile.end(), isProfileChar)) {
    return fail("profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens");
  }
  return {};
}

Result<std::shared_ptr<PaymentSigner>> PaymentSigner::fromKeyText(std::string_view text) {
  QUARNEL_TRY(PrivateKey key, PrivateKey::parse(text));
  return fromKey(std::move(key));
}

Result<std::shared_ptr<PaymentSigner>> PaymentSigner::fromKey(PrivateKey key) {
  secp256k1_pubkey publicKey;
  if (key.scalar() == nullptr ||
      !secp256k1_ec_pubkey_create(secpContext(), &publicKey, key.scalar())) {
    return fail("cannot derive the public key");
  }
  std::shared_ptr<PaymentSigner> signer(new PaymentSigner(std::move(key)));
  signer->address_ = addressOf(publicKey);
  signer->addressText_ = signer->address_.checksummed();
  return signer;
}

PaymentSigner::~PaymentSigner() = default;  // the PrivateKey wipes the scalar

// ECDSA over secp256k1 with the RFC 6979 nonce; libsecp256k1 returns s in the lower
// half of the group order and a recovery id that matches that s.
Result<Signature> PaymentSigner::signDigest(const Hash32& digest) const {
  secp256k1_ecdsa_recoverable_signature raw;
  if (!secp256k1_ecdsa_sign_recoverable(secpContext(), &raw, digest.data(), key_.scalar(),
                                        secp256k1_nonce_function_rfc6979, nullptr)) {
    return fail("failed to sign digest");
  }
  Signature signature;
  int recoveryId = 0;
  (void)secp256k1_ecdsa_recoverable_signature_serialize_compact(secpContext(), signature.data(),
                                                                &recoveryId, &raw);
  signature[64] = static_cast<std::uint8_t>(27 + recoveryId);
  return signature;
}

Result<Signature> PaymentSigner::signTypedData(const TypedData& data) const {
  QUARNEL_TRY(const Hash32 digest, typedDataDigest(data));
  return signDigest(digest);
}

Result<Address> recoverAddress(const Hash32& digest, const Signature& signature) {
  const int v = signature[64];
  const int recoveryId = v >= 27 ? v - 27 : v;
  if (recoveryId < 0 || recoveryId > 1) {
    return fail("invalid signature recovery value " + std::to_string(v));
  }
  secp256k1_ecdsa_recoverable_signature raw;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(secpContext(), &raw, signature.data(),
                                                           recoveryId)) {
    return fail("invalid signature");
  }
  secp256k1_pubkey publicKey;
  if (!secp256k1_ecdsa_recover(secpContext(), &publicKey, &raw, digest.data())) {
    return fail("signature does not recover a public key");
  }
  return addressOf(publicKey);
}

}  // namespace quarnel
