// Signer profiles, the payment signer, and the keyring store that holds one
// secp256k1 private key per profile in the OS keyring (Secret Service).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quarnel/address.h"
#include "quarnel/error.h"
#include "quarnel/hash32.h"
#include "quarnel/private_key.h"

namespace quarnel {

struct TypedData;  // quarnel/eip712.h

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

// An in-memory secp256k1 signer. It owns its PrivateKey (locked, left out of core
// dumps, wiped on destruction) and signs EIP-712 digests with RFC 6979 nonces and low s.
// Thread safety: every member may be called from any number of threads at once.
class PaymentSigner {
 public:
  // PrivateKey::parse(text), then fromKey. The error's text never contains the key.
  [[nodiscard]] static Result<std::shared_ptr<PaymentSigner>> fromKeyText(std::string_view text);
  // The signer of a key; its address is derived here, once.
  // Error: "cannot derive the public key" (not expected for a parsed key).
  [[nodiscard]] static Result<std::shared_ptr<PaymentSigner>> fromKey(PrivateKey key);

  PaymentSigner(const PaymentSigner&) = delete;
  PaymentSigner& operator=(const PaymentSigner&) = delete;
  ~PaymentSigner();

  // The last 20 bytes of keccak256 of the uncompressed public key (without its 0x04).
  [[nodiscard]] const Address& address() const { return address_; }
  // The address's EIP-55 text, made once.
  [[nodiscard]] const std::string& addressText() const { return addressText_; }
  // A recoverable ECDSA signature {r, s, v = 27 + recovery id} of a 32-byte digest.
  // Error: "failed to sign digest" (not expected for a valid key).
  [[nodiscard]] Result<Signature> signDigest(const Hash32& digest) const;
  // signDigest(typedDataDigest(data)); errors are those of the EIP-712 encoding.
  [[nodiscard]] Result<Signature> signTypedData(const TypedData& data) const;

 private:
  explicit PaymentSigner(PrivateKey key) : key_(std::move(key)) {}
  PrivateKey key_;
  Address address_;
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

// Opening the keyring connection ahead of the first keyring operation, so that loading
// the libraries, connecting to the bus and the key exchange of the transfer session
// overlap with what the caller does meanwhile (a paid call's catalogue reads).
class KeyringWarmUp {
 public:
  // Nothing to wait for.
  KeyringWarmUp() = default;
  KeyringWarmUp(KeyringWarmUp&&) = default;
  KeyringWarmUp& operator=(KeyringWarmUp&&) = delete;
  KeyringWarmUp(const KeyringWarmUp&) = delete;
  KeyringWarmUp& operator=(const KeyringWarmUp&) = delete;
  ~KeyringWarmUp() { wait(); }

  // When the process has no keyring connection yet and no warm-up is under way, opens
  // the connection and its transfer session on a thread of their own. Nothing is
  // unlocked, searched or read, so no unlock prompt can show; a failure is dropped, and
  // the keyring operation that needs the connection opens it again and reports its own
  // error. A keyring operation meanwhile waits for the opening. Never fails: without a
  // thread the connection opens when it is first needed.
  [[nodiscard]] static KeyringWarmUp start();

  // Returns once this warm-up has ended; at once when there is none.
  void wait();

 private:
  std::thread thread_;
};

}  // namespace quarnel
