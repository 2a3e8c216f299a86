// A connection to the user's D-Bus session bus, spoken directly on its Unix socket:
// SASL EXTERNAL authentication as the process's user, Hello, then method calls that
// wait for their replies, and the signals of keyring prompts. Enough for the keyring
// store, with no library to load and no thread of its own.
#pragma once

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
// The connection failed or was closed after it opened; it cannot serve again.
extern const ErrorKind ErrConnectionLost;

// The addresses to try, in order, from a D-Bus address list ("unix:path=..." or
// "unix:abstract=...", entries separated by ";", values %-escaped); entries of other
// transports are skipped. Each is a socket path, an abstract one beginning with '\0'.
[[nodiscard]] std::vector<std::string> unixSocketsOf(std::string_view addresses);

class Connection {
 public:
  // Connects to the session bus named by DBUS_SESSION_BUS_ADDRESS (when it is unset,
  // the user's own bus socket, as findUserSessionBus finds it), authenticates and says
  // Hello. Errors carry ErrNoBus.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> openSession();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends a method call (its serial is set here) and waits with no time limit for its
  // answer: a method return or an error message, returned as it came. Errors (the
  // connection failed, or a message could not be read) carry ErrConnectionLost.
  // Calls from several threads take turns on the connection.
  [[nodiscard]] Result<Message> call(Message request);

  // Waits with no time limit for a signal of the interface "org.freedesktop.Secret.Prompt"
  // for which `match` is true, among those that came during calls and those still to
  // come. Holds the connection meanwhile. Errors carry ErrConnectionLost.
  [[nodiscard]] Result<Message> waitForPromptSignal(
      const std::function<bool(const Message&)>& match);

  // The connection's unique name on the bus.
  [[nodiscard]] const std::string& uniqueName() const { return uniqueName_; }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  Result<void> send(const Message& message);
  Result<Message> receive();
  Result<Message> callLocked(Message request);
  void keepIfPromptSignal(Message message);

  std::mutex lock_;
  int fd_;
  std::uint32_t serial_ = 0;
  std::string pending_;  // bytes received and not yet decoded
  std::deque<Message> promptSignals_;
  std::string uniqueName_;
};

}  // namespace quarnel::dbus
