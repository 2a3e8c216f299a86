// A connection to the user's D-Bus session bus, spoken directly on its Unix socket:
// SASL EXTERNAL authentication as the process's user, Hello, then method calls that
// wait for their replies, and waits for signals (a keyring prompt's). Enough for the keyring
// store, with no library to load and no thread of its own.
//
// Any number of threads may call and wait at once. One of the waiting threads at a
// time reads from the socket and hands each message to whoever waits for it, so a
// wait with no end in sight (a prompt the user leaves open) delays no other call.
//
// Whatever comes from the bus is checked: a reply is taken only when both its reply
// serial and its sender match the call; messages that do not follow the wire format
// end the connection; a message larger than this reader takes is passed over (the
// call it answers fails); signals no watch asked for are dropped as they come; no
// file descriptors are negotiated or taken; a method call waits for its answer as
// long as the peer takes, or at most callTimeout() when the connection was opened
// with one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keyring/dbus_message.h"
#include "keyring/dbus_stream.h"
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

// One entry of a D-Bus address list: the socket to connect to and, when the address
// names it, the GUID the server must give when it accepts us.
struct BusSocket {
  std::string path;  // an abstract socket's begins with '\0'
  std::string guid;
};

// The Unix-socket entries of a D-Bus address list ("unix:path=..." or
// "unix:abstract=...", entries separated by ";", values %-escaped), in order; entries
// of other transports are skipped.
[[nodiscard]] std::vector<BusSocket> unixBusSockets(std::string_view addresses);

// The addresses to try, in order, from a D-Bus address list ("unix:path=..." or
// "unix:abstract=...", entries separated by ";", values %-escaped); entries of other
// transports are skipped. Each is a socket path, an abstract one beginning with '\0'.
[[nodiscard]] std::vector<std::string> unixSocketsOf(std::string_view addresses);

// True when `line` is the bus's acceptance of our authentication: "OK " followed by
// the server's GUID, 32 hexadecimal digits.
[[nodiscard]] bool isAuthAccepted(std::string_view line);

// True when `line` is "OK " followed by 32 hexadecimal digits and, when `guid` is not
// empty, those digits are `guid` (in either letter case).
[[nodiscard]] bool isAuthAcceptedBy(std::string_view line, std::string_view guid);

class Connection {
 public:
  // The signals of one kind that a caller waits for, kept from its creation until it
  // is destroyed (the latest kKept of them). Signals for which no watch's match holds
  // are not kept.
  class SignalWatch {
   public:
    static constexpr std::size_t kKept = 16;
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch();

   private:
    friend class Connection;
    SignalWatch(Connection& connection, std::function<bool(const Message&)> match)
        : connection_(connection), match_(std::move(match)) {}
    Connection& connection_;
    std::function<bool(const Message&)> match_;
    std::deque<Message> kept_;
  };

  // Connects to the session bus named by DBUS_SESSION_BUS_ADDRESS (when it is unset,
  // the user's own bus socket, as findUserSessionBus finds it), then as open() does,
  // with the GUID the address names. Errors carry ErrNoBus.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> openSession();

  // Takes over `fd`, a stream socket connected to a bus, authenticates and says Hello;
  // both wait at most `callTimeout`. When `guid` is not empty the bus must accept us
  // with that GUID. The connection closes `fd` when destroyed, also on failure. Errors
  // carry ErrNoBus.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(
      int fd, std::chrono::milliseconds callTimeout = kNoCallTimeout, std::string_view guid = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Precondition: no call or wait is under way, and no watch remains.
  ~Connection();

  // Sends a method call (its serial is set here) to the bus or to a unique name
  // (":..."), and waits for its answer (at most callTimeout() when there is one): a
  // method return or an error message with the call's serial as reply serial, sent by
  // the destination; an error may also come from the bus. Anything else is passed
  // over. Errors: "D-Bus calls go to the bus or a unique name" for another
  // destination; "the answer is larger than this client reads" when the answer is
  // over kMaxMessageSize (the connection goes on); ErrConnectionLost when the
  // connection failed, a message could not be read or no answer came in time.
  [[nodiscard]] Result<Message> call(Message request);

  // Sends a method call that wants no answer (it is flagged so, and any answer is
  // passed over). Errors carry ErrConnectionLost.
  [[nodiscard]] Result<void> post(Message request);

  // Starts keeping the signals for which `match` is true. `match` runs while the
  // connection hands out a message: it looks at the message and does nothing else.
  [[nodiscard]] std::unique_ptr<SignalWatch> watch(std::function<bool(const Message&)> match);

  // Waits with no time limit for the next signal that `watch` keeps, and takes it.
  // Other calls and waits go on meanwhile. Errors carry ErrConnectionLost.
  [[nodiscard]] Result<Message> waitForSignal(SignalWatch& watch);

  // Ends the connection's service: every call and wait under way, and every later
  // one, fails with ErrConnectionLost.
  void shutdown();

  // True once the connection has failed or been shut down, or the bus has closed its end.
  [[nodiscard]] bool closed();

  // The connection's unique name on the bus.
  [[nodiscard]] const std::string& uniqueName() const { return uniqueName_; }
  [[nodiscard]] std::chrono::milliseconds callTimeout() const { return callTimeout_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct PendingCall {
    std::string destination;
    std::optional<Result<Message>> answer;
  };
  Connection(int fd, int wake, std::chrono::milliseconds callTimeout)
      : fd_(fd), wake_(wake), callTimeout_(callTimeout) {}
  Result<void> authenticate(Clock::time_point deadline, std::string_view guid);
  Result<void> sendBytes(std::string_view bytes, Clock::time_point deadline);
  // The next message from the socket; nothing when `deadline` passed or the connection
  // was shut down first. Only the thread that reads calls it.
  Result<std::optional<Frame>> readFrame(Clock::time_point deadline);
  // Waits for `events` on the socket until `deadline`; false when the time is up or
  // the connection was shut down.
  Result<bool> waitFor(short events, Clock::time_point deadline);
  // Waits until `done` holds, reading meanwhile when no other thread does; false when
  // `deadline` passed first.
  Result<bool> awaitLocked(std::unique_lock<std::mutex>& hold, const std::function<bool()>& done,
                           Clock::time_point deadline);
  void dispatchLocked(Frame frame);
  void breakLocked(std::string text);
  std::uint32_t nextSerialLocked();

  std::mutex lock_;  // guards what follows, up to the socket's reader's own state
  std::condition_variable changed_;
  bool reading_ = false;  // a thread reads from the socket
  bool broken_ = false;   // a failure, a timeout or a shutdown ended the connection
  std::string brokenText_;
  std::uint32_t serial_ = 0;
  std::map<std::uint32_t, PendingCall*> calls_;
  std::vector<SignalWatch*> watches_;

  std::mutex writeLock_;  // one message at a time on the socket
  int fd_;
  int wake_;  // an eventfd, written once to wake every poll when the connection ends
  std::chrono::milliseconds callTimeout_;
  MessageStream stream_;  // only the thread that reads touches it
  std::string uniqueName_;
};

}  // namespace quarnel::dbus
