#include "keyring/dbus_connection.h"

#include "keyring/fake_bus_for_test.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quarnel::dbus {
namespace {

using testing::FakeBus;
using testing::kGuid;

using namespace std::chrono_literals;

// A connection to a fake bus that runs `script` in a thread of its own.
struct Session {
  std::unique_ptr<FakeBus> bus;
  std::thread thread;
  Result<std::unique_ptr<Connection>> connection = fail("not opened");

  Session(std::function<void(FakeBus&)> script, std::chrono::milliseconds timeout = 5s,
          const char* authAnswer = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    bus = std::make_unique<FakeBus>(fds[1]);
    thread = std::thread([this, script = std::move(script), authAnswer] {
      bus->authenticateAndGreet(authAnswer);
      if (authAnswer == nullptr) script(*bus);
    });
    connection = Connection::open(fds[0], timeout);
  }
  ~Session() {
    connection = fail("closed");  // closes the client end, so a waiting script ends
    thread.join();
  }
};

Message callTo(std::string destination) {
  Message m;
  m.destination = std::move(destination);
  m.path = "/org/freedesktop/secrets";
  m.interface = "org.freedesktop.Secret.Service";
  m.member = "Unlock";
  return m;
}

Message promptCompleted(std::string sender, std::string path) {
  Message m;
  m.type = MessageType::Signal;
  m.serial = 7;
  m.sender = std::move(sender);
  m.path = std::move(path);
  m.interface = "org.freedesktop.Secret.Prompt";
  m.member = "Completed";
  return m;
}

// Only the callee may answer a call: an answer with the call's serial from another
// sender, and one from the callee to another serial, are passed over; a prompt's signal
// that comes meanwhile is kept for the wait that follows. Every message arrives a
// byte at a time.
TEST(DBusConnection, AnswersAreMatchedBySerialAndSender) {
  Session session([](FakeBus& bus) {
    const Message call = bus.next();
    Message forged = bus.answerTo(call, ":1.5");
    forged.signature = "s";
    BodyWriter lie;
    lie.string("forged");
    forged.body = lie.data();
    bus.write(encode(forged), true);
    Message otherSerial = bus.answerTo(call, ":1.9");
    otherSerial.replySerial = call.serial + 7;
    bus.write(encode(otherSerial), true);
    bus.write(encode(promptCompleted(":1.9", "/prompt/1")), true);
    Message real = bus.answerTo(call, ":1.9");
    real.signature = "s";
    BodyWriter truth;
    truth.string("real");
    real.body = truth.data();
    bus.write(encode(real), true);
  });
  ASSERT_TRUE(session.connection) << session.connection.error().text();
  Connection& c = **session.connection;
  EXPECT_EQ(c.uniqueName(), ":1.42");
  auto reply = c.call(callTo(":1.9"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->sender, ":1.9");
  auto values = reply->values();
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[0].text, "real");
  auto signal = c.waitForSignal(
      [](const Message& m) { return m.sender == ":1.9" && m.path == "/prompt/1"; });
  ASSERT_TRUE(signal) << signal.error().text();
  EXPECT_EQ(signal->member, "Completed");
}

// Who may answer, by the destination called: the bus may send errors for any call; a
// well-known name's owner answers under its unique name.
TEST(DBusConnection, TheBusMayAnswerWithAnErrorAndAWellKnownNameByItsOwner) {
  Session session([](FakeBus& bus) {
    const Message first = bus.next();
    Message error = bus.answerTo(first, kBusName);
    error.type = MessageType::Error;
    error.errorName = "org.freedesktop.DBus.Error.ServiceUnknown";
    bus.write(encode(error));
    const Message second = bus.next();
    bus.write(encode(bus.answerTo(second, ":1.3")));
  });
  ASSERT_TRUE(session.connection) << session.connection.error().text();
  auto error = (*session.connection)->call(callTo(":1.9"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, MessageType::Error);
  auto owned = (*session.connection)->call(callTo("org.freedesktop.secrets"));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->sender, ":1.3");
}

// A call that is not answered in time fails, and so does every call after it: the
// stream is out of step with the calls once an answer is missing.
TEST(DBusConnection, AnUnansweredCallTimesOutAndEndsTheConnection) {
  Session session([](FakeBus& bus) { (void)bus.next(); }, 200ms);
  ASSERT_TRUE(session.connection) << session.connection.error().text();
  const auto started = std::chrono::steady_clock::now();
  auto reply = (*session.connection)->call(callTo(":1.9"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(ErrConnectionLost));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  auto after = (*session.connection)->call(callTo(":1.9"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrConnectionLost));
}

// What the bus sends that breaks the wire format, or closing the connection, ends it.
TEST(DBusConnection, AMalformedMessageOrAClosedBusEndsTheConnection) {
  for (const bool closeInstead : {false, true}) {
    Session session([closeInstead](FakeBus& bus) {
      (void)bus.next();
      if (closeInstead) {
        bus.hangUp();
      } else {
        bus.write(std::string("l\2\0\1\0\0\0\0\0\0\0\0\0\0\0\0", 16));
      }
    });
    ASSERT_TRUE(session.connection) << session.connection.error().text();
    auto reply = (*session.connection)->call(callTo(":1.9"));
    ASSERT_FALSE(reply) << closeInstead;
    EXPECT_TRUE(reply.error().is(ErrConnectionLost)) << reply.error().text();
  }
}

TEST(DBusConnection, AuthenticationMustBeAcceptedWithTheServersGuid) {
  for (const char* answer : {"REJECTED EXTERNAL\r\n", "OK\r\n", "OK 0123\r\n", "ERROR\r\n"}) {
    Session session([](FakeBus&) {}, 1s, answer);
    ASSERT_FALSE(session.connection) << answer;
    EXPECT_TRUE(session.connection.error().is(ErrNoBus)) << answer;
  }
  EXPECT_TRUE(isAuthAccepted(std::string("OK ") + kGuid));
  EXPECT_FALSE(isAuthAccepted(std::string("OK ") + kGuid + "0"));
  EXPECT_FALSE(isAuthAccepted(std::string("OK ") + std::string(31, '0') + "g"));
}

}  // namespace
}  // namespace quarnel::dbus
