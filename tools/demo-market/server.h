// Runs the demo marketplace on a listening socket, on a thread of its own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "catalog.h"
#include "market.h"
#include "quarnel/base/error.h"

namespace quarnel::demo {

struct ListenAddress {
  std::string host;
  int port = 0;  // 0 picks a free port
};

// "HOST:PORT", with an IPv6 host in brackets ("[::1]:8402"); the port 0 to 65535.
[[nodiscard]] Result<ListenAddress> parseListenAddress(std::string_view text);

class DemoServer {
 public:
  // Binds the address and starts serving; returns once requests are being accepted.
  // With a second address, the same marketplace also listens there: another origin,
  // to which the redirect tricks send calls (tricks.h).
  [[nodiscard]] static Result<std::unique_ptr<DemoServer>> start(
      Catalog catalog, const ListenAddress& address,
      const std::optional<ListenAddress>& second = std::nullopt);
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;
  ~DemoServer();  // stops and waits for the serving thread

  // "http://HOST:PORT" with the port actually bound.
  [[nodiscard]] const std::string& baseURL() const { return baseURL_; }
  // The same for the second listener; empty without one.
  [[nodiscard]] const std::string& secondBaseURL() const { return secondBaseURL_; }
  void stop();
  // Blocks until the server has stopped.
  void wait();

 private:
  explicit DemoServer(Catalog catalog) : market_(std::move(catalog)) {}

  DemoMarket market_;
  httplib::Server server_;
  std::string baseURL_;
  std::thread thread_;
  httplib::Server second_;
  std::string secondBaseURL_;
  std::thread secondThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

}  // namespace quarnel::demo
