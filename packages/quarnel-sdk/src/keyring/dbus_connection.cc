#include "keyring/dbus_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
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
  // Non-blocking from the start: a bus whose queue of connections is full fails the
  // connect (EAGAIN) instead of holding it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

// The bytes of the EXTERNAL mechanism's answer: our uid as hexadecimal of its decimal text.
std::string hexUid() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : std::to_string(::getuid())) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[c & 15];
  }
  return out;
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

bool isAuthAccepted(std::string_view line) {
  if (!line.starts_with("OK ") || line.size() != 3 + 32) return false;
  return std::all_of(line.begin() + 3, line.end(), [](char c) { return hexDigit(c) >= 0; });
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
  return open(fd);
}

namespace {

// The time `timeout` from now; none (the end of time) for kNoCallTimeout.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout == kNoCallTimeout) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + timeout;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(int fd, std::chrono::milliseconds callTimeout) {
  std::unique_ptr<Connection> connection(new Connection(fd, callTimeout));
  const Clock::time_point deadline = deadlineAfter(callTimeout);
  QUARNEL_TRY(connection->authenticate(deadline));
  Message hello;
  hello.destination = kBusName;
  hello.path = "/org/freedesktop/DBus";
  hello.interface = kBusName;
  hello.member = "Hello";
  auto reply = connection->call(std::move(hello));
  if (!reply) return fail(noBus(reply.error().text()));
  auto name = reply->values();
  if (reply->type != MessageType::MethodReturn || !name || name->size() != 1 ||
      (*name)[0].type != 's') {
    return fail(noBus("the session bus did not accept the connection"));
  }
  connection->uniqueName_ = (*name)[0].text;
  return connection;
}

Connection::~Connection() { ::close(fd_); }

Result<bool> Connection::waitFor(short events, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd watched{.fd = fd_, .events = events, .revents = 0};
    const int ready = ::poll(&watched, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(lost(std::string("cannot wait for the session bus: ") + std::strerror(errno)));
    // Ready, closed or failed: the read or write that follows tells which.
    if (ready > 0) return true;
  }
}

// One line of the authentication exchange, up to its "\r\n", within 4 KiB; bytes after
// it (there are none before BEGIN, but the bus is not trusted to know) stay pending.
Result<void> Connection::authenticate(Clock::time_point deadline) {
  const Error refused = noBus("the session bus refused authentication");
  QUARNEL_TRY(send(std::string(1, '\0') + "AUTH EXTERNAL " + hexUid() + "\r\n", deadline));
  std::string line;
  std::size_t end;
  while ((end = line.find("\r\n")) == std::string::npos) {
    if (line.size() > 4096) return fail(refused);
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = waitFor(POLLIN, deadline);
      if (!ready || !*ready) return fail(refused);
      continue;
    }
    if (n <= 0) return fail(refused);
    line.append(buffer, static_cast<std::size_t>(n));
  }
  pending_ = line.substr(end + 2);
  line.resize(end);
  if (!isAuthAccepted(line)) return fail(refused);
  QUARNEL_TRY(send("BEGIN\r\n", deadline));
  return {};
}

Result<void> Connection::send(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QUARNEL_TRY(const bool ready, waitFor(POLLOUT, deadline));
      if (!ready) return fail(lost("the session bus did not take the message in time"));
      continue;
    }
    if (n <= 0) return fail(lost("cannot write to the session bus"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<Message> Connection::receive(Clock::time_point deadline) {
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
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QUARNEL_TRY(const bool ready, waitFor(POLLIN, deadline));
      if (!ready) return fail(lost("the session bus did not answer in time"));
      continue;
    }
    if (n == 0) return fail(lost("the session bus closed the connection"));
    if (n < 0) return fail(lost(std::string("cannot read from the session bus: ") + std::strerror(errno)));
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void Connection::keepIfSignal(Message message) {
  if (message.type != MessageType::Signal) return;
  if (signals_.size() == kKeptSignals) signals_.pop_front();
  signals_.push_back(std::move(message));
}

Result<Message> Connection::callLocked(Message request) {
  if (broken_) return fail(lost("the session bus connection was lost earlier"));
  request.type = MessageType::MethodCall;
  request.serial = ++serial_;
  if (request.serial == 0) request.serial = ++serial_;  // 0 is not a serial
  const Clock::time_point deadline = deadlineAfter(callTimeout_);
  // Who may answer: the bus or the unique name called; for a well-known name, its
  // owner of the moment, whose name the caller learns from the answer. The bus itself
  // reports errors of delivery.
  const bool exact = request.destination == kBusName || request.destination.starts_with(':');
  const auto answers = [&](const Message& m) {
    if (m.type != MessageType::MethodReturn && m.type != MessageType::Error) return false;
    if (m.replySerial != request.serial) return false;
    if (m.sender == request.destination) return true;
    if (m.type == MessageType::Error && m.sender == kBusName) return true;
    return !exact && m.sender.starts_with(':');
  };
  const auto broken = [&](Error e) {
    broken_ = true;
    return fail(std::move(e));
  };
  if (auto sent = send(encode(request), deadline); !sent) return broken(sent.error());
  for (;;) {
    auto message = receive(deadline);
    if (!message) return broken(message.error());
    if (answers(*message)) return std::move(*message);
    // Anything else (a signal, an answer to no call of ours or from someone we did not
    // call) is set aside when it is a signal, else dropped.
    keepIfSignal(std::move(*message));
  }
}

Result<Message> Connection::call(Message request) {
  std::lock_guard hold(lock_);
  return callLocked(std::move(request));
}

Result<Message> Connection::waitForSignal(const std::function<bool(const Message&)>& match) {
  std::lock_guard hold(lock_);
  if (broken_) return fail(lost("the session bus connection was lost earlier"));
  for (auto it = signals_.begin(); it != signals_.end(); ++it) {
    if (match(*it)) {
      Message found = std::move(*it);
      signals_.erase(it);
      return found;
    }
  }
  for (;;) {
    // No time limit: the user answers a prompt when they will.
    auto message = receive(Clock::time_point::max());
    if (!message) {
      broken_ = true;
      return fail(message.error());
    }
    if (message->type == MessageType::Signal && match(*message)) return std::move(*message);
    keepIfSignal(std::move(*message));
  }
}

}  // namespace quarnel::dbus
