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

using dbus::BodyReader;
using dbus::BodyWriter;
using dbus::Message;
using dbus::MessageType;

// What an error answer tells about the shared connection and the item: the Secret
// Service is not there to answer (also when it went away during the call: NoReply),
// it does not know the connection's transfer session (its daemon was restarted), or
// the item is locked.
const ErrorKind* faultOf(std::string_view errorName) {
  if (errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      errorName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      errorName == "org.freedesktop.DBus.Error.NoServer" ||
      errorName == "org.freedesktop.DBus.Error.NoReply" ||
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

// One method call on the connection, to the bus or a unique name. An error answer
// becomes an error with its message (the error's name when it has none) and the kind
// faultOf gives it; a lost connection is a stale one; an answer whose signature is not
// `replySignature` fails with `fallback`. Returns the answer, whose values its caller
// reads in order (BodyReader).
Result<Message> callOn(dbus::Connection& connection, std::string_view destination,
                       std::string_view path, std::string_view interface,
                       std::string_view member, std::string_view signature, std::string body,
                       std::string_view replySignature, std::string_view fallback) {
  Message request;
  request.destination = destination;
  request.path = path;
  request.interface = interface;
  request.member = member;
  request.signature = signature;
  request.body = std::move(body);
  auto reply = connection.call(std::move(request));
  if (!reply) {
    if (!reply.error().is(dbus::ErrConnectionLost)) return fail(reply.error());
    return fail(Error(kStaleConnection, reply.error().text()));
  }
  if (reply->type == MessageType::Error) {
    std::string text = reply->errorName;
    if (reply->signature.starts_with("s")) {
      BodyReader values(*reply);
      if (auto first = values.string(); first && !first->empty()) text = std::string(*first);
    }
    const ErrorKind* fault = faultOf(reply->errorName);
    return fail(fault != nullptr ? Error(*fault, std::move(text)) : Error(std::move(text)));
  }
  if (reply->signature != replySignature) return fail(std::string(fallback));
  return std::move(*reply);
}

// Reads an answer's values with `read`, which is given a reader of its body; a body
// that does not hold them fails with `fallback`.
template <class Read>
auto readAnswer(const Message& answer, std::string_view fallback, const Read& read)
    -> decltype(read(std::declval<BodyReader&>())) {
  BodyReader values(answer);
  auto out = read(values);
  if (!out) return fail(std::string(fallback));
  return out;
}

// A body of one text (signature "s", or "o" for a path).
std::string textBody(std::string_view text) {
  BodyWriter body;
  body.string(text);
  return body.data();
}

// The service's Collections property: its paths, none when it is not a list of paths;
// or the call's error.
Result<std::vector<std::string>> readCollections(dbus::Connection& connection,
                                                 std::string_view owner) {
  BodyWriter body;
  body.string("org.freedesktop.Secret.Service");
  body.string("Collections");
  constexpr char kFailure[] = "cannot read the keyring's collections";
  QUARNEL_TRY(const Message reply,
              callOn(connection, owner, kServicePath, "org.freedesktop.DBus.Properties", "Get",
                     "ss", body.data(), "v", kFailure));
  return readAnswer(reply, kFailure, [](BodyReader& values) -> Result<std::vector<std::string>> {
    QUARNEL_TRY(const std::string_view type, values.signature());
    if (type != "ao") return std::vector<std::string>();
    return values.objectPaths();
  });
}

// The login collection when the list names it, else the default alias.
std::string collectionIn(const std::vector<std::string>& list) {
  for (const std::string& path : list) {
    if (path == kLoginCollection) return kLoginCollection;
  }
  return kDefaultCollection;
}

// The transfer session of a connection: its object path and the key agreed for it.
struct TransferSession {
  std::string path;
  TransferKey key;
};

struct SharedService {
  SharedService() = default;
  SharedService(const SharedService&) = delete;
  SharedService& operator=(const SharedService&) = delete;
  // Closes the transfer session (asking for no answer) and the connection.
  ~SharedService();

  std::unique_ptr<dbus::Connection> connection;
  std::string busAddress;
  // The unique bus name of the Secret Service when the connection opened. Every call
  // goes to it, and only its answers (or the bus's errors) are taken: a keyring daemon
  // that was restarted has another name and none of the old one's sessions, so calls
  // to the old one fail as unreachable and the connection is let go.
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

SharedService::~SharedService() {
  if (connection == nullptr) return;
  if (session && !connection->closed()) {
    Message close;
    close.destination = owner;
    close.path = session->path;
    close.interface = "org.freedesktop.Secret.Session";
    close.member = "Close";
    (void)connection->post(std::move(close));
  }
  connection->shutdown();
}

// One method call of the Secret Service that the connection knows.
Result<Message> callSecrets(const SharedService& shared, std::string_view path,
                            std::string_view interface, std::string_view member,
                            std::string_view signature, std::string body,
                            std::string_view replySignature, std::string_view fallback) {
  return callOn(*shared.connection, shared.owner, path, interface, member, signature,
                std::move(body), replySignature, fallback);
}

// The shared connection of the process: set under `currentLock`; a holder keeps it
// open while it uses it, and the last one closes it once it has been let go.
std::mutex currentLock;
std::shared_ptr<const SharedService>& current() {
  static auto* held = new std::shared_ptr<const SharedService>();  // never destroyed
  return *held;
}
std::mutex opening;

// Drops `stale` as the shared connection, so that the next operation opens a new one;
// it closes once no operation holds it.
void forgetConnection(const SharedService* stale) {
  std::lock_guard hold(currentLock);
  if (current().get() == stale) current().reset();
}

// The shared connection when there is one that the bus has not closed.
std::shared_ptr<const SharedService> currentConnection() {
  std::shared_ptr<const SharedService> now;
  {
    std::lock_guard hold(currentLock);
    now = current();
  }
  if (now && now->connection->closed()) {
    forgetConnection(now.get());
    return nullptr;
  }
  return now;
}

// The unique name that owns the Secret Service's well-known name, the service started
// through the bus when it has no owner and can be started on demand.
Result<std::string> serviceOwner(dbus::Connection& bus) {
  constexpr char kFailure[] = "cannot connect to the Secret Service";
  const auto getOwner = [&]() -> Result<std::string> {
    QUARNEL_TRY(const Message reply,
                callOn(bus, dbus::kBusName, "/org/freedesktop/DBus", dbus::kBusName,
                       "GetNameOwner", "s", textBody(kSecretsName), "s", kFailure));
    return readAnswer(reply, kFailure, [](BodyReader& values) -> Result<std::string> {
      QUARNEL_TRY(const std::string_view name, values.string());
      if (!name.starts_with(':')) return fail("no unique name");
      return std::string(name);
    });
  };
  auto owner = getOwner();
  if (owner || !owner.error().is(ErrKeyringUnreachable)) return owner;
  BodyWriter body;
  body.string(kSecretsName);
  body.uint32(0);
  QUARNEL_TRY(callOn(bus, dbus::kBusName, "/org/freedesktop/DBus", dbus::kBusName,
                     "StartServiceByName", "su", body.data(), "u", kFailure));
  return getOwner();
}

// The one Secret Service connection of the process, opened under a lock on first
// use and kept until the process ends or it is found stale. Opening finds the
// service's owner (starting it if needed) and reads its Collections property, so a
// service that is not there fails it. A failed opening is not kept: the next
// operation tries again.
Result<std::shared_ptr<const SharedService>> sharedConnection() {
  if (auto now = currentConnection()) return now;
  std::lock_guard lock(opening);
  if (auto now = currentConnection()) return now;
  auto connection = dbus::Connection::openSession();
  if (!connection) return fail(unreachable(connection.error()));
  auto owner = serviceOwner(**connection);
  if (!owner) return fail(unreachable(owner.error()));
  auto collections = readCollections(**connection, *owner);
  if (!collections && (collections.error().is(ErrKeyringUnreachable) ||
                       collections.error().is(kStaleConnection))) {
    return fail(unreachable(collections.error()));
  }
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto opened = std::make_shared<SharedService>();
  opened->connection = std::move(*connection);
  opened->busAddress = named != nullptr ? named : "";
  opened->owner = std::move(*owner);
  if (collections) opened->openingCollection = collectionIn(*collections);
  std::lock_guard hold(currentLock);
  current() = opened;
  return std::shared_ptr<const SharedService>(std::move(opened));
}

// Runs `operation` once on the shared connection. When that connection turns out to
// be stale or the service it knew has gone, the operation fails and the connection is
// let go, so that the next operation opens a new one: a keyring daemon that was
// restarted, which has a new name on the bus and none of the old one's sessions, is
// reached again. Nothing is retried.
template <class Operation>
auto onSharedConnection(const Operation& operation)
    -> decltype(operation(std::declval<const SharedService&>())) {
  QUARNEL_TRY(const std::shared_ptr<const SharedService> shared, sharedConnection());
  auto result = operation(*shared);
  if (!result &&
      (result.error().is(kStaleConnection) || result.error().is(ErrKeyringUnreachable))) {
    forgetConnection(shared.get());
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
  BodyReader values(m);
  auto name = values.string();
  auto oldOwner = values.string();
  auto newOwner = values.string();
  return name && oldOwner && newOwner && *name == shared.owner && newOwner->empty();
}

// What a prompt came to: `completed` only for a Completed signal that was not
// dismissed, with the paths of the prompt's result (none unless it is a list of paths).
struct PromptOutcome {
  bool completed = false;
  std::vector<std::string> result;
};

// A prompt's Completed signal: its dismissed flag, then its result.
PromptOutcome outcomeOf(const Message& signal) {
  if (signal.member != "Completed" || signal.signature != "bv") return PromptOutcome{};
  BodyReader values(signal);
  auto dismissed = values.boolean();
  if (!dismissed || *dismissed) return PromptOutcome{};
  PromptOutcome outcome{.completed = true, .result = {}};
  if (auto type = values.signature(); type && *type == "ao") {
    if (auto paths = values.objectPaths()) outcome.result = std::move(*paths);
  }
  return outcome;
}

// Runs the prompt at `path` unless it is "/" (which counts as completed, with no
// result): subscribes to the prompt's signals from the service (and to the news of
// the service leaving the bus, which ends the wait), asks it to show, and waits with
// no time limit for its next signal, while other operations go on; the
// subscriptions are removed when done.
Result<PromptOutcome> runPrompt(const SharedService& shared, std::string_view path) {
  if (path == "/") return PromptOutcome{.completed = true, .result = {}};
  dbus::Connection& bus = *shared.connection;
  const std::string rules[] = {promptRule(shared, path), serviceGoneRule(shared)};
  const auto busCall = [&](const char* member, const std::string& rule) {
    return callOn(bus, dbus::kBusName, "/org/freedesktop/DBus", dbus::kBusName, member, "s",
                  textBody(rule), "", "the keyring prompt failed");
  };
  // Kept from before the prompt shows, so that its answer cannot come unseen.
  const auto watch = bus.watch([&shared, path = std::string(path)](const Message& m) {
    return (m.interface == kPromptInterface && m.path == path && m.sender == shared.owner) ||
           isServiceGone(shared, m);
  });
  QUARNEL_TRY(busCall("AddMatch", rules[0]));
  auto watched = busCall("AddMatch", rules[1]);
  auto shown = watched ? callSecrets(shared, path, kPromptInterface, "Prompt", "s",
                                     textBody(""), "", "the keyring prompt failed")
                       : fail(watched.error());
  Result<Message> signal = fail("the keyring prompt failed");
  if (shown) signal = bus.waitForSignal(*watch);
  for (const std::string& rule : rules) (void)busCall("RemoveMatch", rule);
  if (!shown) return fail(shown.error());
  if (!signal) return fail(Error(kStaleConnection, signal.error().text()));
  if (isServiceGone(shared, *signal)) {
    return fail(Error(ErrKeyringUnreachable, "the Secret Service left the bus during its prompt"));
  }
  return outcomeOf(*signal);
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
  QUARNEL_TRY(const Message reply,
              callSecrets(shared, kServicePath, "org.freedesktop.Secret.Service", "Unlock", "ao",
                          body.data(), "aoo", failure));
  struct Unlocked {
    std::vector<std::string> paths;
    std::string prompt;
  };
  QUARNEL_TRY(Unlocked unlocked,
              readAnswer(reply, failure, [](BodyReader& values) -> Result<Unlocked> {
                QUARNEL_TRY(std::vector<std::string> list, values.objectPaths());
                QUARNEL_TRY(const std::string_view prompt, values.string());
                return Unlocked{.paths = std::move(list), .prompt = std::string(prompt)};
              }));
  // A dismissed prompt unlocks nothing.
  QUARNEL_TRY(const PromptOutcome prompted, runPrompt(shared, unlocked.prompt));
  if (prompted.completed) {
    unlocked.paths.insert(unlocked.paths.end(), prompted.result.begin(), prompted.result.end());
  }
  if (unlocked.paths.size() != 1 || (path != kDefaultCollection && path != unlocked.paths[0])) {
    return fail(failure);
  }
  return unlocked.paths[0];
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
  constexpr char kFailure[] = "cannot open a Secret Service session";
  QUARNEL_TRY(const Message reply,
              callSecrets(shared, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                          "sv", body.data(), "vo", kFailure));
  BodyReader values(reply);
  auto type = values.signature();
  if (!type || *type != "ay") return fail("the keyring sent an invalid session key");
  auto peer = values.bytes();
  auto path = peer ? values.string() : fail(kFailure);
  if (!path) return fail(kFailure);
  QUARNEL_TRY(TransferKey key,
              exchange.agree({reinterpret_cast<const std::uint8_t*>(peer->data()), peer->size()}));
  shared.session.emplace(TransferSession{.path = std::string(*path), .key = std::move(key)});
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
// when there is none. Several items of the profile are refused: the keyring cannot
// tell which of their keys pays.
Result<std::string> findItem(const SharedService& shared, const std::string& profile) {
  QUARNEL_TRY(const std::string collection, unlockPath(shared, chooseCollection(shared)));
  BodyWriter body;
  itemAttributes(body, profile);
  constexpr char kFailure[] = "cannot search the keyring collection";
  QUARNEL_TRY(const Message reply,
              callSecrets(shared, collection, "org.freedesktop.Secret.Collection", "SearchItems",
                          "a{ss}", body.data(), "ao", kFailure));
  QUARNEL_TRY(const std::vector<std::string> found,
              readAnswer(reply, kFailure, [](BodyReader& values) { return values.objectPaths(); }));
  if (found.empty()) return std::string();
  if (found.size() > 1) {
    return fail("the keyring holds " + std::to_string(found.size()) + " items for profile '" +
                profile + "', so it cannot tell which key pays; keep one and remove the others "
                "with the keyring's own tool");
  }
  return found[0];
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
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
  constexpr char kFailure[] = "cannot create keyring item";
  QUARNEL_TRY(const Message created,
              callSecrets(shared, collection, "org.freedesktop.Secret.Collection", "CreateItem",
                          "a{sv}(oayays)b", body.data(), "oo", kFailure));
  QUARNEL_TRY(const std::string prompt,
              readAnswer(created, kFailure, [](BodyReader& values) -> Result<std::string> {
                QUARNEL_TRY(values.string());
                QUARNEL_TRY(const std::string_view path, values.string());
                return std::string(path);
              }));
  return runConfirmingPrompt(shared, prompt);
}

Result<Message> getSecret(const SharedService& shared, const std::string& item,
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
  // The sealed value is wiped once opened, with the whole answer.
  Message answer = std::move(*reply);
  WipeOnExit wipeSealed(answer.body);
  struct Sealed {
    std::string_view iv, ciphertext;
  };
  QUARNEL_TRY(const Sealed sealed,
              readAnswer(answer, "cannot read the keyring item's secret",
                         [](BodyReader& values) -> Result<Sealed> {
                           QUARNEL_TRY(values.beginStruct());
                           QUARNEL_TRY(values.string());
                           QUARNEL_TRY(const std::string_view iv, values.bytes());
                           QUARNEL_TRY(const std::string_view ciphertext, values.bytes());
                           return Sealed{.iv = iv, .ciphertext = ciphertext};
                         }));
  QUARNEL_TRY(SecretBuffer plain,
              openSecret(session->key, bytesOf(sealed.iv), bytesOf(sealed.ciphertext)));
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
  QUARNEL_TRY(const std::shared_ptr<const SharedService> shared, sharedConnection());
  return KeyringLocation{.Bus = shared->busAddress, .Collection = chooseCollection(*shared)};
}

Result<void> KeyringSignerStore::Delete(std::string_view profile) const {
  QUARNEL_TRY(ValidateProfile(profile));
  const std::string name(profile);
  return onSharedConnection([&](const SharedService& shared) -> Result<void> {
    QUARNEL_TRY(const std::string item, findItem(shared, name));
    if (item.empty()) return {};
    constexpr char kFailure[] = "cannot delete keyring item";
    QUARNEL_TRY(const Message deleted,
                callSecrets(shared, item, "org.freedesktop.Secret.Item", "Delete", "", "", "o",
                            kFailure));
    QUARNEL_TRY(const std::string prompt,
                readAnswer(deleted, kFailure, [](BodyReader& values) -> Result<std::string> {
                  QUARNEL_TRY(const std::string_view path, values.string());
                  return std::string(path);
                }));
    return runConfirmingPrompt(shared, prompt);
  });
}

KeyringWarmUp KeyringWarmUp::start() {
  static std::atomic<bool> underWay{false};
  KeyringWarmUp warmUp;
  if (currentConnection() != nullptr || underWay.exchange(true)) {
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

KeyringWarmUp::~KeyringWarmUp() {
  if (thread_.joinable()) thread_.detach();
}

void KeyringWarmUp::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quarnel
