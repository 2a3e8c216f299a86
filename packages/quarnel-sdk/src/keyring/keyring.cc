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

#include "keyring/keyring_reach.h"
#include "keyring/secret_library.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"

namespace quarnel {

const ErrorKind ErrKeyringUnreachable{"the Secret Service cannot be reached"};

namespace {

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
  [[nodiscard]] Error take(std::string_view fallback) {
    std::string text = error_ != nullptr ? std::string(error_->message) : std::string(fallback);
    const bool unreachable = error_ != nullptr && isUnreachable(*error_);
    if (error_ != nullptr) lib().g_clear_error(&error_);
    return unreachable ? Error(ErrKeyringUnreachable, std::move(text)) : Error(std::move(text));
  }

 private:
  GError* error_ = nullptr;
};

struct SharedService {
  SecretService* service;
  std::string busAddress;
};

// The one Secret Service connection of the process, opened under a lock on first
// use and kept until the process ends. A failed opening is not kept: the next
// operation tries again.
Result<const SharedService*> sharedConnection() {
  static std::atomic<const SharedService*> shared{nullptr};
  static std::mutex opening;
  if (const SharedService* s = shared.load(std::memory_order_acquire)) return s;
  std::lock_guard lock(opening);
  if (const SharedService* s = shared.load(std::memory_order_relaxed)) return s;
  if (auto loaded = secretLibrary(); !loaded) return fail(loaded.error());
  GErrorSlot error;
  SecretService* service = lib().secret_service_open_sync(lib().secret_service_get_type(), nullptr,
                                                    SECRET_SERVICE_NONE, nullptr, error.out());
  if (service == nullptr) {
    return fail(unreachable(error.take("cannot connect to the Secret Service")));
  }
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const auto* opened = new SharedService{service, named != nullptr ? named : ""};
  shared.store(opened, std::memory_order_release);
  return opened;
}

Result<SecretService*> sharedService() {
  auto shared = sharedConnection();
  if (!shared) return std::unexpected(shared.error());
  return (*shared)->service;
}

// The login collection when the service lists it, else the default alias (also
// when the Collections property cannot be read).
std::string chooseCollection(SecretService* service) {
  auto* proxy = reinterpret_cast<GDBusProxy*>(service);
  GErrorSlot error;
  std::unique_ptr<GVariant, VariantUnref> reply(lib().g_dbus_connection_call_sync(
      lib().g_dbus_proxy_get_connection(proxy), lib().g_dbus_proxy_get_name(proxy),
      lib().g_dbus_proxy_get_object_path(proxy), "org.freedesktop.DBus.Properties", "Get",
      lib().g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
      variantType("(v)"), G_DBUS_CALL_FLAGS_NONE, kNoTimeout, nullptr, error.out()));
  if (reply == nullptr) return kDefaultCollection;
  std::unique_ptr<GVariant, VariantUnref> paths(lib().g_variant_get_child_value(reply.get(), 0));
  std::unique_ptr<GVariant, VariantUnref> list(lib().g_variant_get_variant(paths.get()));
  if (!lib().g_variant_is_of_type(list.get(), variantType("ao"))) {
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
  if (reply == nullptr) {
    if (error.failed()) lib().g_dbus_error_strip_remote_error(*error.out());
    return fail(error.take(fallback));
  }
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

// The path of the profile's item in the chosen collection, unlocked; empty when there
// is none.
Result<std::string> findItem(SecretService* service, const std::string& profile) {
  auto collection = unlockPath(service, chooseCollection(service));
  if (!collection) return std::unexpected(collection.error());
  auto found = callSecrets(service, *collection, "org.freedesktop.Secret.Collection",
                           "SearchItems", lib().g_variant_new("(@a{ss})", itemAttributes(profile)),
                           variantType("(ao)"), "cannot search the keyring collection");
  if (!found) return std::unexpected(found.error());
  VariantPtr paths(lib().g_variant_get_child_value(found->get(), 0));
  if (lib().g_variant_n_children(paths.get()) == 0) return std::string();
  const gchar* first = nullptr;
  lib().g_variant_get_child(paths.get(), 0, "&o", &first);
  return std::string(first);
}

Result<void> writeItem(const std::string& profile, std::string_view keyText) {
  auto service = sharedService();
  if (!service) return std::unexpected(service.error());
  auto collection = unlockPath(*service, chooseCollection(*service));
  if (!collection) return std::unexpected(collection.error());
  auto session = transferSession(*service);
  if (!session) return std::unexpected(session.error());
  const std::string label =
      "Password for '" + profile + "' on '" + std::string(kKeyringService) + "'";
  // libsecret copies the secret into its own locked memory, which it wipes when freed.
  SecretValuePtr value(
      lib().secret_value_new(keyText.data(), static_cast<gssize>(keyText.size()), kContentType));
  GVariant* secret = lib().secret_service_encode_dbus_secret(*service, value.get());
  if (secret == nullptr) return fail("cannot encode the secret for the keyring");
  GVariantBuilder properties;
  lib().g_variant_builder_init(&properties, variantType("a{sv}"));
  lib().g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        lib().g_variant_new_string(label.c_str()));
  lib().g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        itemAttributes(profile));
  auto created = callSecrets(*service, *collection, "org.freedesktop.Secret.Collection",
                             "CreateItem",
                             lib().g_variant_new("(a{sv}@(oayays)b)", &properties, secret, TRUE),
                             variantType("(oo)"), "cannot create keyring item");
  if (!created) return std::unexpected(created.error());
  const gchar* prompt = nullptr;
  lib().g_variant_get_child(created->get(), 1, "&o", &prompt);
  return runPrompt(*service, prompt);
}

// The secret of the profile's item, or null when the profile has no item.
Result<SecretValuePtr> readSecret(const std::string& profile) {
  auto service = sharedService();
  if (!service) return std::unexpected(service.error());
  auto item = findItem(*service, profile);
  if (!item) return std::unexpected(item.error());
  if (item->empty()) return SecretValuePtr();
  auto session = transferSession(*service);
  if (!session) return std::unexpected(session.error());
  auto unlocked = unlockPath(*service, *item);
  if (!unlocked) return std::unexpected(unlocked.error());
  auto reply = callSecrets(*service, *item, "org.freedesktop.Secret.Item", "GetSecret",
                           lib().g_variant_new("(o)", *session), variantType("((oayays))"),
                           "cannot read the keyring item's secret");
  if (!reply) return std::unexpected(reply.error());
  VariantPtr secret(lib().g_variant_get_child_value(reply->get(), 0));
  SecretValuePtr value(lib().secret_service_decode_dbus_secret(*service, secret.get()));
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
  if (auto valid = ValidateProfile(profile); !valid) return std::unexpected(valid.error());
  KeepProcessMemoryPrivate();
  const std::string_view trimmed = trimSpace(privateKey);
  SecretBuffer keyText(trimmed.size() + 2);
  if ((!trimmed.starts_with("0x") && !keyText.append("0x")) || !keyText.append(trimmed)) {
    return fail("cannot allocate memory for the private key");
  }
  auto signer = PaymentSigner::fromKeyText(keyText.view());
  if (!signer) return fail("private key is not a valid EVM signing key");
  if (auto written = writeItem(std::string(profile), keyText.view()); !written) {
    return fail(Error::wrap("store signer in operating-system keyring: ", written.error()));
  }
  return statusOf(profile, signer->get());
}

Result<std::shared_ptr<PaymentSigner>> KeyringSignerStore::Signer(std::string_view profile) const {
  if (auto valid = ValidateProfile(profile); !valid) return std::unexpected(valid.error());
  KeepProcessMemoryPrivate();
  auto secret = readSecret(std::string(profile));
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
    if (!signer.error().is(ErrSignerNotConfigured)) return std::unexpected(signer.error());
    return statusOf(profile, nullptr);
  }
  return statusOf(profile, signer->get());
}

Result<KeyringLocation> KeyringSignerStore::Locate() const {
  auto shared = sharedConnection();
  if (!shared) return std::unexpected(shared.error());
  return KeyringLocation{.Bus = (*shared)->busAddress,
                         .Collection = chooseCollection((*shared)->service)};
}

Result<void> KeyringSignerStore::Delete(std::string_view profile) const {
  if (auto valid = ValidateProfile(profile); !valid) return std::unexpected(valid.error());
  auto service = sharedService();
  if (!service) return std::unexpected(service.error());
  auto item = findItem(*service, std::string(profile));
  if (!item) return std::unexpected(item.error());
  if (item->empty()) return {};
  auto deleted = callSecrets(*service, *item, "org.freedesktop.Secret.Item", "Delete", nullptr,
                             variantType("(o)"), "cannot delete keyring item");
  if (!deleted) return std::unexpected(deleted.error());
  const gchar* prompt = nullptr;
  lib().g_variant_get_child(deleted->get(), 0, "&o", &prompt);
  return runPrompt(*service, prompt);
}

}  // namespace quarnel
