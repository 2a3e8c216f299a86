// An MCP server: JSON-RPC 2.0 over a pair of byte streams, offering registered tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "quarnel/base/context.h"
#include "quarnel/base/error.h"
#include "quarnel/mcp/tool.h"

namespace quarnel::mcp {

// The server's identity, sent to the client in answer to "initialize".
struct Implementation {
  std::string name{};
  std::string version{};
};

// Protocol versions the server speaks, oldest first. A client asking for another one
// is answered with the newest. 2025-03-26 is not among them: it asks a server to take
// JSON-RPC batches, which this server refuses.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-06-18",
                                                        "2025-11-25"};

// What one connection may hold at once. A request that finds every worker busy waits
// in a queue; one that finds the queue full is refused with a JSON-RPC error, so a
// flood of requests costs bounded memory.
struct ServerLimits {
  // The longest message line; a longer one is answered with a JSON-RPC error and
  // dropped as it arrives.
  std::size_t maxMessageBytes = std::size_t{32} << 20;
  std::size_t workers = 16;          // requests that run at the same time
  std::size_t queuedRequests = 256;  // requests that wait for a worker
  // The input bytes that the waiting requests may hold together; a request larger
  // than this still waits when the queue is empty.
  std::size_t queuedBytes = std::size_t{64} << 20;
  // How long a request of the server's (an elicitation) waits for the client's
  // answer; then the client is sent "notifications/cancelled" and the request fails.
  std::chrono::milliseconds clientRequestTimeout = std::chrono::minutes(5);
  // The bytes of output that may wait for the client to read them before a worker
  // that writes more waits for room. The reading thread never waits for the output
  // below four times this much, so a client that writes much before it reads is
  // still read from.
  std::size_t pendingOutputBytes = std::size_t{16} << 20;
};

class Server {
 public:
  explicit Server(Implementation info, ServerLimits limits = {});
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  // Adds a tool; every tool is registered before serving starts. Fails for an empty
  // or taken name, a missing call, or a schema that cannot be compiled.
  [[nodiscard]] Result<void> addTool(Tool tool);

  // Reads newline-delimited JSON-RPC messages from `in` and writes one message per
  // line to `out` until the input ends. "initialize", "ping", "tools/list" and
  // "logging/setLevel" are answered at once, in order; other requests run on the
  // server's workers, each with a context derived from `ctx` that the client can
  // cancel (after which the request gets no answer, progress or log message). When the
  // input ends, or the client stops reading (the output reports EPIPE), the contexts
  // of the requests running or waiting are cancelled (a waiting request still runs,
  // and is answered when the output allows), and serve returns successfully once
  // every request has returned and its answer has been written.
  // Fails when the input cannot be read or the output cannot be written for another
  // reason, or when `ctx` is done (noticed between reads).
  [[nodiscard]] Result<void> serve(const Context& ctx, std::istream& in, std::ostream& out) const;
  // The same on file descriptors, such as 0 and 1. The descriptors stay open. A
  // client that stops reading is noticed at once, even while no input arrives.
  [[nodiscard]] Result<void> serve(const Context& ctx, int inFd, int outFd) const;

 private:
  struct Registry;
  std::unique_ptr<Registry> registry_;
};

}  // namespace quarnel::mcp
