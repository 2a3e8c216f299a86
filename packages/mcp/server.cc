#include "quarnel/mcp/server.h"

#include <cerrno>
#include <istream>
#include <ostream>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "message_reader.h"
#include "quarnel/text.h"
#include "session.h"
#include "tool_registry.h"

namespace quarnel::mcp {

namespace {

// Yields the next piece of input, or an empty piece at its end.
using ByteSource = std::function<Result<std::string_view>()>;

Error systemError(std::string_view what, int code) {
  return Error(std::string(what) + ": " + std::generic_category().message(code));
}

Result<void> serveOn(const Context& ctx, const Implementation& info, const ToolRegistry& tools,
                     const ByteSource& read, Session::LineWriter write) {
  Session session(info, tools, ctx, std::move(write));
  MessageReader reader([&session](Result<boost::json::value> message) {
    session.handle(std::move(message));
  });
  Result<void> status;
  while (!session.writeError()) {
    if (std::optional<Error> done = ctx.err()) {
      status = fail(*done);
      break;
    }
    Result<std::string_view> piece = read();
    if (!piece) {
      status = fail(piece.error());
      break;
    }
    if (piece->empty()) {
      reader.finish();
      break;
    }
    reader.feed(*piece);
  }
  session.wait();
  if (std::optional<Error> failed = session.writeError()) return fail(*failed);
  return status;
}

}  // namespace

struct Server::Registry {
  Implementation info;
  ToolRegistry tools;
};

Server::Server(Implementation info) : registry_(std::make_unique<Registry>()) {
  registry_->info = std::move(info);
}
Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

Result<void> Server::addTool(Tool tool) {
  if (registry_->tools.contains(tool.name)) {
    return fail("tool " + quote(tool.name) + " is already registered");
  }
  Result<RegisteredTool> registered = registerTool(std::move(tool));
  if (!registered) return fail(registered.error());
  std::string name = registered->tool.name;
  registry_->tools.emplace(std::move(name), std::move(*registered));
  return {};
}

Result<void> Server::serve(const Context& ctx, std::istream& in, std::ostream& out) const {
  std::string line;
  const ByteSource read = [&in, &line]() -> Result<std::string_view> {
    if (!std::getline(in, line)) {
      if (in.bad()) return fail("reading input: stream error");
      return std::string_view();
    }
    if (!in.eof()) line += '\n';
    return std::string_view(line);
  };
  const auto write = [&out](std::string_view message) -> Result<void> {
    out << message << '\n' << std::flush;
    if (!out) return fail("writing output: stream error");
    return {};
  };
  return serveOn(ctx, registry_->info, registry_->tools, read, write);
}

Result<void> Server::serve(const Context& ctx, int inFd, int outFd) const {
  std::string buffer(64 * 1024, '\0');
  const ByteSource read = [inFd, &buffer]() -> Result<std::string_view> {
    for (;;) {
      const ssize_t n = ::read(inFd, buffer.data(), buffer.size());
      if (n >= 0) return std::string_view(buffer.data(), static_cast<std::size_t>(n));
      if (errno != EINTR) return fail(systemError("reading input", errno));
    }
  };
  const auto write = [outFd](std::string_view message) -> Result<void> {
    std::string line(message);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(outFd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(systemError("writing output", errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  return serveOn(ctx, registry_->info, registry_->tools, read, write);
}

}  // namespace quarnel::mcp
