// An MCP server: JSON-RPC 2.0 over a pair of byte streams, offering registered tools.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "quarnel/context.h"
#include "quarnel/error.h"
#include "quarnel/mcp/tool.h"

namespace quarnel::mcp {

// The server's identity, sent to the client in answer to "initialize".
struct Implementation {
  std::string name{};
  std::string version{};
};

// Protocol versions the server speaks, oldest first. A client asking for another one
// is answered with the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26",
                                                        "2025-06-18", "2025-11-25"};

class Server {
 public:
  explicit Server(Implementation info);
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  // Adds a tool; every tool is registered before serving starts. Fails for an empty
  // or taken name, a missing call, or a schema that cannot be compiled.
  [[nodiscard]] Result<void> addTool(Tool tool);

  // Reads JSON-RPC messages from `in` and writes one answer per line to `out` until
  // the input ends, then waits for the requests still running (their answers are
  // written) and returns. Requests other than "initialize" run on threads of their
  // own, each with a context derived from `ctx` that the client can cancel. Fails
  // when the input cannot be read or the output cannot be written, or when `ctx`
  // is done (noticed between reads).
  [[nodiscard]] Result<void> serve(const Context& ctx, std::istream& in, std::ostream& out) const;
  // The same on file descriptors, such as 0 and 1. The descriptors stay open.
  [[nodiscard]] Result<void> serve(const Context& ctx, int inFd, int outFd) const;

 private:
  struct Registry;
  std::unique_ptr<Registry> registry_;
};

}  // namespace quarnel::mcp
