/*
 * Lends lanes out and takes them back: take() raises inUse_, and give() or close() lowers it
 * through returned(), which wakes one waiting take(). mutex_ guards inUse_ and idle_, while multi
 * handles are made and closed outside it, so that libcurl's work does not hold the lock. idle_
 * stays in order of return, which take() and expire() rely on.
 */
#include "http/curl_pool.h"

#include <algorithm>

namespace quarnel {
namespace {

// How often a take() that waits for a lane looks at its context.
constexpr auto kWaitStep = std::chrono::milliseconds(50);

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

CurlLane::~CurlLane() {
  if (multi != nullptr) curl_multi_cleanup(multi);
}

std::string curlOrigin(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return lowered(url);
  // The search starts past "://", so those slashes do not end the authority; without a path, query
  // or fragment it gives npos, and min() takes the whole URL.
  const auto end = std::min(url.size(), url.find_first_of("/?#", scheme + 3));
  std::string origin = lowered(url.substr(0, end));
  const std::string_view name = std::string_view(origin).substr(0, scheme);
  const std::string_view defaultPort = name == "http" ? ":80" : name == "https" ? ":443" : "";
  if (!defaultPort.empty() && origin.ends_with(defaultPort)) {
    origin.resize(origin.size() - defaultPort.size());
  }
  return origin;
}

CurlPool& CurlPool::instance() {
  static CurlPool* const pool = new CurlPool();
  return *pool;
}

Result<std::unique_ptr<CurlLane>> CurlPool::take(const Context& ctx, std::string_view origin) {
  std::vector<std::unique_ptr<CurlLane>> expired;  // closed outside the lock
  std::unique_ptr<CurlLane> lane;
  {
    std::unique_lock lock(mutex_);
    // The wait is timed because a context that ends does not signal returned_. The context is
    // looked at only while the pool is full.
    while (inUse_ >= limits_.maxInUse) {
      if (auto err = ctx.err()) return fail(*err);
      returned_.wait_for(lock, kWaitStep);
    }
    expire(expired);
    const auto same = std::find_if(idle_.rbegin(), idle_.rend(),
                                   [origin](const auto& idle) { return idle->origin == origin; });
    if (same != idle_.rend()) {
      lane = std::move(*same);
      // A reverse iterator's base() is one past its element, hence next(): with idle_ {a, b, c}
      // and same at b, same.base() is c and next(same).base() is b.
      idle_.erase(std::next(same).base());
    } else if (!idle_.empty() && idle_.size() >= limits_.maxIdle) {
      // Every lane kept leads elsewhere: the one idle longest is reused.
      lane = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    // Counted before a new lane is made, so other threads cannot pass maxInUse meanwhile; if
    // libcurl fails, close() takes the count back.
    ++inUse_;
  }
  if (lane) return lane;
  lane = std::make_unique<CurlLane>();
  lane->multi = curl_multi_init();
  if (lane->multi == nullptr ||
      curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, CurlLane::kMaxConnectionsPerLane) != CURLM_OK) {
    close(std::move(lane));
    return fail("libcurl could not start a transfer");
  }
  return lane;
}

void CurlPool::give(std::unique_ptr<CurlLane> lane) {
  if (!lane) return;
  std::vector<std::unique_ptr<CurlLane>> closed;  // closed outside the lock
  {
    const std::lock_guard lock(mutex_);
    expire(closed);
    if (idle_.size() >= limits_.maxIdle) {
      closed.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    lane->idleSince = std::chrono::steady_clock::now();
    idle_.push_back(std::move(lane));
  }
  // returned() locks mutex_ itself, so it must run after the block above; by then the lane is in
  // idle_ for a woken take() to find.
  returned();
}

void CurlPool::close(std::unique_ptr<CurlLane> lane) {
  if (!lane) return;
  lane.reset();
  returned();
}

void CurlPool::returned() {
  {
    const std::lock_guard lock(mutex_);
    --inUse_;
  }
  returned_.notify_one();
}

void CurlPool::expire(std::vector<std::unique_ptr<CurlLane>>& expired) {
  const auto oldest = std::chrono::steady_clock::now() - limits_.idleLifetime;
  // Lanes are given back in order, so the expired ones are at the front.
  const auto fresh = std::ranges::find_if(idle_, [oldest](const auto& lane) {
    // A lane idle for exactly idleLifetime still counts as fresh.
    return lane->idleSince >= oldest;
  });
  std::move(idle_.begin(), fresh, std::back_inserter(expired));
  idle_.erase(idle_.begin(), fresh);
}

std::size_t CurlPool::idle() const {
  const std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace quarnel
