// The connection pool: lanes by origin, and connections kept open across transfers
// and threads, against a server that keeps its connections alive and counts them.
#include "http/curl_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "quarnel/testing/loopback_listener.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

// Answers every GET on a connection with the connection's number, keeping the
// connection open until the client closes it; a GET of /away is sent to `away`.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(std::string away = "") : away_(std::move(away)) {
    auto listener = testing::listenOnLoopback(64);
    if (!listener) throw std::runtime_error("cannot listen on 127.0.0.1");
    fd_ = listener->fd;
    port_ = listener->port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~KeepAliveServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    {
      const std::lock_guard lock(mutex_);
      for (const int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
  }

  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] int accepted() const { return accepted_; }
  // The connections the client has not closed.
  [[nodiscard]] std::size_t open() {
    const std::lock_guard lock(mutex_);
    return open_.size();
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const int number = ++accepted_;
      const std::lock_guard lock(mutex_);
      open_.insert(c);
      connections_.emplace_back([this, c, number] { serve(c, number); });
    }
  }

  void serve(int c, int number) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        const bool redirect = pending.starts_with("GET /away ");
        pending.erase(0, end + 4);
        const std::string body = std::to_string(number);
        const std::string answer =
            redirect ? "HTTP/1.1 302 Found\r\nLocation: " + away_ + "\r\nContent-Length: 0\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
        if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        continue;
      }
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::lock_guard lock(mutex_);
    open_.erase(c);
    ::close(c);
  }

  const std::string away_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> connections_;
};

Result<HttpResponse> get(const HttpClient& client, std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return client.send(Context::background(), request);
}

TEST(CurlPool, OriginIsSchemeAndAuthorityInLowerCaseWithoutTheDefaultPort) {
  const struct {
    std::string_view url, origin;
  } cases[] = {
      {"http://127.0.0.1:8080/v1/products?x=1", "http://127.0.0.1:8080"},
      {"HTTPS://Market.Example/", "https://market.example"},
      {"https://market.example?q#f", "https://market.example"},
      {"https://market.example#f", "https://market.example"},
      {"http://[::1]:9/a", "http://[::1]:9"},
      {"no-scheme/Path", "no-scheme/path"},
      {"http://market.example:80/a", "http://market.example"},
      {"https://Market.Example:443", "https://market.example"},
      {"http://[::1]:80/", "http://[::1]"},
      {"https://market.example:80/", "https://market.example:80"},
      {"http://market.example:443/", "http://market.example:443"},
      {"http://market.example:8080/", "http://market.example:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(curlOrigin(c.url), c.origin) << c.url;
}

std::unique_ptr<CurlLane> take(CurlPool& pool, std::string_view origin) {
  auto lane = pool.take(Context::background(), origin);
  EXPECT_TRUE(lane) << lane.error().text();
  if (!lane) return nullptr;
  (*lane)->origin = origin;
  return std::move(*lane);
}

TEST(CurlPool, LendsTheLaneOfTheSameOriginAndKeepsABoundedNumberIdle) {
  CurlPool pool;
  auto a = take(pool, "http://a");
  auto b = take(pool, "http://b");
  ASSERT_TRUE(a && b);
  CurlLane* const laneA = a.get();
  CurlLane* const laneB = b.get();
  pool.give(std::move(b));
  pool.give(std::move(a));
  EXPECT_EQ(pool.idle(), 2u);

  auto again = take(pool, "http://b");
  EXPECT_EQ(again.get(), laneB);
  auto other = take(pool, "http://c");  // nothing idle leads there: a new lane
  EXPECT_NE(other.get(), laneA);
  EXPECT_EQ(pool.idle(), 1u);
  pool.give(std::move(again));
  pool.close(std::move(other));  // a lane closed is not kept
  EXPECT_EQ(pool.idle(), 2u);

  const std::size_t maxIdle = CurlPool::Limits{}.maxIdle;
  std::vector<std::unique_ptr<CurlLane>> many;
  for (std::size_t i = 0; i < maxIdle + 3; ++i) many.push_back(take(pool, "http://d"));
  for (auto& lane : many) pool.give(std::move(lane));
  EXPECT_EQ(pool.idle(), maxIdle);
  // With every idle lane kept, one of another origin is lent rather than a new one made.
  auto reused = take(pool, "http://e");
  ASSERT_TRUE(reused);
  EXPECT_EQ(pool.idle(), maxIdle - 1);
}

TEST(CurlPool, IdleLanesExpire) {
  CurlPool pool({.idleLifetime = 100ms});
  pool.give(take(pool, "http://a"));
  EXPECT_EQ(pool.idle(), 1u);
  std::this_thread::sleep_for(150ms);
  pool.give(take(pool, "http://b"));  // a new lane: the one of http://a has expired
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(CurlPool, TakingALaneBeyondTheBoundWaitsForOneToComeBack) {
  CurlPool pool({.maxInUse = 2});
  auto a = take(pool, "http://a");
  auto b = take(pool, "http://b");
  ASSERT_TRUE(a && b);

  auto [ctx, cancel] = Context::withDeadline(Context::background(), Context::Clock::now() + 100ms);
  auto refused = pool.take(ctx, "http://c");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrDeadlineExceeded)) << refused.error().text();

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    pool.close(std::move(a));
  });
  auto waited = pool.take(Context::background(), "http://c");
  closer.join();
  EXPECT_TRUE(waited) << waited.error().text();
}

TEST(CurlPool, RequestsOneAfterAnotherReuseOneConnectionPerOrigin) {
  KeepAliveServer first;
  KeepAliveServer second;
  const HttpClient client(30s);
  for (int i = 0; i < 4; ++i) {
    auto a = get(client, first.url("/a"));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->body, "1");
    auto b = get(client, second.url("/b"));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->body, "1");
  }
  EXPECT_EQ(first.accepted(), 1);
  EXPECT_EQ(second.accepted(), 1);
}

// Threads that send at the same time each use a lane of their own, and the
// connections they opened stay open for the requests after them: no more connections
// than requests that ran at once.
TEST(CurlPool, ConcurrentRequestsKeepAsManyConnectionsOpenAsRanAtOnce) {
  KeepAliveServer server;
  const HttpClient client(30s);
  constexpr int kThreads = 8;
  constexpr int kRequests = 25;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        auto got = get(client, server.url("/x"));
        if (!got || got->status != 200 || got->body.empty()) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(server.accepted(), 1);
  EXPECT_LE(server.accepted(), kThreads);
}

// A lane keeps one connection open: of the two that a redirected transfer opened, one
// is closed.
TEST(CurlPool, ALaneKeepsOneConnectionOpen) {
  KeepAliveServer there;
  KeepAliveServer here(there.url("/x"));
  const HttpClient client(30s);
  auto got = get(client, here.url("/away"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, "1");
  EXPECT_EQ(here.accepted() + there.accepted(), 2);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (here.open() + there.open() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(here.open() + there.open(), 1u);
}

// A lane whose transfer failed is closed: the pool keeps no more lanes than before.
TEST(CurlPool, ALaneWhoseTransferFailedIsNotKept) {
  const auto listener = testing::listenOnLoopback(1);
  ASSERT_TRUE(listener);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->port) + "/";
  ::close(listener->fd);  // nothing listens there any more
  const std::size_t idle = CurlPool::instance().idle();
  auto got = get(HttpClient(30s), url);
  ASSERT_FALSE(got);
  EXPECT_EQ(CurlPool::instance().idle(), idle);
}

}  // namespace
}  // namespace quarnel
