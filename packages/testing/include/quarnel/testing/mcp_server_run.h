// An MCP server under test: run on a text to its end, or on pipes that a test writes to
// and reads from while the server runs.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "quarnel/mcp/server.h"

namespace quarnel::testing {

// A JSON-RPC request line; `params` is JSON text and `id` is written as given.
[[nodiscard]] std::string request(const std::string& id, std::string_view method,
                                  std::string_view params = "{}");
// A tools/call request line; `arguments` is JSON text.
[[nodiscard]] std::string callTool(const std::string& id, std::string_view tool,
                                   std::string_view arguments);

struct Run {
  Result<void> status;
  std::vector<boost::json::value> answers;  // one per output line
};

// Serves `input` to its end; every output line must be JSON.
[[nodiscard]] Run runServer(const mcp::Server& server, const std::string& input);

// The answer with this id, or null.
[[nodiscard]] boost::json::value answerFor(const std::vector<boost::json::value>& answers,
                                           const boost::json::value& id);

// A server running on a thread of its own, fed and read through pipes. Not for use from
// several threads at once.
class PipeServer {
 public:
  // Starts serving; the server must outlive this object.
  explicit PipeServer(const mcp::Server& server);
  // Drains the output while the server ends, so that a test that failed half-way
  // cannot leave it blocked on a full pipe.
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Writes all of text to the server's input (a test failure when it cannot).
  void send(std::string_view text);

  // The next answer. Waits at most a minute so that a fault cannot hang the suite; null
  // with a test failure when none came.
  [[nodiscard]] boost::json::value next();

  void closeInput();

  // Closes the input and waits until serve() returns; then the output holds nothing more.
  Result<void> finish();

 private:
  int toServer_ = -1;
  int fromServer_ = -1;
  std::string pending_;
  std::thread thread_;
  Result<void> status_;
};

}  // namespace quarnel::testing
