// One connection with a client: the answers to its messages, the threads of its
// running requests and their cancellation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "quarnel/context.h"
#include "quarnel/error.h"
#include "quarnel/mcp/server.h"
#include "tool_registry.h"

namespace quarnel::mcp {

class Session {
 public:
  // Writes one message; calls are serialised by the session.
  using LineWriter = std::function<Result<void>(std::string_view line)>;

  Session(const Implementation& info, const ToolRegistry& tools, Context ctx, LineWriter write);
  // Waits for the requests still running.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one message read from the client, or the syntax error in its place. Called
  // on the reading thread only: notifications and "initialize" are handled at once,
  // other requests are started on threads of their own.
  void handle(Result<boost::json::value> message);

  // The first write failure, once one has happened.
  [[nodiscard]] std::optional<Error> writeError() const;

  // Waits until every request started so far has been answered.
  void wait();

 private:
  struct Running {
    std::uint64_t serial;
    Context::CancelFunc cancel;
  };

  void handleNotification(std::string_view method, const boost::json::value* params);
  void start(boost::json::value id, std::string method, std::optional<boost::json::value> params);
  void finishRequest(const std::string& idKey, std::uint64_t serial);
  void joinFinished();
  void send(const boost::json::value& message);
  void sendError(const boost::json::value& id, int code, std::string message);

  const Implementation& info_;
  const ToolRegistry& tools_;
  const Context ctx_;
  const LineWriter write_;

  mutable std::mutex writeMutex_;
  std::optional<Error> writeError_;

  std::mutex runningMutex_;
  std::multimap<std::string, Running> running_;  // by the compact JSON of the id
  std::vector<std::uint64_t> finished_;          // threads that have ended, to join

  // Touched by the reading thread only.
  std::map<std::uint64_t, std::thread> threads_;
  std::uint64_t nextSerial_ = 0;
};

}  // namespace quarnel::mcp
