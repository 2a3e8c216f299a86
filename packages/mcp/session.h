// One connection with a client: the answers to its messages, the workers that run its
// requests, their cancellation, and the requests the server sends to the client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/base/context.h"
#include "quarnel/base/error.h"
#include "quarnel/mcp/server.h"
#include "quarnel/mcp/tool_session.h"
#include "tool_registry.h"

namespace quarnel::mcp {

// The kind of a write failure that means the client has stopped reading (EPIPE): the
// connection has ended as it does at the end of the input.
extern const ErrorKind ErrOutputClosed;

class Session {
 public:
  // Writes one message; calls are serialised by the session.
  using LineWriter = std::function<Result<void>(std::string_view line)>;

  // `onWriteFailure` runs once, on the writing thread, when the first write fails, so
  // that the reader can stop waiting for input.
  Session(const Implementation& info, const ToolRegistry& tools, const ServerLimits& limits,
          Context ctx, LineWriter write, std::function<void()> onWriteFailure = {});
  // Ends the session as close() does.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one message read from the client, or the error in its place; `bytes` is
  // the size of its text. Called on the reading thread only (the thread that made the
  // session): notifications, responses, "initialize", "ping", "tools/list" and
  // "logging/setLevel" are handled at once, other requests are queued for the
  // workers. Messages are written by a thread of the session's own, so the reading
  // thread does not wait for a client that is slow to read.
  void handle(Result<boost::json::value> message, std::size_t bytes);

  // The first write failure, once one has happened.
  [[nodiscard]] std::optional<Error> writeError() const;

  // Ends the connection: takes no more requests, cancels those running or waiting
  // (the waiting ones still run, with their context done, so that each gets its
  // answer), fails the requests awaiting the client's answer, waits for the workers
  // to return and for their messages to be written.
  void close();

 private:
  class RequestSession;
  // A request that runs or waits: its cancellation, and whether the client cancelled
  // it (after which nothing more is sent about it).
  struct Running {
    std::uint64_t serial;
    Context::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> abandoned;
  };
  struct Job {
    boost::json::value id;
    std::string key;  // the compact JSON of the id
    std::uint64_t serial = 0;
    std::string method;
    std::optional<boost::json::value> params;
    Context ctx = Context::background();
    std::size_t bytes = 0;
    std::shared_ptr<std::atomic<bool>> abandoned;
  };
  struct Outbound;  // a request sent to the client, awaiting its answer

  void handleRequest(const boost::json::value& id, std::string_view name,
                     boost::json::value* params, std::size_t bytes);
  void handleNotification(std::string_view method, const boost::json::value* params);
  void handleResponse(const boost::json::object& fields);
  void start(Job job);
  void work();
  void run(const Job& job);
  void finishRequest(const std::string& idKey, std::uint64_t serial);
  void cancelAll();
  // Writes the message; one with a level is dropped when the client asked for more
  // severe messages only.
  void send(const boost::json::value& message, std::optional<LogLevel> level = std::nullopt);
  // Queues one line for the writer unless `whileLocked`, run under the write lock,
  // returns false. A worker waits while too much output is pending.
  void writeLine(std::string line, const std::function<bool()>& whileLocked);
  void writeOut();  // the writer thread
  void stopWriting();
  void sendError(const boost::json::value& id, int code, std::string message);
  Result<boost::json::value> ask(const Context& ctx, std::string_view method,
                                 boost::json::object params);

  const Implementation& info_;
  const ToolRegistry& tools_;
  const ServerLimits limits_;
  const Context ctx_;
  const LineWriter write_;
  const std::function<void()> onWriteFailure_;

  const std::thread::id readingThread_;
  mutable std::mutex writeMutex_;  // guards the output below
  std::condition_variable outputReady_;
  std::condition_variable outputRoom_;
  std::deque<std::string> output_;  // lines that wait for the writer
  std::size_t outputBytes_ = 0;
  bool stopWriting_ = false;
  std::thread writer_;  // not joinable when none could be started: writes are direct
  std::optional<Error> writeError_;

  std::atomic<int> logLevel_{0};  // the least LogLevel sent; stored under writeMutex_
  mutable std::mutex capabilitiesMutex_;
  boost::json::object clientCapabilities_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  bool closing_ = false;
  bool initialized_ = false;  // "initialize" has been answered successfully
  std::multimap<std::string, Running> running_;  // running or waiting, by the id's JSON
  std::deque<Job> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t idle_ = 0;
  std::vector<std::thread> workers_;
  std::uint64_t nextSerial_ = 0;
  std::uint64_t nextOutbound_ = 0;
  std::map<std::string, std::shared_ptr<Outbound>> outbound_;  // by the id's JSON
};

}  // namespace quarnel::mcp
