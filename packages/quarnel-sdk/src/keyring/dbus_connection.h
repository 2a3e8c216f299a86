// A connection to the user's D-Bus session bus, spoken directly on its Unix socket:
// SASL EXTERNAL authentication as the process's user, Hello, then method calls that
// wait for their replies, and waits for signals (a keyring prompt's). Enough for the keyring
// store, with no library to load and no thread of its own.
//
// Whatever comes from the bus is checked: a reply is taken only when both its reply
// serial and its sender match the call; messages that do not follow the wire format
// end the connection; no file descriptors are negotiated or taken; a method call
// waits for its answer as long as the peer takes, or at most callTimeout() when the
// connection was opened with one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keyring/dbus_message.h"
#include "quarnel/base/error.h"

namespace quarnel::dbus {

// No session bus could be connected to (no address, no socket, authentication refused).
extern const ErrorKind ErrNoBus;
// The connection failed, was closed, or a call was not answered in time; it cannot
// serve again (a late answer would be out of step with the calls after it).
extern const ErrorKind ErrConnectionLost;

// The bus's own name: the sender of its replies and errors.
inline constexpr char kBusName[] = "org.freedesktop.DBus";
// A method call waits for its answer as long as the peer takes: the keyring's
// operations have no time limit (a Secret Service may hold its answer while it asks
// the user). Tests give a limit.
inline constexpr std::chrono::milliseconds kNoCallTimeout = std::chrono::milliseconds::max();

// The addresses to try, in order, from a D-Bus address list ("unix:path=..." or
// "unix:abstract=...", entries separated by ";", values %-escaped); entries of other
// transports are skipped. Each is a socket path, an abstract one beginning with '\0'.
[[nodiscard]] std::vector<std::string> unixSocketsOf(std::string_view addresses);

// True when `line` is the bus's acceptance of our authentication: "OK " followed by
// the server's GUID, 32 hexadecimal digits.
[[nodiscard]] bool isAuthAccepted(std::string_view line);

class Connection {
 public:
  // Connects to the session bus named by DBUS_SESSION_BUS_ADDRESS (when it is unset,
  // the user's own bus socket, as findUserSessionBus finds it), then as open() does.
  // Errors carry ErrNoBus.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> openSession();

  // Takes over `fd`, a stream socket connected to a bus, authenticates and says Hello;
  // both wait at most `callTimeout`. The connection closes `fd` when destroyed, also
  // on failure. Errors carry ErrNoBus.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(
      int fd, std::chrono::milliseconds callTimeout = kNoCallTimeout);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends a method call (its serial is set here) and waits for its answer (at most
  // callTimeout() when there is one): a method return or an error message with the call's serial as reply
  // serial, sent by the destination when that is the bus or a unique name (":..."),
  // by any unique name when it is a well-known name (the caller may check the answer's
  // sender), and in either case an error may come from the bus. Any other message is
  // set aside (signals) or dropped. Errors (the connection failed, a message
  // could not be read, no answer in time) carry ErrConnectionLost.
  // Calls from several threads take turns on the connection.
  [[nodiscard]] Result<Message> call(Message request);

  // Waits with no time limit for a signal for which `match` is true, among those that
  // came during calls (the last 64 are kept) and those still to come. Holds the
  // connection meanwhile. Errors carry ErrConnectionLost.
  [[nodiscard]] Result<Message> waitForSignal(const std::function<bool(const Message&)>& match);

  // The connection's unique name on the bus.
  [[nodiscard]] const std::string& uniqueName() const { return uniqueName_; }
  [[nodiscard]] std::chrono::milliseconds callTimeout() const { return callTimeout_; }

 private:
  using Clock = std::chrono::steady_clock;
  Connection(int fd, std::chrono::milliseconds callTimeout)
      : fd_(fd), callTimeout_(callTimeout) {}
  Result<void> authenticate(Clock::time_point deadline);
  Result<void> send(std::string_view bytes, Clock::time_point deadline);
  // The next message; waits until `deadline` (forever when it is Clock::time_point::max()).
  Result<Message> receive(Clock::time_point deadline);
  // Waits for `events` on the socket until `deadline`; false when the time is up.
  Result<bool> waitFor(short events, Clock::time_point deadline);
  Result<Message> callLocked(Message request);
  void keepIfSignal(Message message);

  std::mutex lock_;
  int fd_;
  std::chrono::milliseconds callTimeout_;
  bool broken_ = false;  // a failure or a timeout left the stream out of step
  std::uint32_t serial_ = 0;
  std::string pending_;  // bytes received and not yet decoded
  std::deque<Message> signals_;
  std::string uniqueName_;
};

}  // namespace quarnel::dbus
