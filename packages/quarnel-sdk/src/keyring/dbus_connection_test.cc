#include "keyring/dbus_connection.h"

#include "keyring/fake_bus_for_test.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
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
          const char* authAnswer = nullptr, std::string_view guid = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    bus = std::make_unique<FakeBus>(fds[1]);
    thread = std::thread([this, script = std::move(script), authAnswer] {
      bus->authenticateAndGreet(authAnswer);
      if (authAnswer == nullptr) script(*bus);
    });
    connection = Connection::open(fds[0], timeout, guid);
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
  const auto watch =
      c.watch([](const Message& m) { return m.sender == ":1.9" && m.path == "/prompt/1"; });
  auto reply = c.call(callTo(":1.9"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->sender, ":1.9");
  auto values = reply->values();
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[0].text, "real");
  auto signal = c.waitForSignal(*watch);
  ASSERT_TRUE(signal) << signal.error().text();
  EXPECT_EQ(signal->member, "Completed");
}

// Who may answer, by the destination called: the bus may send errors for any call;
// calls go only to the bus or a unique name, never to a well-known name that anyone's
// answer could claim to speak for.
TEST(DBusConnection, TheBusMayAnswerWithAnErrorAndCallsGoToUniqueNamesOnly) {
  Session session([](FakeBus& bus) {
    const Message first = bus.next();
    Message error = bus.answerTo(first, kBusName);
    error.type = MessageType::Error;
    error.errorName = "org.freedesktop.DBus.Error.ServiceUnknown";
    bus.write(encode(error));
  });
  ASSERT_TRUE(session.connection) << session.connection.error().text();
  auto error = (*session.connection)->call(callTo(":1.9"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, MessageType::Error);
  auto wellKnown = (*session.connection)->call(callTo("org.freedesktop.secrets"));
  ASSERT_FALSE(wellKnown);
  EXPECT_EQ(wellKnown.error().text(), "D-Bus calls go to the bus or a unique name");
}

// A signal of `bodySize` bytes from ":1.66" whose body is an array of `depth` structs
// nested in one another around a byte, each element 8 bytes
// apart.
Message nestedSignal(std::size_t bodySize, int depth) {
  Message m;
  m.type = MessageType::Signal;
  m.serial = 77;
  m.sender = ":1.66";
  m.path = "/noise";
  m.interface = "org.example.Noise";
  m.member = "Noise";
  m.signature = "a" + std::string(depth, '(') + "y" + std::string(depth, ')');
  const std::size_t elements = (bodySize - 8) / 8;
  // The array's length ends with its last element, without the padding after it.
  const auto length = static_cast<std::uint32_t>((elements - 1) * 8 + 1);
  std::string body(8 + length, '\0');
  std::memcpy(body.data(), &length, 4);
  m.body = std::move(body);
  return m;
}

// The processor time the calling thread has used.
std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// What another client may send on the bus before the answer to a call: a signal
// larger than this reader takes (passed over, not read), and a large one nested as
// deep as the wire format allows (checked in time linear in its size). The call
// succeeds with less than 500 ms of reading after the answer comes.
TEST(DBusConnection, LargeAndDeepSignalsFromOtherClientsDoNotDelayAnAnswer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a bound on reading time: sanitizers slow reading several times over";
#endif
  struct Case {
    const char* name;
    Message noise;
  };
  const std::size_t header = 512;  // more than the noise's header takes
  const Case cases[] = {
      {"a 5 MiB signal", nestedSignal(5u << 20, 1)},
      {"a 4 MiB signal nested 32 deep", nestedSignal(kMaxMessageSize - header, 32)},
  };
  for (const Case& c : cases) {
    std::atomic<std::chrono::steady_clock::time_point> answered{};
    Session session([&](FakeBus& bus) {
      const Message call = bus.next();
      bus.write(encode(c.noise));
      bus.write(encode(bus.answerTo(call, ":1.9")));
      answered = std::chrono::steady_clock::now();
    }, 20s);
    ASSERT_TRUE(session.connection) << session.connection.error().text();
    const auto cpuBefore = threadCpuTime();
    auto reply = (*session.connection)->call(callTo(":1.9"));
    const auto returned = std::chrono::steady_clock::now();
    const auto cpu = threadCpuTime() - cpuBefore;
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().text();
    EXPECT_EQ(reply->type, MessageType::MethodReturn) << c.name;
    // The reading thread's own time: what the machine's other work adds is not ours.
    EXPECT_LT(cpu, 500ms) << c.name << " (" << (returned - answered.load()) / 1ms
                          << " ms after the answer on the clock)";
  }
}

// An answer larger than this reader takes fails its call only: the connection goes on.
TEST(DBusConnection, AnOversizedAnswerFailsItsCallOnly) {
  Session session([](FakeBus& bus) {
    const Message first = bus.next();
    Message huge = bus.answerTo(first, ":1.9");
    huge.signature = "ay";
    std::string body(4 + kMaxMessageSize, '\0');
    const auto length = static_cast<std::uint32_t>(kMaxMessageSize);
    std::memcpy(body.data(), &length, 4);
    huge.body = std::move(body);
    bus.write(encode(huge));
    const Message second = bus.next();
    bus.write(encode(bus.answerTo(second, ":1.9")));
  });
  ASSERT_TRUE(session.connection) << session.connection.error().text();
  auto first = (*session.connection)->call(callTo(":1.9"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "the answer is larger than this client reads");
  EXPECT_FALSE(first.error().is(ErrConnectionLost));
  auto second = (*session.connection)->call(callTo(":1.9"));
  EXPECT_TRUE(second) << second.error().text();
}

// A wait for a signal that never comes holds up no call, and ends when the connection
// is shut down.
TEST(DBusConnection, AWaitForASignalHoldsUpNoCallAndEndsAtShutdown) {
  Session session([](FakeBus& bus) {
    const Message call = bus.next();
    bus.write(encode(bus.answerTo(call, ":1.9")));
    (void)bus.next();  // until the client closes
  });
  ASSERT_TRUE(session.connection) << session.connection.error().text();
  Connection& c = **session.connection;
  const auto watch = c.watch([](const Message& m) { return m.path == "/prompt/never"; });
  auto waiting = std::async(std::launch::async, [&] { return c.waitForSignal(*watch); });
  std::this_thread::sleep_for(50ms);  // the waiting thread reads from the socket meanwhile
  auto reply = std::async(std::launch::async, [&] { return c.call(callTo(":1.9")); });
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready) << "the call waited for the signal";
  EXPECT_TRUE(reply.get());
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  c.shutdown();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(ErrConnectionLost));
  EXPECT_TRUE(c.closed());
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
  {
    Session other([](FakeBus&) {}, 1s, nullptr, "ffffffffffffffffffffffffffffffff");
    ASSERT_FALSE(other.connection);
    EXPECT_EQ(other.connection.error().text(),
              "the session bus answered with another GUID than its address names");
  }
  {
    Session same([](FakeBus&) {}, 1s, nullptr, "0123456789ABCDEF0123456789abcdef");
    EXPECT_TRUE(same.connection) << same.connection.error().text();
  }
  EXPECT_TRUE(isAuthAccepted(std::string("OK ") + kGuid));
  EXPECT_FALSE(isAuthAccepted(std::string("OK ") + kGuid + "0"));
  EXPECT_FALSE(isAuthAccepted(std::string("OK ") + std::string(31, '0') + "g"));
}

}  // namespace
}  // namespace quarnel::dbus
