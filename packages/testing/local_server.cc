#include "quarnel/testing/local_server.h"

#include <stdexcept>

#if defined(__SANITIZE_THREAD__)
// cpp-httplib comes as a library built without ThreadSanitizer: its fast path past
// initialised function-local statics is invisible to the tool, so the copies and
// comparisons that its workers make look like races. Ignore what the library does
// itself; the handlers and everything on the client side stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace quarnel::testing {

namespace {
// Enough workers for several clients at once, each possibly keeping a connection.
constexpr std::size_t kWorkers = 16;
}  // namespace

LocalServer::LocalServer() {
  server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // One request per connection ("Connection: close"). A kept-alive connection would
  // hold a worker while idle, and stop() waits for every worker; closing idle ones
  // early instead races with clients that reuse them.
  server_.set_keep_alive_max_count(1);
  const httplib::Server::Handler route = [this](const httplib::Request& request,
                                                httplib::Response& response) {
    dispatch(request, response);
  };
  server_.Get(".*", route).Post(".*", route).Put(".*", route).Patch(".*", route);
  server_.Delete(".*", route).Options(".*", route);

  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ < 0) throw std::runtime_error("local test server: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      throw std::runtime_error("local test server: accept loop did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::handle(std::string method, std::string path, Handler handler) {
  const std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void LocalServer::handleOther(Handler handler) {
  const std::lock_guard lock(mutex_);
  other_ = std::move(handler);
}

std::string LocalServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LocalServer::url(std::string_view pathAndQuery) const {
  return baseURL() + std::string(pathAndQuery);
}

std::vector<RecordedRequest> LocalServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void LocalServer::clearRequests() {
  const std::lock_guard lock(mutex_);
  requests_.clear();
}

void LocalServer::hold(std::chrono::milliseconds max) const {
  std::unique_lock lock(mutex_);
  released_.wait_for(lock, max, [this] { return releasing_; });
}

void LocalServer::release() {
  {
    const std::lock_guard lock(mutex_);
    releasing_ = true;
  }
  released_.notify_all();
}

void LocalServer::stop() {
  release();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

void LocalServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.target, request.path, request.headers,
                         request.body});
    auto route = routes_.find({request.method, request.path});
    if (route == routes_.end()) route = routes_.find({"", request.path});
    handler = route != routes_.end() ? route->second : other_;
  }
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
    response.set_content("not found", "text/plain");
  }
}

}  // namespace quarnel::testing
