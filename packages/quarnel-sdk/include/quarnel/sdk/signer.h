// Signer profiles, the payment signer, and the keyring store that holds one
// secp256k1 private key per profile in the OS keyring (Secret Service).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quarnel/sdk/address.h"
#include "quarnel/base/error.h"
#include "quarnel/sdk/hash32.h"
#include "quarnel/sdk/private_key.h"

namespace quarnel {

struct TypedData;  // quarnel/eip712.h

// The "service" attribute of every keyring item of this system; a profile's item has
// its name as the "username" attribute.
inline constexpr std::string_view kKeyringService = "quarnel.evm-signer";
// The profile used when none is named.
inline constexpr std::string_view kDefaultProfile = "default";

// Text: "signer is not configured; run `quarnel signer import` in a trusted terminal".
extern const ErrorKind ErrSignerNotConfigured;

// Succeeds for a name matching "^[A-Za-z0-9._-]{1,64}$"; neither trims nor defaults.
// Error: "profile must contain 1 to 64 letters, numbers, dots, underscores, or
// hyphens". Thread safety: a pure function.
[[nodiscard]] Result<void> ValidateProfile(std::string_view profile);

// What the keyring holds for one profile.
struct SignerStatus {
  std::string Profile;
  bool Configured = false;  // the profile has a key
  std::string Address;      // the key's EIP-55 address; omitted from JSON when empty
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
[[nodiscard]] std::optional<std::string> UseUserSessionBus();

// Where the keyring store's operations go: the session bus address (the value of
// DBUS_SESSION_BUS_ADDRESS, empty when the store found the user's bus socket by itself)
// and the collection it chooses.
struct KeyringLocation {
  std::string Bus;
  std::string Collection;
};

// The keyring-backed store. It has no state: every operation goes to the keyring.
// Import and Signer (so Status too) mark the process not dumpable before a key
// reaches memory (KeepProcessMemoryPrivate).
// Every operation first connects to the Secret Service on the session bus (its own
// D-Bus client: no library is loaded), once per process (a failure is not kept: the
// next operation tries again). Secrets travel on the bus only encrypted (the
// Secret Service's dh-ietf1024-sha256-aes128-cbc-pkcs7 transfer). Errors that any of
// them may give: the bus's or the keyring's own text, or "cannot connect to the
// Secret Service"; while unlocking, "failed to unlock correct
// collection '<path>'"; a profile with several items in the collection, "the keyring
// holds <n> items for profile '<profile>', so it cannot tell which key pays; keep one
// and remove the others with the keyring's own tool" (Signer, Status and Delete); a
// prompt that cannot run, "the keyring prompt failed" or the
// keyring's text. A prompt the user dismisses fails Import and Delete with "the keyring
// prompt was dismissed" (the item was not written or deleted), and an unlock with the
// unlock's error. No operation has a time limit: each call to the bus or the service
// waits for its answer, and a prompt for the user's, unless the Secret Service leaves
// the bus meanwhile ("the Secret Service left the bus during its prompt"). An error that means
// the keyring cannot be reached has a kind that failureDetails recognises, and gets its
// hint there.
// Thread safety: any number of threads may use any number of stores at once. Their
// D-Bus calls share the one connection; an operation that waits for a prompt's answer
// holds up no other operation.
class KeyringSignerStore {
 public:
  // Stores the key of a profile, replacing any key it had, and returns its status
  // (configured, with the key's address). The key text is trimmed of white space and
  // "0x" is put in front when missing; it must then parse as a PrivateKey. The keyring
  // may show an unlock prompt. Errors: ValidateProfile's; "cannot allocate memory for
  // the private key"; "private key is not a valid EVM signing key" (the reason is left
  // out, so that no part of the key is shown); "store signer in operating-system
  // keyring: " and the keyring's error.
  [[nodiscard]] Result<SignerStatus> Import(std::string_view profile,
                                            std::string_view privateKey) const;
  // The signer of the key stored for a profile, read exactly as stored. Errors:
  // ValidateProfile's; "read signer from operating-system keyring: " and the keyring's
  // error; ErrSignerNotConfigured when the profile has no key; "stored signer is
  // invalid; delete and import it again".
  [[nodiscard]] Result<std::shared_ptr<PaymentSigner>> Signer(std::string_view profile) const;
  // Signer(profile) as a status: not configured (and no error) when the profile has no
  // key. Errors: those of Signer, but for ErrSignerNotConfigured.
  [[nodiscard]] Result<SignerStatus> Status(std::string_view profile) const;
  // Removes the profile's key; succeeds when there is none. The keyring may show a
  // prompt. Errors: ValidateProfile's; "cannot delete keyring item" or the keyring's
  // error (also of the search that finds the item).
  [[nodiscard]] Result<void> Delete(std::string_view profile) const;
  // Connects to the keyring (once per process, as every operation does) and reports where.
  // Reads no key and shows no prompt.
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
  // Leaves a warm-up that has not ended to end on its own: the process may exit
  // meanwhile, as the warm-up reads and holds nothing.
  ~KeyringWarmUp();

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
