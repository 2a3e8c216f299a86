#include "quarnel/mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <istream>
#include <ostream>
#include <system_error>
#include <utility>

#include "message_reader.h"
#include "quarnel/base/text.h"
#include "session.h"
#include "tool_registry.h"

namespace quarnel::mcp {

namespace {

// Yields the next piece of input, or an empty piece at its end (or when the session
// has ended).
using ByteSource = std::function<Result<std::string_view>()>;

constexpr std::size_t kReadSize = 64 * 1024;

Error systemError(std::string_view what, int code) {
  return Error(std::string(what) + ": " + std::generic_category().message(code));
}

Result<void> serveOn(const Context& ctx, const Implementation& info, const ToolRegistry& tools,
                     const ServerLimits& limits, const ByteSource& read,
                     Session::LineWriter write, std::function<void()> onWriteFailure) {
  Session session(info, tools, limits, ctx, std::move(write), std::move(onWriteFailure));
  MessageReader reader(
      [&session, &reader](Result<boost::json::value> message) {
        session.handle(std::move(message), reader.valueBytes());
      },
      limits.maxMessageBytes);
  Result<void> status;
  while (!session.writeError()) {
    if (std::optional<Error> done = ctx.err()) {
      status = fail(*done);
      break;
    }
    Result<std::string_view> piece = read();
    if (!piece) {
      // A client that stops reading ends the connection as the end of the input does.
      if (!piece.error().is(ErrOutputClosed)) status = fail(piece.error());
      break;
    }
    if (piece->empty()) {
      if (!session.writeError()) reader.finish();
      break;
    }
    reader.feed(*piece);
  }
  session.close();
  if (std::optional<Error> failed = session.writeError(); failed && !failed->is(ErrOutputClosed)) {
    return fail(*failed);
  }
  return status;
}

// A pipe whose reading end tells the reading thread to stop waiting for input.
class WakePipe {
 public:
  WakePipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) fds_ = {-1, -1};
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  [[nodiscard]] int readEnd() const { return fds_[0]; }
  void wake() const {
    if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
  }

 private:
  std::array<int, 2> fds_{};
};

}  // namespace

struct Server::Registry {
  Implementation info;
  ServerLimits limits;
  ToolRegistry tools;
};

Server::Server(Implementation info, ServerLimits limits) : registry_(std::make_unique<Registry>()) {
  registry_->info = std::move(info);
  registry_->limits = limits;
  if (registry_->limits.workers == 0) registry_->limits.workers = 1;
}
Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

Result<void> Server::addTool(Tool tool) {
  if (registry_->tools.contains(tool.name)) {
    return fail("tool " + quote(tool.name) + " is already registered");
  }
  QUARNEL_TRY(RegisteredTool registered, registerTool(std::move(tool)));
  std::string name = registered.tool.name;
  registry_->tools.emplace(std::move(name), std::move(registered));
  return {};
}

Result<void> Server::serve(const Context& ctx, std::istream& in, std::ostream& out) const {
  // Up to a line end or kReadSize bytes at a time, so that a long line is never held
  // whole and a short one is handled as soon as it has arrived.
  std::string piece;
  const ByteSource read = [&in, &piece]() -> Result<std::string_view> {
    piece.clear();
    std::streambuf* buffer = in.rdbuf();
    while (piece.size() < kReadSize) {
      const auto c = buffer->sbumpc();
      if (std::char_traits<char>::eq_int_type(c, std::char_traits<char>::eof())) break;
      piece += std::char_traits<char>::to_char_type(c);
      if (piece.back() == '\n') break;
    }
    return std::string_view(piece);
  };
  const auto write = [&out](std::string_view message) -> Result<void> {
    out << message << '\n' << std::flush;
    if (!out) return fail("writing output: stream error");
    return {};
  };
  return serveOn(ctx, registry_->info, registry_->tools, registry_->limits, read, write, {});
}

Result<void> Server::serve(const Context& ctx, int inFd, int outFd) const {
  const WakePipe wake;
  std::string buffer(kReadSize, '\0');
  // The output is watched too: a pipe whose reader has gone reports POLLERR (a socket
  // or terminal POLLHUP) at once, so a client that stops reading is noticed while a
  // slow request runs and nothing is written.
  bool watchOutput = outFd != inFd;
  const ByteSource read = [inFd, outFd, &buffer, &wake, &watchOutput]() -> Result<std::string_view> {
    for (;;) {
      std::array<pollfd, 3> waitFor{pollfd{inFd, POLLIN, 0}, pollfd{wake.readEnd(), POLLIN, 0},
                                    pollfd{watchOutput ? outFd : -1, 0, 0}};
      if (::poll(waitFor.data(), waitFor.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("reading input", errno));
      }
      if (waitFor[1].revents != 0) return std::string_view();  // the session ended
      if ((waitFor[2].revents & (POLLERR | POLLHUP)) != 0) {
        return fail(Error(ErrOutputClosed, "writing output: the client closed it"));
      }
      // Not a descriptor poll can watch: its writes will tell.
      if ((waitFor[2].revents & POLLNVAL) != 0) watchOutput = false;
      if (waitFor[0].revents == 0) continue;
      const ssize_t n = ::read(inFd, buffer.data(), buffer.size());
      if (n >= 0) return std::string_view(buffer.data(), static_cast<std::size_t>(n));
      if (errno != EINTR && errno != EAGAIN) return fail(systemError("reading input", errno));
    }
  };
  const auto write = [outFd](std::string_view message) -> Result<void> {
    std::string line(message);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(outFd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A non-blocking output that is full: wait until the client reads.
        pollfd room{outFd, POLLOUT, 0};
        if (::poll(&room, 1, -1) < 0 && errno != EINTR) return fail(systemError("writing output", errno));
        continue;
      }
      if (n < 0 && errno == EPIPE) return fail(Error(ErrOutputClosed, "writing output: the client closed it"));
      if (n < 0) return fail(systemError("writing output", errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  return serveOn(ctx, registry_->info, registry_->tools, registry_->limits, read, write,
                 [&wake] { wake.wake(); });
}

}  // namespace quarnel::mcp
