// KeyringSignerStore over the Secret Service API (libsecret on the D-Bus session bus).
// One item per profile: attributes "service" and "username" only, no schema attribute,
// written in one CreateItem call. (gnome-keyring shows "xdg:schema" =
// "org.freedesktop.Secret.Generic" on any item it has re-read from its file: its name
// for the generic item type, not an attribute stored.) libsecret and GLib are reached
// through secret_library.h, loaded when the first keyring operation opens the service.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "keyring/keyring_reach.h"
#include "keyring/secret_library.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"

namespace quarnel {

const ErrorKind ErrKeyringUnreachable{"the Secret Service cannot be reached"};

namespace {

// The shared connection can no longer serve: the bus connection has closed, or the
// service does not know the connection's transfer session (its daemon was restarted).
const ErrorKind kStaleConnection{"the keyring connection is stale"};
// The item asked for is locked.
const ErrorKind kItemLocked{"the keyring item is locked"};

// The loaded library functions. Every operation opens the shared connection first,
// which loads them, so they are there whenever this is called.
const SecretLibrary& lib() { return **secretLibrary(); }

constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kDefaultCollection[] = "/org/freedesktop/secrets/aliases/default";
constexpr char kContentType[] = "text/plain; charset=utf8";
// Waiting for the keyring has no time limit, also while it shows an unlock prompt.
constexpr int kNoTimeout = G_MAXINT;

struct StrvFree {
  void operator()(gchar** strv) const { lib().g_strfreev(strv); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { lib().secret_value_unref(value); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { lib().g_variant_unref(value); }
};

// Errors that mean the Secret Service is not there to answer.
bool isUnreachable(const GError& error) {
  if (error.domain != lib().g_dbus_error_quark()) return false;
  switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_FAILED:
      return true;
    default:
      return false;
  }
}

// The D-Bus name of a remote error, or "" for an error of another kind.
std::string remoteErrorName(const GError& error) {
  gchar* name = lib().g_dbus_error_get_remote_error(&error);
  std::string text = name != nullptr ? name : "";
  lib().g_free(name);
  return text;
}

// What a failed call tells about the shared connection and the item.
const ErrorKind* faultOf(const GError& error) {
  if (isUnreachable(error)) return &ErrKeyringUnreachable;
  if (error.domain == lib().g_io_error_quark() && error.code == G_IO_ERROR_CLOSED) {
    return &kStaleConnection;
  }
  const std::string name = remoteErrorName(error);
  if (name == "org.freedesktop.Secret.Error.NoSession") return &kStaleConnection;
  if (name == "org.freedesktop.Secret.Error.IsLocked") return &kItemLocked;
  return nullptr;
}

Error unreachable(const Error& e) {
  return e.is(ErrKeyringUnreachable) ? e : Error(ErrKeyringUnreachable, e.text());
}

// Receives a GError from a GLib call; its message is the keyring's error text.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() {
    if (error_ != nullptr) lib().g_clear_error(&error_);
  }

  GError** out() { return &error_; }
  [[nodiscard]] bool failed() const { return error_ != nullptr; }
  // The error, with the kind that faultOf gives it; `stripRemote` leaves the D-Bus
  // error name out of its text.
  [[nodiscard]] Error take(std::string_view fallback, bool stripRemote = false) {
    if (error_ == nullptr) return Error(std::string(fallback));
    const ErrorKind* fault = faultOf(*error_);
    if (stripRemote) lib().g_dbus_error_strip_remote_error(error_);
    std::string text(error_->message);
    lib().g_clear_error(&error_);
    return fault != nullptr ? Error(*fault, std::move(text)) : Error(std::move(text));
  }

 private:
  GError* error_ = nullptr;
};

struct SharedService {
  SecretService* service;
  std::string busAddress;
  // The service's properties as read when the connection opened. They answer the
  // first operation's question for the collections; later ones ask the service.
  mutable std::atomic<bool> propertiesFresh{true};
};

std::atomic<const SharedService*> sharedNow{nullptr};
std::mutex opening;

// The one Secret Service connection of the process, opened under a lock on first
// use and kept until the process ends or it is found stale. A failed opening is not
// kept: the next operation tries again.
Result<const SharedService*> sharedConnection() {
  if (const SharedService* s = sharedNow.load(std::memory_order_acquire)) return s;
  std::lock_guard lock(opening);
  if (const SharedService* s = sharedNow.load(std::memory_order_relaxed)) return s;
  QUARNEL_TRY(secretLibrary());
  GErrorSlot error;
  SecretService* service = lib().secret_service_open_sync(lib().secret_service_get_type(), nullptr,
                                                    SECRET_SERVICE_NONE, nullptr, error.out());
  if (service == nullptr) {
    return fail(unreachable(error.take("cannot connect to the Secret Service")));
  }
  // A session bus that goes away must not end the process (GLib's default for its
  // shared bus connection): the next keyring operation connects again.
  lib().g_dbus_connection_set_exit_on_close(
      lib().g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(service)), FALSE);
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const auto* opened = new SharedService{service, named != nullptr ? named : ""};
  sharedNow.store(opened, std::memory_order_release);
  return opened;
}

// Drops `stale` as the shared connection, so that the next operation opens a new one.
// It is kept, not freed, for the life of the process: other threads may still be
// using it, and it happens once for each lost connection.
void forgetConnection(const SharedService* stale) {
  static auto* retired = new std::vector<const SharedService*>();  // never destroyed
  std::lock_guard lock(opening);
  if (sharedNow.compare_exchange_strong(stale, nullptr)) retired->push_back(stale);
}

// Runs `operation` once on the shared connection. When that connection turns out to
// be stale or the service it knew has gone, the operation fails and the connection is
// let go, so that the next operation opens a new one: a keyring daemon that was
// restarted, which has a new name on the bus and none of the old one's sessions, is
// reached again. Nothing is retried.
template <class Operation>
auto onSharedConnection(const Operation& operation)
    -> decltype(operation(std::declval<const SharedService&>())) {
  QUARNEL_TRY(const SharedService* shared, sharedConnection());
  auto result = operation(*shared);
  if (!result &&
      (result.error().is(kStaleConnection) || result.error().is(ErrKeyringUnreachable))) {
    forgetConnection(shared);
  }
  return result;
}

// The Collections property of the service: the value read when the connection opened
// for the first operation after it, else a fresh read; null when it cannot be read.
GVariant* collectionsProperty(const SharedService& shared) {
  auto* proxy = reinterpret_cast<GDBusProxy*>(shared.service);
  if (shared.propertiesFresh.exchange(false)) {
    if (GVariant* cached = lib().g_dbus_proxy_get_cached_property(proxy, "Collections")) {
      return cached;
    }
  }
  GErrorSlot error;
  std::unique_ptr<GVariant, VariantUnref> reply(lib().g_dbus_connection_call_sync(
      lib().g_dbus_proxy_get_connection(proxy), lib().g_dbus_proxy_get_name(proxy),
      lib().g_dbus_proxy_get_object_path(proxy), "org.freedesktop.DBus.Properties", "Get",
      lib().g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
      variantType("(v)"), G_DBUS_CALL_FLAGS_NONE, kNoTimeout, nullptr, error.out()));
  if (reply == nullptr) return nullptr;
  std::unique_ptr<GVariant, VariantUnref> value(lib().g_variant_get_child_value(reply.get(), 0));
  return lib().g_variant_get_variant(value.get());
}

// The login collection when the service lists it, else the default alias (also
// when the Collections property cannot be read).
std::string chooseCollection(const SharedService& shared) {
  std::unique_ptr<GVariant, VariantUnref> list(collectionsProperty(shared));
  if (list == nullptr || !lib().g_variant_is_of_type(list.get(), variantType("ao"))) {
    return kDefaultCollection;
  }
  const gsize count = lib().g_variant_n_children(list.get());
  for (gsize i = 0; i < count; ++i) {
    const gchar* path = nullptr;
    lib().g_variant_get_child(list.get(), i, "&o", &path);
    if (std::strcmp(path, kLoginCollection) == 0) return kLoginCollection;
  }
  return kDefaultCollection;
}

// Unlocks one object path, running the service's prompt if it asks for one. Exactly
// one path must end up unlocked and, unless the default alias was asked for, it must
// be the path asked for. Returns the unlocked path.
Result<std::string> unlockPath(SecretService* service, const std::string& path) {
  const gchar* paths[] = {path.c_str(), nullptr};
  gchar** raw = nullptr;
  GErrorSlot error;
  const gint count =
      lib().secret_service_unlock_dbus_paths_sync(service, paths, nullptr, &raw, error.out());
  std::unique_ptr<gchar*, StrvFree> unlocked(raw);
  const std::string failure = "failed to unlock correct collection '" + path + "'";
  if (error.failed()) return fail(error.take(failure));
  if (count != 1 || unlocked == nullptr || unlocked.get()[0] == nullptr ||
      unlocked.get()[1] != nullptr ||
      (path != kDefaultCollection && path != unlocked.get()[0])) {
    return fail(failure);
  }
  return std::string(unlocked.get()[0]);
}

using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// One method call on the service's bus connection: no proxy objects are made, so a
// call leaves nothing behind but what its caller frees.
Result<VariantPtr> callSecrets(SecretService* service, const std::string& path,
                               const char* interface, const char* method, GVariant* arguments,
                               const GVariantType* replyType, std::string_view fallback) {
  GErrorSlot error;
  VariantPtr reply(lib().g_dbus_connection_call_sync(
      lib().g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(service)), "org.freedesktop.secrets", path.c_str(),
      interface, method, arguments, replyType, G_DBUS_CALL_FLAGS_NONE, kNoTimeout, nullptr,
      error.out()));
  if (reply == nullptr) return fail(error.take(fallback, true));
  return reply;
}

// Runs the prompt at `path` unless it is "/"; its outcome is not examined.
Result<void> runPrompt(SecretService* service, const char* path) {
  if (std::strcmp(path, "/") == 0) return {};
  GErrorSlot error;
  VariantPtr outcome(
      lib().secret_service_prompt_at_dbus_path_sync(service, path, nullptr, nullptr, error.out()));
  if (error.failed()) return fail(error.take("the keyring prompt failed"));
  return {};
}

// The transfer session of the shared connection, opened once and kept with it.
Result<const char*> transferSession(SecretService* service) {
  GErrorSlot error;
  if (!lib().secret_service_ensure_session_sync(service, nullptr, error.out())) {
    return fail(error.take("cannot open a Secret Service session"));
  }
  return lib().secret_service_get_session_dbus_path(service);
}

// The two attributes of a profile's item, as a{ss}.
GVariant* itemAttributes(const std::string& profile) {
  GVariantBuilder builder;
  lib().g_variant_builder_init(&builder, variantType("a{ss}"));
  lib().g_variant_builder_add(&builder, "{ss}", "service", std::string(kKeyringService).c_str());
  lib().g_variant_builder_add(&builder, "{ss}", "username", profile.c_str());
  return lib().g_variant_builder_end(&builder);
}

// The path of the profile's item in the chosen collection, which is unlocked; empty
// when there is none.
Result<std::string> findItem(const SharedService& shared, const std::string& profile) {
  SecretService* service = shared.service;
  QUARNEL_TRY(const std::string collection, unlockPath(service, chooseCollection(shared)));
  QUARNEL_TRY(const VariantPtr found,
              callSecrets(service, collection, "org.freedesktop.Secret.Collection", "SearchItems",
                          lib().g_variant_new("(@a{ss})", itemAttributes(profile)),
                          variantType("(ao)"), "cannot search the keyring collection"));
  VariantPtr paths(lib().g_variant_get_child_value(found.get(), 0));
  if (lib().g_variant_n_children(paths.get()) == 0) return std::string();
  const gchar* first = nullptr;
  lib().g_variant_get_child(paths.get(), 0, "&o", &first);
  return std::string(first);
}

Result<void> writeItem(const SharedService& shared, const std::string& profile,
                       std::string_view keyText) {
  SecretService* service = shared.service;
  QUARNEL_TRY(const std::string collection, unlockPath(service, chooseCollection(shared)));
  QUARNEL_TRY(transferSession(service));  // the secret below is encoded for it
  const std::string label =
      "Password for '" + profile + "' on '" + std::string(kKeyringService) + "'";
  // libsecret copies the secret into its own locked memory, which it wipes when freed.
  SecretValuePtr value(
      lib().secret_value_new(keyText.data(), static_cast<gssize>(keyText.size()), kContentType));
  GVariant* secret = lib().secret_service_encode_dbus_secret(service, value.get());
  if (secret == nullptr) return fail("cannot encode the secret for the keyring");
  GVariantBuilder properties;
  lib().g_variant_builder_init(&properties, variantType("a{sv}"));
  lib().g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        lib().g_variant_new_string(label.c_str()));
  lib().g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        itemAttributes(profile));
  QUARNEL_TRY(const VariantPtr created,
              callSecrets(service, collection, "org.freedesktop.Secret.Collection", "CreateItem",
                          lib().g_variant_new("(a{sv}@(oayays)b)", &properties, secret, TRUE),
                          variantType("(oo)"), "cannot create keyring item"));
  const gchar* prompt = nullptr;
  lib().g_variant_get_child(created.get(), 1, "&o", &prompt);
  return runPrompt(service, prompt);
}

Result<VariantPtr> getSecret(SecretService* service, const std::string& item,
                             const char* session) {
  return callSecrets(service, item, "org.freedesktop.Secret.Item", "GetSecret",
                     lib().g_variant_new("(o)", session), variantType("((oayays))"),
                     "cannot read the keyring item's secret");
}

// The secret of the profile's item, or null when the profile has no item.
Result<SecretValuePtr> readSecret(const SharedService& shared, const std::string& profile) {
  SecretService* service = shared.service;
  QUARNEL_TRY(const std::string item, findItem(shared, profile));
  if (item.empty()) return SecretValuePtr();
  QUARNEL_TRY(const char* session, transferSession(service));
  // The item is unlocked with its collection in the usual keyrings, so it is asked for
  // its secret at once, and unlocked (with the service's prompt if it shows one) only
  // when the service answers that it is locked.
  auto reply = getSecret(service, item, session);
  if (!reply && reply.error().is(kItemLocked)) {
    QUARNEL_TRY(unlockPath(service, item));
    reply = getSecret(service, item, session);
  }
  QUARNEL_TRY(reply);
  VariantPtr secret(lib().g_variant_get_child_value(reply->get(), 0));
  SecretValuePtr value(lib().secret_service_decode_dbus_secret(service, secret.get()));
  if (value == nullptr) return fail("the keyring item has no secret");
  return value;
}

// The status of a profile with the given signer, or without one.
SignerStatus statusOf(std::string_view profile, const PaymentSigner* signer) {
  SignerStatus status;
  status.Profile = std::string(profile);
  status.Configured = signer != nullptr;
  if (signer != nullptr) status.Address = signer->addressText();
  return status;
}

}  // namespace

Result<SignerStatus> KeyringSignerStore::Import(std::string_view profile,
                                                std::string_view privateKey) const {
  QUARNEL_TRY(ValidateProfile(profile));
  KeepProcessMemoryPrivate();
  const std::string_view trimmed = trimSpace(privateKey);
  SecretBuffer keyText(trimmed.size() + 2);
  if ((!trimmed.starts_with("0x") && !keyText.append("0x")) || !keyText.append(trimmed)) {
    return fail("cannot allocate memory for the private key");
  }
  auto signer = PaymentSigner::fromKeyText(keyText.view());
  if (!signer) return fail("private key is not a valid EVM signing key");
  const std::string name(profile);
  auto written = onSharedConnection(
      [&](const SharedService& shared) { return writeItem(shared, name, keyText.view()); });
  if (!written) {
    return fail(Error::wrap("store signer in operating-system keyring: ", written.error()));
  }
  return statusOf(profile, signer->get());
}

Result<std::shared_ptr<PaymentSigner>> KeyringSignerStore::Signer(std::string_view profile) const {
  QUARNEL_TRY(ValidateProfile(profile));
  KeepProcessMemoryPrivate();
  const std::string name(profile);
  auto secret = onSharedConnection(
      [&](const SharedService& shared) { return readSecret(shared, name); });
  if (!secret) {
    return fail(Error::wrap("read signer from operating-system keyring: ", secret.error()));
  }
  if (*secret == nullptr) {
    return fail(Error(ErrSignerNotConfigured, std::string(ErrSignerNotConfigured.name)));
  }
  // The stored text exactly as read: nothing is trimmed and no "0x" is added.
  gsize size = 0;
  const gchar* text = lib().secret_value_get(secret->get(), &size);
  auto signer = PaymentSigner::fromKeyText(std::string_view(text, size));
  if (!signer) return fail("stored signer is invalid; delete and import it again");
  return signer;
}

Result<SignerStatus> KeyringSignerStore::Status(std::string_view profile) const {
  auto signer = Signer(profile);
  if (!signer) {
    if (!signer.error().is(ErrSignerNotConfigured)) return fail(signer.error());
    return statusOf(profile, nullptr);
  }
  return statusOf(profile, signer->get());
}

Result<KeyringLocation> KeyringSignerStore::Locate() const {
  QUARNEL_TRY(const SharedService* shared, sharedConnection());
  return KeyringLocation{.Bus = shared->busAddress, .Collection = chooseCollection(*shared)};
}

Result<void> KeyringSignerStore::Delete(std::string_view profile) const {
  QUARNEL_TRY(ValidateProfile(profile));
  const std::string name(profile);
  return onSharedConnection([&](const SharedService& shared) -> Result<void> {
    QUARNEL_TRY(const std::string item, findItem(shared, name));
    if (item.empty()) return {};
    QUARNEL_TRY(const auto deleted,
                callSecrets(shared.service, item, "org.freedesktop.Secret.Item", "Delete",
                            nullptr, variantType("(o)"), "cannot delete keyring item"));
    const gchar* prompt = nullptr;
    lib().g_variant_get_child(deleted.get(), 0, "&o", &prompt);
    return runPrompt(shared.service, prompt);
  });
}

KeyringWarmUp KeyringWarmUp::start() {
  static std::atomic<bool> underWay{false};
  KeyringWarmUp warmUp;
  if (sharedNow.load(std::memory_order_acquire) != nullptr || underWay.exchange(true)) {
    return warmUp;
  }
  try {
    warmUp.thread_ = std::thread([] {
      // Loading the libraries, connecting and the key exchange of the transfer session:
      // nothing is unlocked, searched or read, and a failure is left for the operation
      // that needs the connection to meet and report.
      if (auto shared = sharedConnection()) (void)transferSession((*shared)->service);
      underWay.store(false);
    });
  } catch (const std::system_error&) {
    // No thread: the connection opens when it is first needed, as without a warm-up.
    underWay.store(false);
  }
  return warmUp;
}

void KeyringWarmUp::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quarnel
