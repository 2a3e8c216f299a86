// KeyringSignerStore over the Secret Service API (libsecret on the D-Bus session bus).
// One item per profile: attributes "service" and "username" only, no schema attribute,
// written in one CreateItem call. (gnome-keyring shows "xdg:schema" =
// "org.freedesktop.Secret.Generic" on any item it has re-read from its file: its name
// for the generic item type, not an attribute stored.)
#define SECRET_API_SUBJECT_TO_CHANGE 1  // the object-path calls of secret-paths.h
#include <libsecret/secret.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <cstdlib>

#include "keyring_reach.h"
#include "quarnel/signer.h"
#include "quarnel/text.h"

namespace quarnel {

const ErrorKind ErrKeyringUnreachable{"the Secret Service cannot be reached"};

namespace {

constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kDefaultCollection[] = "/org/freedesktop/secrets/aliases/default";
constexpr char kContentType[] = "text/plain; charset=utf8";
// Waiting for the keyring has no time limit, also while it shows an unlock prompt.
constexpr int kNoTimeout = G_MAXINT;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

// Errors that mean the Secret Service is not there to answer.
bool isUnreachable(const GError& error) {
  if (error.domain != G_DBUS_ERROR) return false;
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
  ~GErrorSlot() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  [[nodiscard]] bool failed() const { return error_ != nullptr; }
  [[nodiscard]] Error take(std::string_view fallback) {
    std::string text = error_ != nullptr ? std::string(error_->message) : std::string(fallback);
    const bool unreachable = error_ != nullptr && isUnreachable(*error_);
    g_clear_error(&error_);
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
  GErrorSlot error;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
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
  auto* proxy = G_DBUS_PROXY(service);
  GErrorSlot error;
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
      g_dbus_proxy_get_object_path(proxy), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kNoTimeout, nullptr, error.out()));
  if (reply == nullptr) return kDefaultCollection;
  std::unique_ptr<GVariant, VariantUnref> paths(g_variant_get_child_value(reply.get(), 0));
  std::unique_ptr<GVariant, VariantUnref> list(g_variant_get_variant(paths.get()));
  if (!g_variant_is_of_type(list.get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
    return kDefaultCollection;
  }
  const gsize count = g_variant_n_children(list.get());
  for (gsize i = 0; i < count; ++i) {
    const gchar* path = nullptr;
    g_variant_get_child(list.get(), i, "&o", &path);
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
      secret_service_unlock_dbus_paths_sync(service, paths, nullptr, &raw, error.out());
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

// The chosen collection, unlocked.
Result<GRef<SecretCollection>> openCollection(SecretService* service) {
  auto path = unlockPath(service, chooseCollection(service));
  if (!path) return std::unexpected(path.error());
  GErrorSlot error;
  GRef<SecretCollection> collection(secret_collection_new_for_dbus_path_sync(
      service, path->c_str(), SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (collection == nullptr) return fail(error.take("cannot open collection " + quote(*path)));
  return collection;
}

// The two attributes of a profile's item; the texts must outlive the table.
std::unique_ptr<GHashTable, HashTableUnref> itemAttributes(const std::string& profile) {
  std::unique_ptr<GHashTable, HashTableUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<gchar*>("service"),
                      const_cast<gchar*>(kKeyringService.data()));  // a literal: ends in NUL
  g_hash_table_insert(attributes.get(), const_cast<gchar*>("username"),
                      const_cast<gchar*>(profile.c_str()));
  return attributes;
}

// The profile's item in the chosen collection, or null when there is none.
Result<GRef<SecretItem>> findItem(SecretService* service, const std::string& profile) {
  auto collection = openCollection(service);
  if (!collection) return std::unexpected(collection.error());
  auto attributes = itemAttributes(profile);
  GErrorSlot error;
  GList* found = secret_collection_search_sync(collection->get(), nullptr, attributes.get(),
                                               SECRET_SEARCH_NONE, nullptr, error.out());
  if (error.failed()) {
    g_list_free_full(found, g_object_unref);
    return fail(error.take("cannot search the keyring collection"));
  }
  GRef<SecretItem> item;
  if (found != nullptr) item.reset(SECRET_ITEM(g_object_ref(found->data)));
  g_list_free_full(found, g_object_unref);
  return item;
}

Result<void> writeItem(const std::string& profile, std::string_view keyText) {
  auto service = sharedService();
  if (!service) return std::unexpected(service.error());
  auto collection = openCollection(*service);
  if (!collection) return std::unexpected(collection.error());
  auto attributes = itemAttributes(profile);
  const std::string label =
      "Password for '" + profile + "' on '" + std::string(kKeyringService) + "'";
  // libsecret copies the secret into its own memory, which it wipes when freed.
  std::unique_ptr<SecretValue, SecretValueUnref> value(
      secret_value_new(keyText.data(), static_cast<gssize>(keyText.size()), kContentType));
  GErrorSlot error;
  GRef<SecretItem> item(secret_item_create_sync(collection->get(), nullptr, attributes.get(),
                                                label.c_str(), value.get(),
                                                SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
  if (item == nullptr) return fail(error.take("cannot create keyring item"));
  return {};
}

using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The secret of the profile's item, or null when the profile has no item.
Result<SecretValuePtr> readSecret(const std::string& profile) {
  auto service = sharedService();
  if (!service) return std::unexpected(service.error());
  auto item = findItem(*service, profile);
  if (!item) return std::unexpected(item.error());
  if (*item == nullptr) return SecretValuePtr();
  auto unlocked = unlockPath(*service, g_dbus_proxy_get_object_path(G_DBUS_PROXY(item->get())));
  if (!unlocked) return std::unexpected(unlocked.error());
  GErrorSlot error;
  if (!secret_item_load_secret_sync(item->get(), nullptr, error.out())) {
    return fail(error.take("cannot read the keyring item's secret"));
  }
  SecretValuePtr value(secret_item_get_secret(item->get()));
  if (value == nullptr) return fail("the keyring item has no secret");
  return value;
}

// The status of a profile with the given signer, or without one.
SignerStatus statusOf(std::string_view profile, const PaymentSigner* signer) {
  SignerStatus status;
  status.Profile = std::string(profile);
  status.Configured = signer != nullptr;
  if (signer != nullptr) status.Address = signer->address();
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
  const gchar* text = secret_value_get(secret->get(), &size);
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
  if (*item == nullptr) return {};
  GErrorSlot error;
  if (!secret_item_delete_sync(item->get(), nullptr, error.out())) {
    return fail(error.take("cannot delete keyring item"));
  }
  return {};
}

}  // namespace quarnel
