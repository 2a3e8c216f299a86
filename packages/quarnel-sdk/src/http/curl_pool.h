// The process's pool of open connections. libcurl keeps the connections that a
// transfer leaves open in the cache of the multi handle that ran it, and a cache may
// not be used by two threads at once (libcurl does not support a connection cache
// shared between concurrent threads). So the pool lends out lanes: a multi handle of
// its own, whose cache holds the connection of that lane's last transfer. A lane
// serves one transfer at a time, each on an easy handle of its own made for it, so
// that nothing of one transfer's state reaches the next but the open connection; a
// transfer takes an idle lane that last went to its origin when there is one, so a
// request reuses an open connection to its host.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/base/context.h"
#include "quarnel/base/error.h"

namespace quarnel {

// A multi handle whose cache keeps at most kMaxConnectionsPerLane connections.
// `origin` is where they lead (see curlOrigin), empty for a new lane.
struct CurlLane {
  // One transfer runs on a lane at a time, and it ends on one origin.
  static constexpr long kMaxConnectionsPerLane = 1;

  CURLM* multi = nullptr;
  std::string origin;
  std::chrono::steady_clock::time_point idleSince;

  CurlLane() = default;
  CurlLane(const CurlLane&) = delete;
  CurlLane& operator=(const CurlLane&) = delete;
  // Closes the lane's connections. No easy handle may be on the multi handle.
  ~CurlLane();
};

// The scheme, authority and nothing else of an absolute URL, in lower case, without
// the scheme's default port ("http://127.0.0.1:8080/v1?x" gives
// "http://127.0.0.1:8080", "https://Host:443/" gives "https://host"); the whole text,
// lowered, when it has no "://". A key for lanes only: it is never sent or shown.
[[nodiscard]] std::string curlOrigin(std::string_view url);

class CurlPool {
 public:
  struct Limits {
    // The most lanes kept idle; a lane given back beyond it closes the one idle longest.
    std::size_t maxIdle = 32;
    // The most lanes lent out at once; take() waits for one to come back beyond it.
    std::size_t maxInUse = 256;
    // A lane idle longer than this is closed (a server closes an idle connection in
    // time, and one kept open past that only fails the next request).
    std::chrono::steady_clock::duration idleLifetime = std::chrono::seconds(60);
  };

  // The process's pool, made on first use and never destroyed. Safe to use from
  // several threads.
  [[nodiscard]] static CurlPool& instance();

  CurlPool() = default;
  explicit CurlPool(Limits limits) : limits_(limits) {}
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // An idle lane whose origin is `origin` (the one given back last), else a new lane;
  // a lane of another origin is taken only when maxIdle lanes are idle. While maxInUse
  // lanes are lent out it waits, looking at ctx every 50 ms. Errors: the context's
  // when it is done first; "libcurl could not start a transfer" when libcurl cannot
  // make the multi handle. The lane is the caller's until give() or close().
  [[nodiscard]] Result<std::unique_ptr<CurlLane>> take(const Context& ctx, std::string_view origin);

  // Takes back a lane whose last transfer ended well and whose multi handle holds no
  // easy handle; its open connection stays in its cache. Null is ignored.
  void give(std::unique_ptr<CurlLane> lane);

  // Closes a lent lane instead of taking it back (after a failed or stopped transfer,
  // whose handles' state nothing else should meet). Null is ignored.
  void close(std::unique_ptr<CurlLane> lane);

  // The lanes idle now, expired ones included until the next take() or give().
  [[nodiscard]] std::size_t idle() const;

 private:
  // Moves the lanes idle longer than idleLifetime into `expired`; under the lock.
  void expire(std::vector<std::unique_ptr<CurlLane>>& expired);
  // One lent lane is back or closed.
  void returned();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::size_t inUse_ = 0;
  std::vector<std::unique_ptr<CurlLane>> idle_;  // the last given back at the end
};

}  // namespace quarnel
