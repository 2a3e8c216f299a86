// The process's pool of open connections. libcurl keeps the connections that a
// transfer leaves open in the cache of the multi handle that ran it, and a cache may
// not be used by two threads at once (libcurl does not support a connection cache
// shared between concurrent threads). So the pool lends out lanes: an easy handle on a
// multi handle of its own, whose cache holds the connections of that lane's earlier
// transfers. A lane serves one transfer at a time; a transfer takes an idle lane that
// last went to its origin when there is one, so a request reuses an open connection
// to its host, and as many connections stay open as transfers ran at once.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

// An easy handle on a multi handle of its own. `origin` is where the connections in
// the multi handle's cache lead (see curlOrigin), empty for a new lane.
struct CurlLane {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;

  CurlLane() = default;
  CurlLane(const CurlLane&) = delete;
  CurlLane& operator=(const CurlLane&) = delete;
  // Closes the lane's connections.
  ~CurlLane();
};

// The scheme, authority and nothing else of an absolute URL, in lower case
// ("http://127.0.0.1:8080/v1?x" gives "http://127.0.0.1:8080"); the whole text,
// lowered, when it has no "://". A key for lanes only: it is never sent or shown.
[[nodiscard]] std::string curlOrigin(std::string_view url);

class CurlPool {
 public:
  // The most lanes kept idle; a lane given back beyond it is closed.
  static constexpr std::size_t kMaxIdleLanes = 32;

  // The process's pool, made on first use and never destroyed. Safe to use from
  // several threads.
  [[nodiscard]] static CurlPool& instance();

  CurlPool() = default;
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // An idle lane whose origin is `origin` (the one given back last), else a new lane;
  // a lane of another origin is taken only when kMaxIdleLanes are idle. Null when
  // libcurl cannot make the handles. The lane is the caller's until give().
  [[nodiscard]] std::unique_ptr<CurlLane> take(std::string_view origin);

  // Takes back a lane whose easy handle is on no multi handle; its options are reset
  // (the connections stay open in its cache). Null is ignored.
  void give(std::unique_ptr<CurlLane> lane);

  // The lanes idle now.
  [[nodiscard]] std::size_t idle() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CurlLane>> idle_;  // the last given back at the end
};

}  // namespace quarnel
