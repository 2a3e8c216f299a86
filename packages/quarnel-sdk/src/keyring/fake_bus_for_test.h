// For tests: the bus end of a connected stream socket, speaking as a D-Bus bus does
// (authentication, Hello) and then as the test's script says.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "keyring/dbus_connection.h"
#include "keyring/dbus_message.h"

namespace quarnel::dbus::testing {

inline constexpr char kGuid[] = "0123456789abcdef0123456789abcdef";

// Answers authentication and Hello as a bus does (the client is named ":1.42"), then
// reads what the client sends and writes what the test gives it.
class FakeBus {
 public:
  explicit FakeBus(int fd) : fd_(fd) {}
  ~FakeBus() { ::close(fd_); }

  // Reads up to and including `end`; false when the peer closed first.
  bool readUntil(std::string_view end, std::string& line) {
    while (buffer_.find(end) == std::string::npos) {
      if (!fill()) return false;
    }
    const std::size_t at = buffer_.find(end) + end.size();
    line = buffer_.substr(0, at);
    buffer_.erase(0, at);
    return true;
  }

  // The next message the client sends.
  Message next() {
    while (buffer_.size() < 16 || buffer_.size() < messageSize(buffer_).value_or(~0u)) {
      if (!fill()) return {};
    }
    const std::size_t size = *messageSize(buffer_);
    Message m = decode(std::string_view(buffer_).substr(0, size)).value_or(Message{});
    buffer_.erase(0, size);
    return m;
  }

  // Writes `bytes`, one byte at a time when `trickle` (the reader meets partial reads).
  void write(std::string_view bytes, bool trickle = false) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), trickle ? 1 : bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Closes the bus's side, as a bus that goes away does.
  void hangUp() { ::shutdown(fd_, SHUT_RDWR); }

  void authenticateAndGreet(const char* answer = nullptr) {
    std::string line;
    if (!readUntil("\r\n", line)) return;
    write(answer != nullptr ? std::string(answer) : std::string("OK ") + kGuid + "\r\n");
    if (answer != nullptr || !readUntil("BEGIN\r\n", line)) return;
    const Message hello = next();
    Message reply = answerTo(hello, kBusName);
    reply.signature = "s";
    BodyWriter name;
    name.string(":1.42");
    reply.body = name.data();
    write(encode(reply));
  }

  Message answerTo(const Message& call, std::string sender, std::uint32_t serial = 0) {
    Message reply;
    reply.type = MessageType::MethodReturn;
    reply.serial = serial != 0 ? serial : ++serial_;
    reply.replySerial = call.serial;
    reply.sender = std::move(sender);
    reply.destination = ":1.42";
    return reply;
  }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
  std::uint32_t serial_ = 100;
};

}  // namespace quarnel::dbus::testing
