#include "http/curl_pool.h"

#include <algorithm>

namespace quarnel {

CurlLane::~CurlLane() {
  // The easy handle goes first: it is no longer on the multi handle, whose cleanup
  // closes the connections of its cache.
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

std::string curlOrigin(std::string_view url) {
  const auto scheme = url.find("://");
  std::size_t end = url.size();
  if (scheme != std::string_view::npos) {
    end = std::min(end, url.find_first_of("/?#", scheme + 3));
  }
  std::string origin(url.substr(0, end));
  std::ranges::transform(origin, origin.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return origin;
}

CurlPool& CurlPool::instance() {
  static CurlPool* const pool = new CurlPool();
  return *pool;
}

std::unique_ptr<CurlLane> CurlPool::take(std::string_view origin) {
  {
    const std::lock_guard lock(mutex_);
    const auto same = std::find_if(idle_.rbegin(), idle_.rend(),
                                   [origin](const auto& lane) { return lane->origin == origin; });
    std::unique_ptr<CurlLane> lane;
    if (same != idle_.rend()) {
      lane = std::move(*same);
      idle_.erase(std::next(same).base());
    } else if (idle_.size() >= kMaxIdleLanes) {
      // Every lane kept leads elsewhere: the one idle longest is reused.
      lane = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    if (lane) return lane;
  }
  auto lane = std::make_unique<CurlLane>();
  lane->easy = curl_easy_init();
  lane->multi = curl_multi_init();
  if (lane->easy == nullptr || lane->multi == nullptr) return nullptr;
  return lane;
}

void CurlPool::give(std::unique_ptr<CurlLane> lane) {
  if (!lane) return;
  curl_easy_reset(lane->easy);
  std::unique_ptr<CurlLane> closed;  // closed outside the lock
  const std::lock_guard lock(mutex_);
  if (idle_.size() >= kMaxIdleLanes) {
    closed = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(lane));
}

std::size_t CurlPool::idle() const {
  const std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace quarnel
