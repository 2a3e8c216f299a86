// A small HTTP server for tests: it listens on 127.0.0.1 on a free port in background
// threads, answers with handlers that a test registers (also while it runs), records
// every request, and stops cleanly, even while a handler is holding a request open.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarnel::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent: path and query, still escaped
  std::string path;    // the decoded path, without the query
  httplib::Headers headers;
  std::string body;
};

class LocalServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Answers requests for the decoded path (without the query) with the method, or
  // with any method when method is empty. A later route for the same pair wins.
  void handle(std::string method, std::string path, Handler handler);
  // Answers every request that no route matches; without it such requests get 404.
  void handleOther(Handler handler);

  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string baseURL() const;
  // baseURL() followed by pathAndQuery.
  [[nodiscard]] std::string url(std::string_view pathAndQuery) const;
  [[nodiscard]] int port() const { return port_; }

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Forgets the requests recorded so far.
  void clearRequests();

  // For a handler that must hold its request open: returns once stop() has begun,
  // release() was called, or max has passed.
  void hold(std::chrono::milliseconds max = std::chrono::seconds(10)) const;
  // Lets every current and later hold() return.
  void release();

  // Stops listening, lets held handlers return and waits for the worker threads.
  // Safe to call more than once; the destructor calls it.
  void stop();

 private:
  void dispatch(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  bool releasing_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler other_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quarnel::testing
