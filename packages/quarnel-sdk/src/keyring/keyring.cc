// KeyringSignerStore over the Secret Service API, spoken with GIO's D-Bus client on the
// session bus. One item per profile: attributes "service" and "username" only, no
// schema attribute, written in one CreateItem call. (gnome-keyring shows "xdg:schema" =
// "org.freedesktop.Secret.Generic" on any item it has re-read from its file: its name
// for the generic item type, not an attribute stored.) Secrets travel encrypted in a
// transfer session of our own (transfer_session.h). GIO is reached through
// gio_library.h, loaded when the first keyring operation opens the connection.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "keyring/gio_library.h"
#include "keyring/keyring_reach.h"
#include "keyring/transfer_session.h"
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
const GioLibrary& lib() { return **gioLibrary(); }

constexpr char kSecretsName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kDefaultCollection[] = "/org/freedesktop/secrets/aliases/default";
constexpr char kContentType[] = "text/plain; charset=utf8";
// Waiting for the keyring has no time limit, also while it shows an unlock prompt.
constexpr int kNoTimeout = G_MAXINT;

struct VariantUnref {
  void operator()(GVariant* value) const { lib().g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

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

// One method call on the bus connection, to `destination`.
Result<VariantPtr> callOn(GDBusConnection* bus, const char* destination, const char* path,
                          const char* interface, const char* method, GVariant* arguments,
                          const GVariantType* replyType, std::string_view fallback) {
  GErrorSlot error;
  VariantPtr reply(lib().g_dbus_connection_call_sync(bus, destination, path, interface, method,
                                                     arguments, replyType,
                                                     G_DBUS_CALL_FLAGS_NONE, kNoTimeout,
                                                     nullptr, error.out()));
  if (reply == nullptr) return fail(error.take(fallback, true));
  return reply;
}

// The service's Collections property (type ao), or the call's error.
Result<VariantPtr> readCollections(GDBusConnection* bus, const char* destination) {
  QUARNEL_TRY(VariantPtr reply,
              callOn(bus, destination, kServicePath, "org.freedesktop.DBus.Properties", "Get",
                          lib().g_variant_new("(ss)", "org.freedesktop.Secret.Service",
                                              "Collections"),
                          variantType("(v)"), "cannot read the keyring's collections"));
  VariantPtr boxed(lib().g_variant_get_child_value(reply.get(), 0));
  return VariantPtr(lib().g_variant_get_variant(boxed.get()));
}

// The login collection when the list names it, else the default alias (also when
// there is no list, or it is not a list of paths).
std::string collectionIn(GVariant* list) {
  if (list == nullptr || !lib().g_variant_is_of_type(list, variantType("ao"))) {
    return kDefaultCollection;
  }
  const gsize count = lib().g_variant_n_children(list);
  for (gsize i = 0; i < count; ++i) {
    const gchar* path = nullptr;
    lib().g_variant_get_child(list, i, "&o", &path);
    if (std::strcmp(path, kLoginCollection) == 0) return kLoginCollection;
  }
  return kDefaultCollection;
}

// The transfer session of a connection: its object path and the key agreed for it.
struct TransferSession {
  std::string path;
  TransferKey key;
};

struct SharedService {
  GDBusConnection* bus = nullptr;
  std::string busAddress;
  // The unique bus name of the Secret Service when the connection opened. Calls go to
  // it, not to the well-known name: a keyring daemon that was restarted has another
  // name and none of the old one's sessions, so calls to the old one fail as
  // unreachable and the connection is let go.
  std::string owner;
  // The collection chosen from the Collections property read when the connection
  // opened; it answers the first operation's question, later ones ask the service.
  // Empty when the property could not be read then.
  std::string openingCollection;
  mutable std::atomic<bool> openingFresh{true};
  // The transfer session, opened once (under the lock) and kept with the connection.
  mutable std::mutex sessionLock;
  mutable std::optional<TransferSession> session;
};

// One method call of the Secret Service that the connection knows.
Result<VariantPtr> callSecrets(const SharedService& shared, const char* path,
                               const char* interface, const char* method, GVariant* arguments,
                               const GVariantType* replyType, std::string_view fallback) {
  return callOn(shared.bus, shared.owner.c_str(), path, interface, method, arguments, replyType,
                fallback);
}

std::atomic<const SharedService*> sharedNow{nullptr};
std::mutex opening;

// The one Secret Service connection of the process, opened under a lock on first
// use and kept until the process ends or it is found stale. Opening reads the
// service's Collections property, so a service that is not there fails it. A failed
// opening is not kept: the next operation tries again.
Result<const SharedService*> sharedConnection() {
  if (const SharedService* s = sharedNow.load(std::memory_order_acquire)) return s;
  std::lock_guard lock(opening);
  if (const SharedService* s = sharedNow.load(std::memory_order_relaxed)) return s;
  if (auto loaded = gioLibrary(); !loaded) return fail(loaded.error());
  GErrorSlot error;
  GDBusConnection* bus = lib().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (bus == nullptr) return fail(unreachable(error.take("cannot connect to the Secret Service")));
  // A session bus that goes away must not end the process (GLib's default for its
  // shared bus connection): the next keyring operation connects again.
  lib().g_dbus_connection_set_exit_on_close(bus, FALSE);
  // Addressed to the well-known name, so that the bus starts a service that can be
  // started on demand.
  auto collections = readCollections(bus, kSecretsName);
  auto owner = [&]() -> Result<VariantPtr> {
    if (!collections && (collections.error().is(ErrKeyringUnreachable) ||
                         collections.error().is(kStaleConnection))) {
      return fail(collections.error());
    }
    return callOn(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetNameOwner", lib().g_variant_new("(s)", kSecretsName), variantType("(s)"),
                  "cannot connect to the Secret Service");
  }();
  if (!owner) {
    lib().g_object_unref(bus);
    return fail(unreachable(owner.error()));
  }
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto* opened = new SharedService();
  opened->bus = bus;
  opened->busAddress = named != nullptr ? named : "";
  const gchar* ownerName = nullptr;
  lib().g_variant_get_child(owner->get(), 0, "&s", &ownerName);
  opened->owner = ownerName;
  if (collections) opened->openingCollection = collectionIn(collections->get());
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
  auto shared = sharedConnection();
  if (!shared) return std::unexpected(shared.error());
  auto result = operation(**shared);
  if (!result &&
      (result.error().is(kStaleConnection) || result.error().is(ErrKeyringUnreachable))) {
    forgetConnection(*shared);
  }
  return result;
}

// The login collection when the service lists it, else the default alias (also
// when the Collections property cannot be read). The first operation on a connection
// takes the answer read when it opened.
std::string chooseCollection(const SharedService& shared) {
  if (shared.openingFresh.exchange(false) && !shared.openingCollection.empty()) {
    return shared.openingCollection;
  }
  auto collections = readCollections(shared.bus, shared.owner.c_str());
  return collectionIn(collections ? collections->get() : nullptr);
}

// Where a prompt's wait stands; filled by the signal handler on the waiting thread.
struct PromptWait {
  bool signalled = false;
  bool released = false;
  GVariant* result = nullptr;  // the Completed signal's result, owned
};

void onPromptSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                    const gchar* signal, GVariant* parameters, gpointer data) {
  auto* wait = static_cast<PromptWait*>(data);
  if (wait->signalled) return;
  wait->signalled = true;
  if (std::strcmp(signal, "Completed") != 0 ||
      !lib().g_variant_is_of_type(parameters, variantType("(bv)"))) {
    return;
  }
  gboolean dismissed = FALSE;
  GVariant* result = nullptr;
  lib().g_variant_get(parameters, "(bv)", &dismissed, &result);
  if (dismissed) {
    lib().g_variant_unref(result);
    return;
  }
  wait->result = result;
}

void onPromptReleased(gpointer data) { static_cast<PromptWait*>(data)->released = true; }

// Runs the prompt at `path` unless it is "/": subscribes to the prompt's signals, asks
// it to show, and waits with no time limit for its next signal. Returns the result of
// a Completed prompt that was not dismissed, else null.
Result<VariantPtr> runPrompt(const SharedService& shared, const char* path) {
  if (std::strcmp(path, "/") == 0) return VariantPtr();
  GMainContext* context = lib().g_main_context_new();
  lib().g_main_context_push_thread_default(context);
  PromptWait wait;
  const guint subscription = lib().g_dbus_connection_signal_subscribe(
      shared.bus, shared.owner.c_str(), "org.freedesktop.Secret.Prompt", nullptr, path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onPromptSignal, &wait, onPromptReleased);
  auto shown = callSecrets(shared, path, "org.freedesktop.Secret.Prompt", "Prompt",
                           lib().g_variant_new("(s)", ""), nullptr, "the keyring prompt failed");
  while (shown && !wait.signalled) lib().g_main_context_iteration(context, TRUE);
  lib().g_dbus_connection_signal_unsubscribe(shared.bus, subscription);
  // The handler's data lives on this stack: wait until the subscription lets go of it.
  while (!wait.released) lib().g_main_context_iteration(context, TRUE);
  lib().g_main_context_pop_thread_default(context);
  lib().g_main_context_unref(context);
  VariantPtr result(wait.result);
  if (!shown) return fail(shown.error());
  return result;
}

// Unlocks one object path, running the service's prompt if it asks for one. Exactly
// one path must end up unlocked and, unless the default alias was asked for, it must
// be the path asked for. Returns the unlocked path.
Result<std::string> unlockPath(const SharedService& shared, const std::string& path) {
  const std::string failure = "failed to unlock correct collection '" + path + "'";
  GVariantBuilder paths;
  lib().g_variant_builder_init(&paths, variantType("ao"));
  lib().g_variant_builder_add(&paths, "o", path.c_str());
  QUARNEL_TRY(const VariantPtr reply,
              callSecrets(shared, kServicePath, "org.freedesktop.Secret.Service", "Unlock",
                          lib().g_variant_new("(ao)", &paths), variantType("(aoo)"), failure));
  std::vector<std::string> unlocked;
  const auto collect = [&](GVariant* list) {
    if (list == nullptr || !lib().g_variant_is_of_type(list, variantType("ao"))) return;
    for (gsize i = 0, n = lib().g_variant_n_children(list); i < n; ++i) {
      const gchar* each = nullptr;
      lib().g_variant_get_child(list, i, "&o", &each);
      unlocked.emplace_back(each);
    }
  };
  VariantPtr now(lib().g_variant_get_child_value(reply.get(), 0));
  collect(now.get());
  const gchar* prompt = nullptr;
  lib().g_variant_get_child(reply.get(), 1, "&o", &prompt);
  QUARNEL_TRY(const VariantPtr prompted, runPrompt(shared, prompt));
  collect(prompted.get());
  if (unlocked.size() != 1 || (path != kDefaultCollection && path != unlocked[0])) {
    return fail(failure);
  }
  return unlocked[0];
}

// A byte array as a GVariant "ay".
GVariant* byteArray(std::span<const std::uint8_t> bytes) {
  return lib().g_variant_new_fixed_array(variantType("y"), bytes.data(), bytes.size(), 1);
}

// The bytes of a GVariant "ay" (a view into it).
std::span<const std::uint8_t> bytesOf(GVariant* array) {
  gsize size = 0;
  const void* data = lib().g_variant_get_fixed_array(array, &size, 1);
  return {static_cast<const std::uint8_t*>(data), size};
}

// The transfer session of the shared connection, opened once and kept with it: a
// Diffie-Hellman exchange with the service, so that secrets travel on the bus only
// encrypted (transfer_session.h).
Result<const TransferSession*> transferSession(const SharedService& shared) {
  std::lock_guard lock(shared.sessionLock);
  if (shared.session) return &*shared.session;
  QUARNEL_TRY(const TransferKeyExchange exchange, TransferKeyExchange::generate());
  QUARNEL_TRY(const VariantPtr reply,
              callSecrets(shared, kServicePath, "org.freedesktop.Secret.Service",
                          "OpenSession",
                          lib().g_variant_new("(sv)", kTransferAlgorithm,
                                              byteArray(exchange.publicKey())),
                          variantType("(vo)"), "cannot open a Secret Service session"));
  VariantPtr boxed(lib().g_variant_get_child_value(reply.get(), 0));
  VariantPtr output(lib().g_variant_get_variant(boxed.get()));
  if (!lib().g_variant_is_of_type(output.get(), variantType("ay"))) {
    return fail("the keyring sent an invalid session key");
  }
  QUARNEL_TRY(TransferKey key, exchange.agree(bytesOf(output.get())));
  const gchar* path = nullptr;
  lib().g_variant_get_child(reply.get(), 1, "&o", &path);
  shared.session.emplace(TransferSession{.path = path, .key = key});
  return &*shared.session;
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
  QUARNEL_TRY(const std::string collection, unlockPath(shared, chooseCollection(shared)));
  QUARNEL_TRY(const VariantPtr found,
              callSecrets(shared, collection.c_str(), "org.freedesktop.Secret.Collection",
                          "SearchItems", lib().g_variant_new("(@a{ss})", itemAttributes(profile)),
                          variantType("(ao)"), "cannot search the keyring collection"));
  VariantPtr paths(lib().g_variant_get_child_value(found.get(), 0));
  if (lib().g_variant_n_children(paths.get()) == 0) return std::string();
  const gchar* first = nullptr;
  lib().g_variant_get_child(paths.get(), 0, "&o", &first);
  return std::string(first);
}

Result<void> writeItem(const SharedService& shared, const std::string& profile,
                       std::string_view keyText) {
  QUARNEL_TRY(const std::string collection, unlockPath(shared, chooseCollection(shared)));
  QUARNEL_TRY(const TransferSession* session, transferSession(shared));
  QUARNEL_TRY(const SealedSecret sealed, sealSecret(session->key, keyText));
  GVariant* secret = lib().g_variant_new("(o@ay@ays)", session->path.c_str(),
                                         byteArray(sealed.iv), byteArray(sealed.ciphertext),
                                         kContentType);
  const std::string label =
      "Password for '" + profile + "' on '" + std::string(kKeyringService) + "'";
  GVariantBuilder properties;
  lib().g_variant_builder_init(&properties, variantType("a{sv}"));
  lib().g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              lib().g_variant_new("s", label.c_str()));
  lib().g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                              itemAttributes(profile));
  QUARNEL_TRY(const VariantPtr created,
              callSecrets(shared, collection.c_str(), "org.freedesktop.Secret.Collection",
                          "CreateItem",
                          lib().g_variant_new("(a{sv}@(oayays)b)", &properties, secret, TRUE),
                          variantType("(oo)"), "cannot create keyring item"));
  const gchar* prompt = nullptr;
  lib().g_variant_get_child(created.get(), 1, "&o", &prompt);
  QUARNEL_TRY(runPrompt(shared, prompt));
  return {};
}

Result<VariantPtr> getSecret(const SharedService& shared, const std::string& item,
                             const TransferSession& session) {
  return callSecrets(shared, item.c_str(), "org.freedesktop.Secret.Item", "GetSecret",
                     lib().g_variant_new("(o)", session.path.c_str()),
                     variantType("((oayays))"), "cannot read the keyring item's secret");
}

// The secret of the profile's item, or nothing when the profile has no item.
Result<std::optional<SecretBuffer>> readSecret(const SharedService& shared,
                                               const std::string& profile) {
  QUARNEL_TRY(const std::string item, findItem(shared, profile));
  if (item.empty()) return std::optional<SecretBuffer>();
  QUARNEL_TRY(const TransferSession* session, transferSession(shared));
  // The item is unlocked with its collection in the usual keyrings, so it is asked for
  // its secret at once, and unlocked (with the service's prompt if it shows one) only
  // when the service answers that it is locked.
  auto reply = getSecret(shared, item, *session);
  if (!reply && reply.error().is(kItemLocked)) {
    QUARNEL_TRY(unlockPath(shared, item));
    reply = getSecret(shared, item, *session);
  }
  if (!reply) return std::unexpected(reply.error());
  VariantPtr secret(lib().g_variant_get_child_value(reply->get(), 0));
  VariantPtr parameters(lib().g_variant_get_child_value(secret.get(), 1));
  VariantPtr value(lib().g_variant_get_child_value(secret.get(), 2));
  QUARNEL_TRY(SecretBuffer plain,
              openSecret(session->key, bytesOf(parameters.get()), bytesOf(value.get())));
  return std::optional<SecretBuffer>(std::move(plain));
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
  const std::string name(profile);
  auto written = onSharedConnection(
      [&](const SharedService& shared) { return writeItem(shared, name, keyText.view()); });
  if (!written) {
    return fail(Error::wrap("store signer in operating-system keyring: ", written.error()));
  }
  return statusOf(profile, signer->get());
}

Result<std::shared_ptr<PaymentSigner>> KeyringSignerStore::Signer(std::string_view profile) const {
  if (auto valid = ValidateProfile(profile); !valid) return std::unexpected(valid.error());
  KeepProcessMemoryPrivate();
  const std::string name(profile);
  auto secret = onSharedConnection(
      [&](const SharedService& shared) { return readSecret(shared, name); });
  if (!secret) {
    return fail(Error::wrap("read signer from operating-system keyring: ", secret.error()));
  }
  if (!secret->has_value()) {
    return fail(Error(ErrSignerNotConfigured, std::string(ErrSignerNotConfigured.name)));
  }
  // The stored text exactly as read: nothing is trimmed and no "0x" is added.
  auto signer = PaymentSigner::fromKeyText((*secret)->view());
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
                         .Collection = chooseCollection(**shared)};
}

Result<void> KeyringSignerStore::Delete(std::string_view profile) const {
  if (auto valid = ValidateProfile(profile); !valid) return std::unexpected(valid.error());
  const std::string name(profile);
  return onSharedConnection([&](const SharedService& shared) -> Result<void> {
    QUARNEL_TRY(const std::string item, findItem(shared, name));
    if (item.empty()) return {};
    QUARNEL_TRY(const VariantPtr deleted,
                callSecrets(shared, item.c_str(), "org.freedesktop.Secret.Item", "Delete",
                            nullptr, variantType("(o)"), "cannot delete keyring item"));
    const gchar* prompt = nullptr;
    lib().g_variant_get_child(deleted.get(), 0, "&o", &prompt);
    QUARNEL_TRY(runPrompt(shared, prompt));
    return {};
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
      if (auto shared = sharedConnection()) (void)transferSession(**shared);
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
