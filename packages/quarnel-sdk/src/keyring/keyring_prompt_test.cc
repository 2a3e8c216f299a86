// The keyring store against a fake session bus that is also the Secret Service, so that
// a prompt can be answered as a user would: completed, or dismissed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "keyring/fake_bus_for_test.h"
#include "keyring/keyring_reach.h"
#include "keyring/transfer_session.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/testing/temp_dir.h"

namespace quarnel {
namespace {

using dbus::BodyWriter;
using dbus::Message;
using dbus::MessageType;
using dbus::testing::FakeBus;

constexpr char kService[] = ":1.7";
constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";
constexpr char kItem[] = "/org/freedesktop/secrets/collection/login/1";
constexpr char kKey[] = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// How the fake's prompts end.
enum class Answer { Dismiss, Complete, LeaveTheBus };

// Serves one client connection as the bus and the Secret Service: collections, the
// name's owner, unlocking (nothing is locked), a transfer session, items created and
// deleted through a prompt, which ends as `promptEnds` says.
class FakeSecretService {
 public:
  std::atomic<Answer> promptEnds{Answer::Dismiss};
  std::atomic<int> created{0}, deleted{0};

  explicit FakeSecretService(const std::string& socketPath) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSecretService() {
    ::shutdown(listener_, SHUT_RDWR);
    if (FakeBus* bus = bus_.load()) bus->hangUp();  // the client keeps its connection open
    thread_.join();
    ::close(listener_);
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    FakeBus bus(fd);
    bus_ = &bus;
    bus.authenticateAndGreet();
    for (Message call = bus.next(); call.serial != 0; call = bus.next()) answer(bus, call);
    bus_ = nullptr;
  }

  void answer(FakeBus& bus, const Message& call) {
    const bool toBus = call.destination == dbus::kBusName;
    Message reply = bus.answerTo(call, toBus ? dbus::kBusName : kService);
    BodyWriter body;
    std::string prompt;
    if (call.member == "GetNameOwner") {
      reply.signature = "s";
      body.string(kService);
    } else if (call.member == "Get") {
      reply.signature = "v";
      body.variantSignature("ao");
      const auto list = body.beginArray(4);
      body.objectPath(kLogin);
      body.endArray(list);
    } else if (call.member == "Unlock") {
      reply.signature = "aoo";
      const auto list = body.beginArray(4);
      body.objectPath(kLogin);
      body.endArray(list);
      body.objectPath("/");
    } else if (call.member == "OpenSession") {
      reply.signature = "vo";
      body.variantSignature("ay");
      body.bytes(exchange_.publicKey());
      body.objectPath("/org/freedesktop/secrets/session/1");
    } else if (call.member == "SearchItems") {
      reply.signature = "ao";
      const auto list = body.beginArray(4);
      if (created > deleted) body.objectPath(kItem);
      body.endArray(list);
    } else if (call.member == "CreateItem" || call.member == "Delete") {
      reply.signature = call.member == "Delete" ? "o" : "oo";
      if (call.member == "CreateItem") body.objectPath("/");
      pendingPrompt_ = call.member;
      body.objectPath("/org/freedesktop/secrets/prompt/p1");
    } else if (call.member == "Prompt") {
      prompt = call.path;
    }  // AddMatch, RemoveMatch: an empty answer
    reply.body = body.data();
    bus.write(encode(reply));
    if (prompt.empty()) return;
    // The user answers the prompt, or the service goes away.
    if (promptEnds == Answer::LeaveTheBus) {
      Message gone;
      gone.type = MessageType::Signal;
      gone.serial = 901;
      gone.sender = dbus::kBusName;
      gone.path = "/org/freedesktop/DBus";
      gone.interface = dbus::kBusName;
      gone.member = "NameOwnerChanged";
      gone.signature = "sss";
      BodyWriter names;
      names.string(kService);
      names.string(kService);
      names.string("");
      gone.body = names.data();
      bus.write(encode(gone));
      return;
    }
    // Another client on the bus first claims that the prompt completed: it is not the
    // service, so its signal changes nothing.
    Message forged;
    forged.type = MessageType::Signal;
    forged.serial = 899;
    forged.sender = ":1.99";
    forged.path = prompt;
    forged.interface = "org.freedesktop.Secret.Prompt";
    forged.member = "Completed";
    forged.signature = "bv";
    BodyWriter claim;
    claim.boolean(false);
    claim.variantSignature("s");
    claim.string("");
    forged.body = claim.data();
    bus.write(encode(forged));
    const bool dismissed = promptEnds == Answer::Dismiss;
    if (!dismissed) (pendingPrompt_ == "Delete" ? deleted : created) += 1;
    Message completed;
    completed.type = MessageType::Signal;
    completed.serial = 900;
    completed.sender = kService;
    completed.path = prompt;
    completed.interface = "org.freedesktop.Secret.Prompt";
    completed.member = "Completed";
    completed.signature = "bv";
    BodyWriter values;
    values.boolean(dismissed);
    values.variantSignature("s");
    values.string("");
    completed.body = values.data();
    bus.write(encode(completed));
  }

  int listener_ = -1;
  std::thread thread_;
  std::atomic<FakeBus*> bus_{nullptr};
  TransferKeyExchange exchange_ = TransferKeyExchange::generate().value();
  std::string pendingPrompt_;
};

// A write or a delete whose prompt the user dismisses did not happen, and is not
// reported as done (whatever another client claims); once the prompt is completed, it is. A service that leaves the bus
// while its prompt is shown ends the wait.
TEST(KeyringPrompt, ADismissedPromptFailsImportAndDelete) {
  testing::TempDir dir;
  const std::string socketPath = (dir.path() / "bus").string();
  FakeSecretService service(socketPath);
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socketPath).c_str(), 1);

  const KeyringSignerStore store;
  auto refused = store.Import("prompted", kKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "store signer in operating-system keyring: the keyring prompt was dismissed");
  EXPECT_EQ(service.created, 0);

  service.promptEnds = Answer::Complete;
  auto imported = store.Import("prompted", kKey);
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(service.created, 1);

  service.promptEnds = Answer::Dismiss;
  auto kept = store.Delete("prompted");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "the keyring prompt was dismissed");
  EXPECT_EQ(service.deleted, 0);

  service.promptEnds = Answer::Complete;
  auto removed = store.Delete("prompted");
  EXPECT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(service.deleted, 1);

  // The wait for a prompt has no time limit, but it ends when the service leaves the bus.
  service.promptEnds = Answer::LeaveTheBus;
  auto abandoned = store.Import("prompted", kKey);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().text(), "store signer in operating-system keyring: the Secret "
                                      "Service left the bus during its prompt");
  EXPECT_TRUE(abandoned.error().is(ErrKeyringUnreachable));

  if (before != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace quarnel
