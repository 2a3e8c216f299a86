#include "keyring/dbus_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "keyring/session_bus.h"

namespace quarnel::dbus {

const ErrorKind ErrNoBus{"no D-Bus session bus"};
const ErrorKind ErrConnectionLost{"the D-Bus connection was lost"};

namespace {

constexpr std::size_t kKeptSignals = 64;

Error noBus(std::string text) { return Error(ErrNoBus, std::move(text)); }
Error lost(std::string text) { return Error(ErrConnectionLost, std::move(text)); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A %-escaped address value, or nothing when an escape is broken.
std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const int hi = hexDigit(value[i + 1]), lo = hexDigit(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Connects a stream socket to a path (an abstract one when it begins with '\0').
int connectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                           (path[0] == '\0' ? 0 : 1));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line of the authentication exchange, without its "\r\n"; bytes after it (there
// are none before BEGIN, but the bus is not trusted to know) go to `rest`.
std::optional<std::string> readAuthLine(int fd, std::string& rest) {
  std::string line;
  char buffer[512];
  while (line.size() < 4096) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const std::size_t end = line.find("\r\n"); end != std::string::npos) {
      rest = line.substr(end + 2);
      line.resize(end);
      return line;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> unixSocketsOf(std::string_view addresses) {
  std::vector<std::string> out;
  while (!addresses.empty()) {
    const std::size_t end = addresses.find(';');
    std::string_view entry = addresses.substr(0, end);
    addresses = end == std::string_view::npos ? std::string_view() : addresses.substr(end + 1);
    if (!entry.starts_with("unix:")) continue;
    entry.remove_prefix(5);
    while (!entry.empty()) {
      const std::size_t comma = entry.find(',');
      const std::string_view pair = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = pair.substr(0, eq);
      auto value = unescape(pair.substr(eq + 1));
      if (!value || value->empty()) continue;
      if (key == "path") out.push_back(*value);
      if (key == "abstract") out.push_back('\0' + *value);
    }
  }
  return out;
}

Result<std::unique_ptr<Connection>> Connection::openSession() {
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string addresses = named != nullptr ? named : "";
  if (addresses.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    auto found = findUserSessionBus(runtime != nullptr ? runtime : "", ::getuid());
    if (!found) return fail(noBus("DBUS_SESSION_BUS_ADDRESS is not set and no session bus was found"));
    addresses = *found;
  }
  int fd = -1;
  for (const std::string& socket : unixSocketsOf(addresses)) {
    if ((fd = connectUnix(socket)) >= 0) break;
  }
  if (fd < 0) return fail(noBus("could not connect to the session bus " + addresses));
  std::unique_ptr<Connection> connection(new Connection(fd));

  // SASL EXTERNAL: the credentials byte, then our uid as hexadecimal of its decimal text.
  std::string uid = std::to_string(::getuid()), hexUid;
  for (const char c : uid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hexUid += kDigits[static_cast<unsigned char>(c) >> 4];
    hexUid += kDigits[c & 15];
  }
  if (!sendAll(fd, std::string(1, '\0') + "AUTH EXTERNAL " + hexUid + "\r\n")) {
    return fail(noBus("the session bus closed the connection"));
  }
  auto answer = readAuthLine(fd, connection->pending_);
  if (!answer || !answer->starts_with("OK ")) {
    return fail(noBus("the session bus refused authentication"));
  }
  if (!sendAll(fd, "BEGIN\r\n")) return fail(noBus("the session bus closed the connection"));

  Message hello;
  hello.destination = "org.freedesktop.DBus";
  hello.path = "/org/freedesktop/DBus";
  hello.interface = "org.freedesktop.DBus";
  hello.member = "Hello";
  auto reply = connection->call(std::move(hello));
  if (!reply) return fail(noBus(reply.error().text()));
  auto name = reply->values();
  if (reply->type != MessageType::MethodReturn || !name || name->empty()) {
    return fail(noBus("the session bus did not accept the connection"));
  }
  connection->uniqueName_ = (*name)[0].text;
  return connection;
}

Connection::~Connection() { ::close(fd_); }

Result<void> Connection::send(const Message& message) {
  if (!sendAll(fd_, encode(message))) return fail(lost("cannot write to the session bus"));
  return {};
}

Result<Message> Connection::receive() {
  for (;;) {
    if (pending_.size() >= 16) {
      auto size = messageSize(pending_);
      if (!size) return fail(lost(size.error().text()));
      if (pending_.size() >= *size) {
        auto message = decode(std::string_view(pending_).substr(0, *size));
        pending_.erase(0, *size);
        if (!message) return fail(lost(message.error().text()));
        return message;
      }
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return fail(lost("the session bus closed the connection"));
    if (n < 0) return fail(lost(std::string("cannot read from the session bus: ") + std::strerror(errno)));
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void Connection::keepIfPromptSignal(Message message) {
  if (message.type != MessageType::Signal || message.interface != "org.freedesktop.Secret.Prompt") {
    return;
  }
  if (promptSignals_.size() == kKeptSignals) promptSignals_.pop_front();
  promptSignals_.push_back(std::move(message));
}

Result<Message> Connection::callLocked(Message request) {
  request.type = MessageType::MethodCall;
  request.serial = ++serial_;
  if (request.serial == 0) request.serial = ++serial_;  // 0 is not a serial
  QUARNEL_TRY(send(request));
  for (;;) {
    QUARNEL_TRY(Message message, receive());
    if ((message.type == MessageType::MethodReturn || message.type == MessageType::Error) &&
        message.replySerial == request.serial) {
      return message;
    }
    keepIfPromptSignal(std::move(message));
  }
}

Result<Message> Connection::call(Message request) {
  std::lock_guard hold(lock_);
  return callLocked(std::move(request));
}

Result<Message> Connection::waitForPromptSignal(const std::function<bool(const Message&)>& match) {
  std::lock_guard hold(lock_);
  for (auto it = promptSignals_.begin(); it != promptSignals_.end(); ++it) {
    if (match(*it)) {
      Message found = std::move(*it);
      promptSignals_.erase(it);
      return found;
    }
  }
  for (;;) {
    QUARNEL_TRY(Message message, receive());
    if (message.type == MessageType::Signal &&
        message.interface == "org.freedesktop.Secret.Prompt" && match(message)) {
      return message;
    }
    keepIfPromptSignal(std::move(message));
  }
}

}  // namespace quarnel::dbus
