// Signer profiles, the payment signer, and the keyring store that holds one
// secp256k1 private key per profile in the OS keyring (Secret Service).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarnel/eip712.h"
#include "quarnel/error.h"
#include "quarnel/evm.h"
#include "quarnel/secret_buffer.h"

namespace quarnel {

inline constexpr std::string_view kKeyringService = "quarnel.evm-signer";
inline constexpr std::string_view kDefaultProfile = "default";

// Text: "signer is not configured; run `quarnel signer import` in a trusted terminal".
extern const ErrorKind ErrSignerNotConfigured;

// "^[A-Za-z0-9._-]{1,64}$"; neither trims nor defaults.
[[nodiscard]] Result<void> ValidateProfile(std::string_view profile);

struct SignerStatus {
  std::string Profile;
  bool Configured = false;
  std::string Address;  // omitted from JSON when empty
  std::string Storage = "os-keyring";
};

// An in-memory secp256k1 signer. It holds the private scalar in a SecretBuffer of its
// own (locked, left out of core dumps, wiped on destruction) and signs EIP-712 digests with RFC 6979 nonces and low s.
class PaymentSigner {
 public:
  // Key text: optional "0x" (lower-case x, only when longer than one character),
  // then exactly 64 hexadecimal digits of a scalar 0 < d < n. The error's text
  // never contains the key.
  [[nodiscard]] static Result<std::shared_ptr<PaymentSigner>> fromKeyText(std::string_view text);

  PaymentSigner(const PaymentSigner&) = delete;
  PaymentSigner& operator=(const PaymentSigner&) = delete;
  ~PaymentSigner();

  // EIP-55 mixed-case address text.
  [[nodiscard]] const std::string& address() const { return addressText_; }
  [[nodiscard]] const quarnel::Address& addressBytes() const { return address_; }
  [[nodiscard]] Result<Signature> signDigest(const Bytes32& digest) const;
  [[nodiscard]] Result<Signature> signTypedData(const TypedData& data) const;

 private:
  PaymentSigner() : key_(32) {}
  SecretBuffer key_;
  quarnel::Address address_{};
  std::string addressText_;
};

// For programs started with a stripped environment (MCP clients pass their servers
// little more than HOME and PATH): when DBUS_SESSION_BUS_ADDRESS is unset or empty,
// looks for the user's session bus where desktop sessions put it, $XDG_RUNTIME_DIR/bus
// then /run/user/<uid>/bus, taking only a socket owned by the user in a directory only
// the user may write to (never through a symbolic link), and sets the variable to it.
// Returns the address it set, or nothing. It changes the process environment, so call
// it at the start of main, before any other thread exists.
std::optional<std::string> UseUserSessionBus();

// Where the keyring store's operations go: the session bus address (the value of
// DBUS_SESSION_BUS_ADDRESS, empty when GLib found the bus by itself) and the collection
// it chooses.
struct KeyringLocation {
  std::string Bus;
  std::string Collection;
};

// The keyring-backed store. It has no state: every operation goes to the keyring.
// Import and Signer (so Status too) mark the process not dumpable before a key
// reaches memory (KeepProcessMemoryPrivate).
class KeyringSignerStore {
 public:
  [[nodiscard]] Result<SignerStatus> Import(std::string_view profile,
                                            std::string_view privateKey) const;
  [[nodiscard]] Result<std::shared_ptr<PaymentSigner>> Signer(std::string_view profile) const;
  [[nodiscard]] Result<SignerStatus> Status(std::string_view profile) const;
  [[nodiscard]] Result<void> Delete(std::string_view profile) const;
  // Connects to the keyring (once per process, as every operation does) and reports where.
  [[nodiscard]] Result<KeyringLocation> Locate() const;
};

}  // namespace quarnel
