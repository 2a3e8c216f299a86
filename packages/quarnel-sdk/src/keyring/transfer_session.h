// The encrypted transfer of secrets between the keyring store and the Secret Service,
// algorithm "dh-ietf1024-sha256-aes128-cbc-pkcs7" of the Secret Service API:
//   - a Diffie-Hellman exchange in the 1024-bit MODP group of RFC 2409 (the Second
//     Oakley Group, generator 2); each side sends g^x mod p as big-endian bytes;
//   - the AES-128 key is HKDF-SHA256 (RFC 5869) of the shared value g^xy mod p, with no
//     salt and no info, 16 bytes long;
//   - each secret travels as AES-128-CBC of its bytes with PKCS#7 padding, under a
//     fresh random 16-byte IV that is sent with it as its parameters.
// Done here with nettle and GMP, which the programs load anyway, so that reading a key
// costs neither another cryptographic library nor its start-up. Every secret value
// (the private exponent, the shared value, the AES key, a secret opened) lives in
// SecretBuffer pages; the exponentiations with the private exponent are GMP's
// side-channel-silent mpn_sec_powm, working in scratch space of those pages, so no
// GMP allocation ever holds a secret.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quarnel/base/error.h"
#include "quarnel/sdk/secret_buffer.h"

namespace quarnel {

inline constexpr char kTransferAlgorithm[] = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// The AES-128 key of one transfer session, in a SecretBuffer (locked, wiped when
// destroyed). Move-only.
class TransferKey {
 public:
  // Copies the 16 bytes in. Precondition: `bytes` holds 16 bytes. When no locked page
  // can be had the key is empty (valid() is false) and nothing can be sealed with it.
  explicit TransferKey(std::span<const std::uint8_t, 16> bytes);

  [[nodiscard]] bool valid() const { return bytes_.size() == 16; }
  // The 16 key bytes. Precondition: valid().
  [[nodiscard]] std::span<const std::uint8_t, 16> bytes() const {
    return std::span<const std::uint8_t, 16>(bytes_.bytes(), 16);
  }

 private:
  SecretBuffer bytes_;
};

// Our side of the key exchange: a private exponent and its public value.
// Not copyable; the exponent lives in a SecretBuffer and is wiped with it.
class TransferKeyExchange {
 public:
  // A private exponent of 1024 bits from the operating system's random source.
  // Error: "cannot generate a transfer session key".
  [[nodiscard]] static Result<TransferKeyExchange> generate();
  // A fixed exponent (big-endian bytes, 1 to 128 of them), for tests.
  [[nodiscard]] static TransferKeyExchange fromExponent(std::span<const std::uint8_t> exponent);

  // g^x mod p, big-endian, without leading zero bytes.
  [[nodiscard]] std::vector<std::uint8_t> publicKey() const;

  // The session key agreed with the peer's public value y (big-endian bytes).
  // Errors: "the keyring sent an invalid session key" unless 1 < y < p - 1; "cannot
  // allocate memory for the session key" when no locked page can be had.
  [[nodiscard]] Result<TransferKey> agree(std::span<const std::uint8_t> peerPublic) const;

 private:
  explicit TransferKeyExchange(SecretBuffer exponent) : exponent_(std::move(exponent)) {}
  SecretBuffer exponent_;
};

// A secret as it travels: the IV (its parameters) and the ciphertext.
struct SealedSecret {
  std::vector<std::uint8_t> iv;
  std::vector<std::uint8_t> ciphertext;
};

// Encrypts `plain` under `key` with a fresh random IV. The padded text is built in
// locked memory and wiped. Errors: "cannot generate a transfer session key" when the
// random source fails; "cannot allocate memory for the secret".
[[nodiscard]] Result<SealedSecret> sealSecret(const TransferKey& key, std::string_view plain);

// Decrypts a secret sealed under `key` into locked memory, checking its padding.
// Error: "the keyring sent a secret that cannot be decrypted" for an IV that is not 16
// bytes, a ciphertext that is empty or not whole blocks, or padding that is not PKCS#7.
[[nodiscard]] Result<SecretBuffer> openSecret(const TransferKey& key,
                                              std::span<const std::uint8_t> iv,
                                              std::span<const std::uint8_t> ciphertext);

}  // namespace quarnel
