/*
 * Speaks D-Bus to the session bus over a Unix stream socket: it finds an address, connects,
 * authenticates, sends Hello and then carries calls and signals. There is no reader thread here:
 * of the threads waiting in awaitLocked, one at a time reads frames, and dispatchLocked hands them
 * to the pending calls and signal watches of all. lock_ guards that shared state and is released
 * during socket reads and writes, while writeLock_ keeps outgoing messages whole. The first
 * failure marks the connection broken for good, and an eventfd wakes a thread that is blocked in
 * poll.
 */
#include "keyring/dbus_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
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
    // Both digits must lie inside the value: in "a%2" the "%" is at 1 and 1 + 2 equals the size,
    // so the value is refused. "%2F" passes and gives 2 * 16 + 15 = 47, which is "/".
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
  // Leaves room for the final NUL of a file path; abstract names are held to the same limit.
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking from the start: a bus whose queue of connections is full fails the
  // connect (EAGAIN) instead of holding it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // The kernel takes every counted byte of an abstract name as part of it, so no NUL is counted
  // there. A file path counts its terminator, which the zeroed address already holds.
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
  // Each character gives two digits: uid 1000 is the text "1000" and becomes "31303030".
  for (const char c : std::to_string(::getuid())) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

// Splits the list at ";" and each address at "," into key=value pairs, keeping the order.
// "tcp:host=x;unix:path=/tmp/b,guid=ab" gives one socket with path "/tmp/b" and guid "ab"; a unix
// address with neither path nor abstract gives none.
std::vector<BusSocket> unixBusSockets(std::string_view addresses) {
  std::vector<BusSocket> out;
  while (!addresses.empty()) {
    const std::size_t end = addresses.find(';');
    std::string_view entry = addresses.substr(0, end);
    addresses = end == std::string_view::npos ? std::string_view() : addresses.substr(end + 1);
    if (!entry.starts_with("unix:")) continue;
    entry.remove_prefix(5);
    BusSocket socket;
    while (!entry.empty()) {
      const std::size_t comma = entry.find(',');
      const std::string_view pair = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = pair.substr(0, eq);
      auto value = unescape(pair.substr(eq + 1));
      if (!value || value->empty()) continue;
      if (key == "path") socket.path = *value;
      // The leading NUL is how connectUnix tells an abstract name from a file path. When an
      // address has both keys, the later one wins.
      if (key == "abstract") socket.path = '\0' + *value;
      if (key == "guid") socket.guid = *value;
    }
    if (!socket.path.empty()) out.push_back(std::move(socket));
  }
  return out;
}

std::vector<std::string> unixSocketsOf(std::string_view addresses) {
  std::vector<std::string> out;
  for (BusSocket& socket : unixBusSockets(addresses)) out.push_back(std::move(socket.path));
  return out;
}

bool isAuthAccepted(std::string_view line) { return isAuthAcceptedBy(line, {}); }

bool isAuthAcceptedBy(std::string_view line, std::string_view guid) {
  // The line must be exactly 35 characters: "OK " and 32 hexadecimal digits.
  if (!line.starts_with("OK ") || line.size() != 3 + 32) return false;
  const std::string_view given = line.substr(3);
  if (!std::all_of(given.begin(), given.end(), [](char c) { return hexDigit(c) >= 0; })) {
    return false;
  }
  if (guid.empty()) return true;
  // Digits are compared by value, so "AB" equals "ab". The given text holds only hexadecimal
  // digits by now, so a character of guid that is none (-1) matches nothing.
  return guid.size() == given.size() &&
         std::equal(given.begin(), given.end(), guid.begin(),
                    [](char a, char b) { return hexDigit(a) == hexDigit(b); });
}

Result<std::unique_ptr<Connection>> Connection::openSession() {
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string addresses = named != nullptr ? named : "";
  // A variable that is set but empty counts as unset.
  if (addresses.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    auto found = findUserSessionBus(runtime != nullptr ? runtime : "", ::getuid());
    if (!found) return fail(noBus("DBUS_SESSION_BUS_ADDRESS is not set and no session bus was found"));
    addresses = *found;
  }
  for (const BusSocket& socket : unixBusSockets(addresses)) {
    const int fd = connectUnix(socket.path);
    // The first socket that connects decides the result: if open then fails, its error is returned
    // and later addresses are not tried. open takes over the descriptor.
    if (fd >= 0) return open(fd, kNoCallTimeout, socket.guid);
  }
  return fail(noBus("could not connect to the session bus " + addresses));
}

namespace {

// The time `timeout` from now; none (the end of time) for kNoCallTimeout.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  // The end of time is a marker: waitFor and awaitLocked test for it and then wait without a
  // limit, doing no arithmetic on it.
  if (timeout == kNoCallTimeout) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + timeout;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(int fd, std::chrono::milliseconds callTimeout,
                                                     std::string_view guid) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return fail(noBus(std::string("cannot wait for the session bus: ") + std::strerror(errno)));
  }
  // From here the destructor closes both descriptors, so the early returns below need no cleanup.
  // Before this point fd must be closed by hand.
  std::unique_ptr<Connection> connection(new Connection(fd, wake, callTimeout));
  const Clock::time_point deadline = deadlineAfter(callTimeout);
  QUARNEL_TRY(connection->authenticate(deadline, guid));
  Message hello;
  hello.destination = kBusName;
  hello.path = "/org/freedesktop/DBus";
  hello.interface = kBusName;
  hello.member = "Hello";
  auto reply = connection->call(std::move(hello));
  if (!reply) return fail(noBus(reply.error().text()));
  BodyReader name(*reply);
  auto unique = reply->signature == "s" ? name.string() : fail("no name");
  // call() also returns an error message from the peer as a successful result, so the type has to
  // be checked here.
  if (reply->type != MessageType::MethodReturn || !unique) {
    return fail(noBus("the session bus did not accept the connection"));
  }
  connection->uniqueName_ = std::string(*unique);
  return connection;
}

Connection::~Connection() {
  ::close(fd_);
  ::close(wake_);
}

// Uses the connection, so a watch must be destroyed before it. The lock keeps dispatchLocked from
// walking watches_ while this entry is removed.
Connection::SignalWatch::~SignalWatch() {
  std::lock_guard hold(connection_.lock_);
  std::erase(connection_.watches_, this);
}

// Returns true when the socket has something to report, and false both when the deadline has
// passed and when the connection was shut down.
Result<bool> Connection::waitFor(short events, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that 0.3 ms left waits 1 ms instead of ending before the deadline. A wait
      // longer than INT_MAX milliseconds is cut to that, and the loop then polls again for the
      // rest.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd watched[2] = {{.fd = fd_, .events = events, .revents = 0},
                         {.fd = wake_, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(watched, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(lost(std::string("cannot wait for the session bus: ") + std::strerror(errno)));
    // Nothing here reads the eventfd back, so once written it stays ready and later waits end at
    // once too.
    if (watched[1].revents != 0) return false;  // shut down
    // Ready, closed or failed: the read or write that follows tells which.
    if (ready > 0) return true;
  }
}

// One line of the authentication exchange, up to its "\r\n", within 4 KiB; bytes after
// it (there are none before BEGIN, but the bus is not trusted to know) stay pending.
Result<void> Connection::authenticate(Clock::time_point deadline, std::string_view guid) {
  const Error refused = noBus("the session bus refused authentication");
  // The protocol wants a single NUL byte before the first command. It is built with a count
  // because a literal that starts with NUL would convert to an empty string.
  QUARNEL_TRY(sendBytes(std::string(1, '\0') + "AUTH EXTERNAL " + hexUid() + "\r\n", deadline));
  std::string line;
  std::size_t end;
  while ((end = line.find("\r\n")) == std::string::npos) {
    // Checked between reads of at most 512 bytes, so the line can pass 4096 by one read but no
    // more.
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
  // Must run before resize cuts these bytes off the line.
  stream_.append(std::string_view(line).substr(end + 2));
  line.resize(end);
  if (!isAuthAccepted(line)) return fail(refused);
  if (!isAuthAcceptedBy(line, guid)) {
    return fail(noBus("the session bus answered with another GUID than its address names"));
  }
  QUARNEL_TRY(sendBytes("BEGIN\r\n", deadline));
  return {};
}

Result<void> Connection::sendBytes(std::string_view bytes, Clock::time_point deadline) {
  // Held for the whole message, also while waiting for room, because send may take only a part and
  // another thread's bytes in between would corrupt the stream.
  std::lock_guard hold(writeLock_);
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed socket would raise SIGPIPE, which ends the process
    // by default.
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

// Gives the next whole frame, or an empty optional when waitFor gave up. It runs without lock_;
// during calls reading_ admits one thread at a time, which is what protects stream_.
Result<std::optional<Frame>> Connection::readFrame(Clock::time_point deadline) {
  for (;;) {
    // Buffered bytes come first, since one recv may have brought several frames.
    auto frame = stream_.next();
    if (!frame) return fail(lost(frame.error().text()));
    if (*frame) return frame;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QUARNEL_TRY(const bool ready, waitFor(POLLIN, deadline));
      if (!ready) return std::optional<Frame>();
      continue;
    }
    if (n == 0) return fail(lost("the session bus closed the connection"));
    if (n < 0) return fail(lost(std::string("cannot read from the session bus: ") + std::strerror(errno)));
    stream_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

void Connection::breakLocked(std::string text) {
  // The first reason is kept; later ones only notify again. Two wake-ups are needed: the eventfd
  // reaches the thread in poll, changed_ reaches those waiting on the condition variable.
  if (!broken_) {
    broken_ = true;
    brokenText_ = std::move(text);
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  changed_.notify_all();
}

// Hands a message to whoever waits for it: an answer to its call when the callee (or,
// for an error, the bus) sent it; a signal to every watch that keeps it. The rest is
// dropped.
void Connection::dispatchLocked(Frame frame) {
  Message& m = frame.message;
  if (m.type == MessageType::MethodReturn || m.type == MessageType::Error) {
    const auto it = calls_.find(m.replySerial);
    // Drops answers to no pending call and second answers to the same call.
    if (it == calls_.end() || it->second->answer) return;
    PendingCall& call = *it->second;
    // A call to ":1.7" takes an answer from ":1.7" or an error from the bus itself. Another
    // sender's message is dropped and the call goes on waiting.
    if (m.sender != call.destination && !(m.type == MessageType::Error && m.sender == kBusName)) {
      return;
    }
    // The call still gets an answer, a failure, instead of waiting for one that has already gone
    // by.
    if (frame.oversized) {
      call.answer = fail("the answer is larger than this client reads");
    } else {
      call.answer = std::move(m);
    }
    return;
  }
  if (m.type != MessageType::Signal || frame.oversized) return;
  for (SignalWatch* watch : watches_) {
    if (!watch->match_(m)) continue;
    // A full queue loses its oldest signal, so a watch that nobody empties stays bounded. The
    // message is copied below because several watches may keep it.
    if (watch->kept_.size() == SignalWatch::kKept) watch->kept_.pop_front();
    watch->kept_.push_back(m);
  }
}

Result<bool> Connection::awaitLocked(std::unique_lock<std::mutex>& hold,
                                     const std::function<bool()>& done,
                                     Clock::time_point deadline) {
  for (;;) {
    // Tested before broken_, so an answer that arrived before the connection broke is still
    // delivered.
    if (done()) return true;
    if (broken_) return fail(lost(brokenText_));
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return false;
    // Another thread is reading and may dispatch what this one waits for. If it stops first, this
    // thread wakes, finds reading_ false and takes over the reading.
    if (reading_) {
      if (deadline == Clock::time_point::max()) {
        changed_.wait(hold);
      } else {
        changed_.wait_until(hold, deadline);
      }
      continue;
    }
    // Set before the lock is released, so no second thread can enter readFrame. Others can
    // meanwhile register calls and watches.
    reading_ = true;
    hold.unlock();
    auto frame = readFrame(deadline);
    hold.lock();
    reading_ = false;
    if (!frame) {
      breakLocked(frame.error().text());
    } else if (*frame) {
      dispatchLocked(std::move(**frame));
    }
    // Needed even when no frame came: the reader may be about to leave on its deadline, and a
    // waiting thread must then take over.
    changed_.notify_all();
  }
}

std::uint32_t Connection::nextSerialLocked() {
  // After 4294967295 the counter wraps to 0 and is stepped on to 1.
  if (++serial_ == 0) ++serial_;  // 0 is not a serial
  return serial_;
}

Result<Message> Connection::call(Message request) {
  // dispatchLocked compares an answer's sender with this destination, and the bus names senders by
  // unique name, so a call to a well-known name would never match its answer.
  if (request.destination != kBusName && !request.destination.starts_with(':')) {
    return fail("D-Bus calls go to the bus or a unique name");
  }
  const Clock::time_point deadline = deadlineAfter(callTimeout_);
  std::unique_lock hold(lock_);
  if (broken_) return fail(lost(brokenText_));
  request.type = MessageType::MethodCall;
  request.serial = nextSerialLocked();
  PendingCall pending{.destination = request.destination, .answer = std::nullopt};
  // Registered before sending, as another thread may read the answer before sendBytes returns. The
  // map points into this stack frame, so no path may return before the erase below.
  calls_[request.serial] = &pending;
  hold.unlock();
  auto sent = sendBytes(encode(request), deadline);
  hold.lock();
  // Part of the message may already be written, after which the stream cannot be used. If the
  // connection broke earlier, that first reason stays.
  if (!sent) breakLocked(sent.error().text());
  auto answered = awaitLocked(hold, [&] { return pending.answer.has_value(); }, deadline);
  calls_.erase(request.serial);
  if (!answered) return fail(answered.error());
  if (!*answered) {
    // A late answer would be taken for no call, but the peer is out of step with us.
    breakLocked("the session bus did not answer in time");
    return fail(lost(brokenText_));
  }
  return std::move(*pending.answer);
}

Result<void> Connection::post(Message request) {
  constexpr std::uint8_t kNoReplyExpected = 0x1;
  {
    std::lock_guard hold(lock_);
    if (broken_) return fail(lost(brokenText_));
    request.type = MessageType::MethodCall;
    // Asks the peer for no answer. No PendingCall is registered, so one that came anyway would be
    // dropped, and success means only that the socket took the bytes.
    request.flags |= kNoReplyExpected;
    request.serial = nextSerialLocked();
  }
  auto sent = sendBytes(encode(request), deadlineAfter(callTimeout_));
  if (!sent) {
    std::lock_guard hold(lock_);
    breakLocked(sent.error().text());
  }
  return sent;
}

std::unique_ptr<Connection::SignalWatch> Connection::watch(
    std::function<bool(const Message&)> match) {
  std::unique_ptr<SignalWatch> watch(new SignalWatch(*this, std::move(match)));
  std::lock_guard hold(lock_);
  // Signals that arrive before this are not kept, so create the watch before the request whose
  // signal is awaited.
  watches_.push_back(watch.get());
  return watch;
}

Result<Message> Connection::waitForSignal(SignalWatch& watch) {
  std::unique_lock hold(lock_);
  // No time limit: the user answers a prompt when they will.
  QUARNEL_TRY(awaitLocked(hold, [&] { return !watch.kept_.empty(); }, Clock::time_point::max()));
  // Oldest first; a signal kept before this call is returned without waiting.
  Message found = std::move(watch.kept_.front());
  watch.kept_.pop_front();
  return found;
}

// Wakes the waiting threads but leaves the descriptors open until the destructor, so a thread
// still in poll does not lose them.
void Connection::shutdown() {
  std::lock_guard hold(lock_);
  breakLocked("the session bus connection was closed");
}

bool Connection::closed() {
  std::lock_guard hold(lock_);
  if (broken_) return true;
  // The zero timeout makes this a check without waiting, and it reads no bytes, so messages still
  // in the socket stay there.
  pollfd watched{.fd = fd_, .events = POLLRDHUP, .revents = 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace quarnel::dbus
