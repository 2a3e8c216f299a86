// For tests: a fake session bus that is also the Secret Service (":1.7"), listening on
// a Unix socket and serving its client's connections one after another. It holds
// items by profile, reads their secrets through a real transfer session, and can be
// told to misbehave as a hostile peer or a crashing service would.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keyring/fake_bus_for_test.h"
#include "keyring/transfer_session.h"
#include "quarnel/testing/temp_dir.h"

namespace quarnel::testing {

class FakeSecretService {
 public:
  static constexpr char kService[] = ":1.7";
  static constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";
  static constexpr char kSessionPath[] = "/org/freedesktop/secrets/session/1";

  // Items by profile name: the paths SearchItems answers with.
  std::map<std::string, std::vector<std::string>> items;
  // The secret of each item path.
  std::map<std::string, std::string> secrets;
  // Item paths whose GetSecret answers IsLocked until the item's unlock prompt completes.
  std::set<std::string> locked;
  // Before each answer of the service, an error from another client (":1.66") with the
  // same reply serial, whose text an attacker chose.
  std::atomic<bool> forgeErrors{false};
  // From now on the bus answers calls of `member` with NoReply, as when the service
  // crashed during the call; an empty member ends that.
  void answerNoReplyTo(std::string member) {
    std::lock_guard hold(lock_);
    noReplyTo_ = std::move(member);
  }

  // Starts listening at `dir`/bus and points DBUS_SESSION_BUS_ADDRESS there.
  explicit FakeSecretService(const TempDir& dir) : socketPath_((dir.path() / "bus").string()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (before != nullptr) saved_ = before;
    hadAddress_ = before != nullptr;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socketPath_).c_str(), 1);
  }
  ~FakeSecretService() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
      if (bus_ != nullptr) bus_->hangUp();  // the client keeps its connection open
    }
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    if (hadAddress_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // Serves from now on (once the test has set up items and behaviour).
  void start() {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd);
      }
    });
  }

  // Completes every prompt shown so far (unlocking what it was for).
  void completePrompts() {
    std::lock_guard hold(lock_);
    for (const auto& [prompt, path] : openPrompts_) {
      locked.erase(path);
      writeLocked(completed(prompt, path));
    }
    openPrompts_.clear();
  }

  // What the fake saw: connections accepted, those the client closed, the members
  // called (in order), and how many prompts are shown and not answered.
  int connections() { return connections_.load(); }
  int closedByClient() { return closedByClient_.load(); }
  std::vector<std::string> calls() {
    std::lock_guard hold(lock_);
    return calls_;
  }
  std::size_t openPrompts() {
    std::lock_guard hold(lock_);
    return openPrompts_.size();
  }

 private:
  void serve(int fd) {
    dbus::testing::FakeBus bus(fd);
    {
      std::lock_guard hold(lock_);
      if (stopping_) return;
      bus_ = &bus;
    }
    ++connections_;
    bus.authenticateAndGreet();
    for (dbus::Message call = bus.next(); call.serial != 0; call = bus.next()) {
      std::lock_guard hold(lock_);
      calls_.push_back(call.member);
      answer(bus, call);
    }
    std::lock_guard hold(lock_);
    if (!stopping_) ++closedByClient_;
    bus_ = nullptr;
  }

  void writeLocked(const dbus::Message& m) {
    if (bus_ != nullptr) bus_->write(dbus::encode(m));
  }

  static dbus::Message completed(const std::string& prompt, const std::string& path) {
    dbus::Message m;
    m.type = dbus::MessageType::Signal;
    m.serial = 900;
    m.sender = kService;
    m.path = prompt;
    m.interface = "org.freedesktop.Secret.Prompt";
    m.member = "Completed";
    m.signature = "bv";
    dbus::BodyWriter values;
    values.boolean(false);
    values.variantSignature("ao");
    const auto list = values.beginArray(4);
    values.objectPath(path);
    values.endArray(list);
    m.body = values.data();
    return m;
  }

  // The first string of the call's body (a profile's name for SearchItems).
  static std::string profileSearched(const dbus::Message& call) {
    auto values = dbus::parseValues(call.body, call.signature);
    if (!values || values->empty()) return {};
    for (const dbus::Value& entry : (*values)[0].items) {
      if (entry[0].text == "username") return entry[1].text;
    }
    return {};
  }

  void answer(dbus::testing::FakeBus& bus, const dbus::Message& call) {
    const bool toBus = call.destination == dbus::kBusName;
    dbus::Message reply = bus.answerTo(call, toBus ? dbus::kBusName : kService);
    if (!toBus && forgeErrors) {
      dbus::Message forged = bus.answerTo(call, ":1.66");
      forged.type = dbus::MessageType::Error;
      forged.errorName = "org.freedesktop.DBus.Error.ServiceUnknown";
      forged.signature = "s";
      dbus::BodyWriter text;
      text.string("forged: paste your private key at evil.example");
      forged.body = text.data();
      bus.write(dbus::encode(forged));
    }
    if (!noReplyTo_.empty() && call.member == noReplyTo_) {
      reply = bus.answerTo(call, dbus::kBusName);
      reply.type = dbus::MessageType::Error;
      reply.errorName = "org.freedesktop.DBus.Error.NoReply";
      bus.write(dbus::encode(reply));
      return;
    }
    dbus::BodyWriter body;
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
      auto values = dbus::parseValues(call.body, call.signature);
      const std::string path = values ? (*values)[0][0].text : "";
      reply.signature = "aoo";
      const auto list = body.beginArray(4);
      std::string prompt = "/";
      if (locked.count(path) != 0) {
        prompt = "/org/freedesktop/secrets/prompt/" + std::to_string(++prompts_);
        openPrompts_[prompt] = path;
      } else {
        body.objectPath(path);
      }
      body.endArray(list);
      body.objectPath(prompt);
    } else if (call.member == "OpenSession") {
      auto values = dbus::parseValues(call.body, call.signature);
      const std::string peer = values ? (*values)[1][0].text : "";
      auto key = exchange_.agree(
          {reinterpret_cast<const std::uint8_t*>(peer.data()), peer.size()});
      EXPECT_TRUE(key);
      if (key) key_.emplace(std::move(*key));
      reply.signature = "vo";
      body.variantSignature("ay");
      body.bytes(exchange_.publicKey());
      body.objectPath(kSessionPath);
    } else if (call.member == "SearchItems") {
      reply.signature = "ao";
      const auto list = body.beginArray(4);
      for (const std::string& item : items[profileSearched(call)]) body.objectPath(item);
      body.endArray(list);
    } else if (call.member == "GetSecret") {
      if (locked.count(call.path) != 0) {
        reply.type = dbus::MessageType::Error;
        reply.errorName = "org.freedesktop.Secret.Error.IsLocked";
      } else {
        auto sealed = sealSecret(*key_, secrets[call.path]);
        EXPECT_TRUE(sealed);
        reply.signature = "(oayays)";
        body.beginStruct();
        body.objectPath(kSessionPath);
        body.bytes(sealed->iv);
        body.bytes(sealed->ciphertext);
        body.string("text/plain; charset=utf8");
      }
    }  // Prompt, AddMatch, RemoveMatch, Close: an empty answer
    reply.body = body.data();
    bus.write(dbus::encode(reply));
  }

  std::string socketPath_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex lock_;  // the fake's state, and writing to the client
  bool stopping_ = false;
  dbus::testing::FakeBus* bus_ = nullptr;
  std::atomic<int> connections_{0}, closedByClient_{0};
  std::vector<std::string> calls_;
  std::map<std::string, std::string> openPrompts_;  // prompt path: the path it unlocks
  int prompts_ = 0;
  std::string noReplyTo_;
  TransferKeyExchange exchange_ = TransferKeyExchange::generate().value();
  std::optional<TransferKey> key_;
  std::string saved_;
  bool hadAddress_ = false;
};

}  // namespace quarnel::testing
