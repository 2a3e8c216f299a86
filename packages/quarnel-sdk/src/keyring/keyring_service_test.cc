// The keyring store against a fake Secret Service that misbehaves: forged errors from
// another client, a service that crashes during a call, a keyring with two items for
// one profile, a bus that never answers a warm-up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "keyring/fake_secret_service_for_test.h"
#include "keyring/keyring_reach.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/testing/temp_dir.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeSecretService;

constexpr char kKey[] = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr char kAddress[] = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
constexpr char kItem[] = "/org/freedesktop/secrets/collection/login/1";

// Waits up to two seconds for `holds`.
template <class Condition>
bool eventually(const Condition& holds) {
  for (int i = 0; i < 200 && !holds(); ++i) std::this_thread::sleep_for(10ms);
  return holds();
}

// Errors that another client sends with the serial of our calls are not answers: the
// owner is asked for first, every call goes to its unique name, and the forged text
// never reaches the caller.
TEST(KeyringService, ErrorsForgedByAnotherClientChangeNothing) {
  testing::TempDir dir;
  FakeSecretService service(dir);
  service.items["forged"] = {kItem};
  service.secrets[kItem] = kKey;
  service.forgeErrors = true;
  service.start();

  auto signer = KeyringSignerStore().Signer("forged");
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ((*signer)->addressText(), kAddress);
  const auto calls = service.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "GetNameOwner");
}

// A keyring with several items for one profile cannot say which key pays: reading and
// deleting refuse, naming the profile.
TEST(KeyringService, SeveralItemsOfOneProfileAreRefused) {
  testing::TempDir dir;
  FakeSecretService service(dir);
  service.items["twin"] = {kItem, std::string(kItem) + "0"};
  service.secrets[kItem] = kKey;
  service.start();

  const KeyringSignerStore store;
  const std::string expected =
      "the keyring holds 2 items for profile 'twin', so it cannot tell which key pays; keep "
      "one and remove the others with the keyring's own tool";
  auto signer = store.Signer("twin");
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().text(), "read signer from operating-system keyring: " + expected);
  auto status = store.Status("twin");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "read signer from operating-system keyring: " + expected);
  auto deleted = store.Delete("twin");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), expected);
}

// A service that went away during a call (the bus answers NoReply) is unreachable at
// once: the connection is let go and closed, its transfer session closed first, and
// the next operation reaches the service again on a new connection.
TEST(KeyringService, AServiceGoneDuringACallIsLetGoAndItsConnectionClosed) {
  testing::TempDir dir;
  FakeSecretService service(dir);
  service.items["crash"] = {kItem};
  service.secrets[kItem] = kKey;
  service.answerNoReplyTo("GetSecret");
  service.start();

  const KeyringSignerStore store;
  auto lost = store.Signer("crash");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(ErrKeyringUnreachable)) << lost.error().text();
  EXPECT_TRUE(eventually([&] { return service.closedByClient() == 1; }));
  const auto calls = service.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "Close");

  service.answerNoReplyTo("");
  auto signer = store.Signer("crash");
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ((*signer)->addressText(), kAddress);
  EXPECT_EQ(service.connections(), 2);
}

// A bus that takes the connection and never answers holds the warm-up's thread, but
// not whoever started it: dropping the warm-up returns at once, so a program can exit.
TEST(KeyringService, AWarmUpThatNeverEndsDoesNotHoldItsOwner) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  std::promise<void> dropped;
  std::thread owner([&dropped] {
    { const KeyringWarmUp warmUp = KeyringWarmUp::start(); }
    dropped.set_value();
  });
  const int silent = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const bool returned = dropped.get_future().wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "dropping the warm-up waited for the bus";
  // The bus goes away: the warm-up ends, and so does the owner if it was still waiting.
  ::close(silent);
  ::close(listener);
  owner.join();
  // Once the warm-up has let go of the opening, an operation reports the missing bus.
  auto location = KeyringSignerStore().Locate();
  EXPECT_FALSE(location);

  if (before != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace quarnel
