// KeyringSignerStore over the Secret Service API, spoken on the session bus with a
// D-Bus client of our own (dbus_connection.h). One item per profile: attributes
// "service" and "username" only, no schema attribute, written in one CreateItem call. (gnome-keyring shows "xdg:schema" =
// "org.freedesktop.Secret.Generic" on any item it has re-read from its file: its name
// for the generic item type, not an attribute stored.) Secrets travel encrypted in a
// transfer session of our own (transfer_session.h). No library is loaded for it.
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

#include "keyring/dbus_connection.h"
#include "keyring/keyring_reach.h"
#include "keyring/secure_wipe.h"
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

constexpr char kSecretsName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kDefaultCollection[] = "/org/freedesktop/secrets/aliases/default";
constexpr char kContentType[] = "text/plain; charset=utf8";
constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";
// A write or a delete whose prompt the user dismissed did not happen.
constexpr char kPromptDismissed[] = "the keyring prompt was dismissed";

using dbus::BodyWriter;
using dbus::Message;
using dbus::MessageType;
using dbus::Value;

// What an error answer tells about the shared connection and the item: the Secret
// Service is not there to answer, it does not know the connection's transfer session
// (its daemon was restarted), or the item is locked.
const ErrorKind* faultOf(std::string_view errorName) {
  if (errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      errorName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      errorName == "org.freedesktop.DBus.Error.NoServer" ||
      errorName == "org.freedesktop.DBus.Error.Disconnected" ||
      errorName.starts_with("org.freedesktop.DBus.Error.Spawn.")) {
    return &ErrKeyringUnreachable;
  }
  if (errorName == "org.freedesktop.Secret.Error.NoSession") return &kStaleConnection;
  if (errorName == "org.freedesktop.Secret.Error.IsLocked") return &kItemLocked;
  return nullptr;
}

Error unreachable(const Error& e) {
  return e.is(ErrKeyringUnreachable) ? e : Error(ErrKeyringUnreachable, e.text());
}

// One method call on the connection. An error answer becomes an error with its message
// (the error's name when it has none) and the kind faultOf gives it; a lost connection
// is a stale one; an answer whose values are not of `replySignature` fails with
// `fallback`. Returns the answer's values; `answeredBy`, when given, is set to the
// answer's sender.
Result<std::vector<Value>> callOn(dbus::Connection& connection, std::string_view destination,
                                  std::string_view path, std::string_view interface,
                                  std::string_view member, std::string_view signature,
                                  std::string body, std::string_view replySignature,
                                  std::string_view fallback,
                                  std::string* answeredBy = nullptr) {
  Message request;
  request.destination = destination;
  request.path = path;
  request.interface = interface;
  request.member = member;
  request.signature = signature;
  request.body = std::move(body);
  auto reply = connection.call(std::move(request));
  if (!reply) return fail(Error(kStaleConnection, reply.error().text()));
  if (answeredBy != nullptr) *answeredBy = reply->sender;
  if (reply->type == MessageType::Error) {
    std::string text = reply->errorName;
    if (reply->signature.starts_with("s")) {
      if (auto values = reply->values(); values && !(*values)[0].text.empty()) {
        text = (*values)[0].text;
      }
    }
    const ErrorKind* fault = faultOf(reply->errorName);
    return fail(fault != nullptr ? Error(*fault, std::move(text)) : Error(std::move(text)));
  }
  if (reply->signature != replySignature) return fail(std::string(fallback));
  auto values = reply->values();
  if (!values) return fail(std::string(fallback));
  return std::move(*values);
}

// A body of one text (signature "s", or "o" for a path).
std::string textBody(std::string_view text) {
  BodyWriter body;
  body.string(text);
  return body.data();
}

// The service's Collections property (a list of paths), or the call's error.
Result<Value> readCollections(dbus::Connection& connection, std::string_view destination,
                              std::string* answeredBy = nullptr) {
  BodyWriter body;
  body.string("org.freedesktop.Secret.Service");
  body.string("Collections");
  QUARNEL_TRY(const std::vector<Value> reply,
              callOn(connection, destination, kServicePath, "org.freedesktop.DBus.Properties",
                     "Get", "ss", body.data(), "v", "cannot read the keyring's collections",
                     answeredBy));
  return reply[0][0];
}

// The login collection when the list names it, else the default alias (also when it
// is not a list of paths).
std::string collectionIn(const Value& list) {
  if (list.type != 'a') return kDefaultCollection;
  for (const Value& path : list.items) {
    if (path.type == 'o' && path.text == kLoginCollection) return kLoginCollection;
  }
  return kDefaultCollection;
}

// The transfer session of a connection: its object path and the key agreed for it.
struct TransferSession {
  std::string path;
  TransferKey key;
};

struct SharedService {
  std::unique_ptr<dbus::Connection> connection;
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
Result<std::vector<Value>> callSecrets(const SharedService& shared, std::string_view path,
                                       std::string_view interface, std::string_view member,
                                       std::string_view signature, std::string body,
                                       std::string_view replySignature,
                                       std::string_view fallback) {
  return callOn(*shared.connection, shared.owner, path, interface, member, signature,
                std::move(body), replySignature, fallback);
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
  auto connection = dbus::Connection::openSession();
  if (!connection) return fail(unreachable(connection.error()));
  // Addressed to the well-known name, so that the bus starts a service that can be
  // started on demand.
  std::string collectionsFrom;
  auto collections = readCollections(**connection, kSecretsName, &collectionsFrom);
  if (!collections && (collections.error().is(ErrKeyringUnreachable) ||
                       collections.error().is(kStaleConnection))) {
    return fail(unreachable(collections.error()));
  }
  QUARNEL_TRY(const std::vector<Value> owner,
              [&]() -> Result<std::vector<Value>> {
                auto named = callOn(**connection, dbus::kBusName, "/org/freedesktop/DBus",
                                    dbus::kBusName, "GetNameOwner", "s",
                                    textBody(kSecretsName), "s",
                                    "cannot connect to the Secret Service");
                if (!named) return fail(unreachable(named.error()));
                return named;
              }());
  // The list is taken only from the owner that later calls go to.
  if (collections && collectionsFrom != owner[0].text) {
    collections = fail("the keyring's collections came from another sender");
  }
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto* opened = new SharedService();
  opened->connection = std::move(*connection);
  opened->busAddress = named != nullptr ? named : "";
  opened->owner = owner[0].text;
  if (collections) opened->openingCollection = collectionIn(*collections);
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

// The login collection when the service lists it, else the default alias (also
// when the Collections property cannot be read). The first operation on a connection
// takes the answer read when it opened.
std::string chooseCollection(const SharedService& shared) {
  if (shared.openingFresh.exchange(false) && !shared.openingCollection.empty()) {
    return shared.openingCollection;
  }
  auto collections = readCollections(*shared.connection, shared.owner);
  return collections ? collectionIn(*collections) : kDefaultCollection;
}

// The match rule for the signals of the prompt at `path` from the service.
std::string promptRule(const SharedService& shared, std::string_view path) {
  return "type='signal',sender='" + shared.owner + "',interface='" + kPromptInterface +
         "',path='" + std::string(path) + "'";
}

// The match rule for the bus's news that the service has left the bus.
std::string serviceGoneRule(const SharedService& shared) {
  return "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
         "member='NameOwnerChanged',arg0='" + shared.owner + "'";
}

// True for the bus's signal that the service's unique name has no owner any more.
bool isServiceGone(const SharedService& shared, const Message& m) {
  if (m.sender != dbus::kBusName || m.interface != "org.freedesktop.DBus" ||
      m.member != "NameOwnerChanged" || m.signature != "sss") {
    return false;
  }
  auto values = m.values();
  return values && (*values)[0].text == shared.owner && (*values)[2].text.empty();
}

// What a prompt came to: `completed` only for a Completed signal that was not
// dismissed, with the prompt's result.
struct PromptOutcome {
  bool completed = false;
  Value result;
};

// Runs the prompt at `path` unless it is "/" (which counts as completed, with no
// result): subscribes to the prompt's signals from the service (and to the news of
// the service leaving the bus, which ends the wait), asks it to show, and waits with
// no time limit for its next signal; the subscriptions are removed when done.
Result<PromptOutcome> runPrompt(const SharedService& shared, std::string_view path) {
  if (path == "/") return PromptOutcome{.completed = true, .result = {}};
  dbus::Connection& bus = *shared.connection;
  const std::string rules[] = {promptRule(shared, path), serviceGoneRule(shared)};
  const auto busCall = [&](const char* member, const std::string& rule) {
    return callOn(bus, dbus::kBusName, "/org/freedesktop/DBus", dbus::kBusName, member, "s",
                  textBody(rule), "", "the keyring prompt failed");
  };
  QUARNEL_TRY(busCall("AddMatch", rules[0]));
  auto watched = busCall("AddMatch", rules[1]);
  auto shown = watched ? callSecrets(shared, path, kPromptInterface, "Prompt", "s",
                                     textBody(""), "", "the keyring prompt failed")
                       : fail(watched.error());
  Result<Message> signal = fail("the keyring prompt failed");
  if (shown) {
    signal = bus.waitForSignal([&](const Message& m) {
      return (m.interface == kPromptInterface && m.path == path && m.sender == shared.owner) ||
             isServiceGone(shared, m);
    });
  }
  for (const std::string& rule : rules) (void)busCall("RemoveMatch", rule);
  if (!shown) return fail(shown.error());
  if (!signal) return fail(Error(kStaleConnection, signal.error().text()));
  if (isServiceGone(shared, *signal)) {
    return fail(Error(ErrKeyringUnreachable, "the Secret Service left the bus during its prompt"));
  }
  if (signal->member != "Completed" || signal->signature != "bv") return PromptOutcome{};
  auto values = signal->values();
  if (!values || (*values)[0].number != 0) return PromptOutcome{};  // dismissed
  return PromptOutcome{.completed = true, .result = (*values)[1][0]};
}

// Runs the prompt that a write or a delete answered with: one the user dismissed (or
// that ended otherwise than completed) fails the operation, which did not happen.
Result<void> runConfirmingPrompt(const SharedService& shared, std::string_view path) {
  QUARNEL_TRY(const PromptOutcome outcome, runPrompt(shared, path));
  if (!outcome.completed) return fail(std::string(kPromptDismissed));
  return {};
}

// Unlocks one object path, running the service's prompt if it asks for one. Exactly
// one path must end up unlocked and, unless the default alias was asked for, it must
// be the path asked for. Returns the unlocked path.
Result<std::string> unlockPath(const SharedService& shared, const std::string& path) {
  const std::string failure = "failed to unlock correct collection '" + path + "'";
  BodyWriter body;
  const auto paths = body.beginArray(4);
  body.objectPath(path);
  body.endArray(paths);
  QUARNEL_TRY(const std::vector<Value> reply,
              callSecrets(shared, kServicePath, "org.freedesktop.Secret.Service", "Unlock", "ao",
                          body.data(), "aoo", failure));
  std::vector<std::string> unlocked;
  const auto collect = [&](const Value& list) {
    if (list.type != 'a') return;
    for (const Value& each : list.items) {
      if (each.type == 'o') unlocked.push_back(each.text);
    }
  };
  collect(reply[0]);
  // A dismissed prompt unlocks nothing.
  QUARNEL_TRY(const PromptOutcome prompted, runPrompt(shared, reply[1].text));
  if (prompted.completed) collect(prompted.result);
  if (unlocked.size() != 1 || (path != kDefaultCollection && path != unlocked[0])) {
    return fail(failure);
  }
  return unlocked[0];
}

// The transfer session of the shared connection, opened once and kept with it: a
// Diffie-Hellman exchange with the service, so that secrets travel on the bus only
// encrypted (transfer_session.h).
Result<const TransferSession*> transferSession(const SharedService& shared) {
  std::lock_guard lock(shared.sessionLock);
  if (shared.session) return &*shared.session;
  QUARNEL_TRY(const TransferKeyExchange exchange, TransferKeyExchange::generate());
  BodyWriter body;
  body.string(kTransferAlgorithm);
  body.variantSignature("ay");
  body.bytes(exchange.publicKey());
  QUARNEL_TRY(const std::vector<Value> reply,
              callSecrets(shared, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                          "sv", body.data(), "vo", "cannot open a Secret Service session"));
  if (reply[0].text != "ay") return fail("the keyring sent an invalid session key");
  const std::string& peer = reply[0][0].text;
  QUARNEL_TRY(TransferKey key,
              exchange.agree({reinterpret_cast<const std::uint8_t*>(peer.data()), peer.size()}));
  shared.session.emplace(TransferSession{.path = reply[1].text, .key = std::move(key)});
  return &*shared.session;
}

// The two attributes of a profile's item, as a{ss}.
void itemAttributes(BodyWriter& body, const std::string& profile) {
  const auto entries = body.beginArray(8);
  body.beginStruct();
  body.string("service");
  body.string(kKeyringService);
  body.beginStruct();
  body.string("username");
  body.string(profile);
  body.endArray(entries);
}

// The path of the profile's item in the chosen collection, which is unlocked; empty
// when there is none.
Result<std::string> findItem(const SharedService& shared, const std::string& profile) {
  QUARNEL_TRY(const std::string collection, unlockPath(shared, chooseCollection(shared)));
  BodyWriter body;
  itemAttributes(body, profile);
  QUARNEL_TRY(const std::vector<Value> found,
              callSecrets(shared, collection, "org.freedesktop.Secret.Collection", "SearchItems",
                          "a{ss}", body.data(), "ao", "cannot search the keyring collection"));
  if (found[0].items.empty()) return std::string();
  return found[0].items[0].text;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<void> writeItem(const SharedService& shared, const std::string& profile,
                       std::string_view keyText) {
  QUARNEL_TRY(const std::string collection, unlockPath(shared, chooseCollection(shared)));
  QUARNEL_TRY(const TransferSession* session, transferSession(shared));
  QUARNEL_TRY(const SealedSecret sealed, sealSecret(session->key, keyText));
  const std::string label =
      "Password for '" + profile + "' on '" + std::string(kKeyringService) + "'";
  BodyWriter body;
  const auto properties = body.beginArray(8);
  body.beginStruct();
  body.string("org.freedesktop.Secret.Item.Label");
  body.variantSignature("s");
  body.string(label);
  body.beginStruct();
  body.string("org.freedesktop.Secret.Item.Attributes");
  body.variantSignature("a{ss}");
  itemAttributes(body, profile);
  body.endArray(properties);
  body.beginStruct();
  body.objectPath(session->path);
  body.bytes(sealed.iv);
  body.bytes(sealed.ciphertext);
  body.string(kContentType);
  body.boolean(true);
  QUARNEL_TRY(const std::vector<Value> created,
              callSecrets(shared, collection, "org.freedesktop.Secret.Collection", "CreateItem",
                          "a{sv}(oayays)b", body.data(), "oo", "cannot create keyring item"));
  return runConfirmingPrompt(shared, created[1].text);
}

Result<std::vector<Value>> getSecret(const SharedService& shared, const std::string& item,
                                     const TransferSession& session) {
  return callSecrets(shared, item, "org.freedesktop.Secret.Item", "GetSecret", "o",
                     textBody(session.path), "(oayays)", "cannot read the keyring item's secret");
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
  QUARNEL_TRY(reply);
  // The sealed value is wiped once opened: the reply's values are freed with it.
  std::vector<Value> values = std::move(*reply);
  std::string& sealed = values[0].items[2].text;
  WipeOnExit wipeSealed(sealed);
  QUARNEL_TRY(SecretBuffer plain,
              openSecret(session->key, bytesOf(values[0].items[1].text), bytesOf(sealed)));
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
    QUARNEL_TRY(const std::vector<Value> deleted,
                callSecrets(shared, item, "org.freedesktop.Secret.Item", "Delete", "", "", "o",
                            "cannot delete keyring item"));
    return runConfirmingPrompt(shared, deleted[0].text);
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
