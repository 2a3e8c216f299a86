#include "server.h"

#include <charconv>
#include <chrono>
#include <thread>

namespace quarnel::demo {
namespace {

constexpr std::size_t kMaxRequestBytes = 64 * 1024 * 1024;

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("listen address must have the form HOST:PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("an IPv6 listen address must be written in brackets, as [::1]:8402");
  }
  ListenAddress address{std::string(host), 0};
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      address.port < 0 || address.port > 65535) {
    return fail("listen address must have the form HOST:PORT");
  }
  return address;
}

namespace {

// Routes every request on `server` to the market, as coming in on `listener`.
void serveMarket(httplib::Server& server, DemoMarket& market, Listener listener) {
  const auto handler = [&market, listener](const httplib::Request& req, httplib::Response& res) {
    market.handle(req, res, listener);
  };
  server.Get(".*", handler).Post(".*", handler).Put(".*", handler);
  server.Patch(".*", handler).Delete(".*", handler).Options(".*", handler);
  server.set_payload_max_length(kMaxRequestBytes);
  // An answer goes out as a header write and a body write; without TCP_NODELAY the body
  // waits for the client's delayed acknowledgement (about 40 ms) on a kept-alive
  // connection, which would dwarf everything a client does.
  server.set_tcp_nodelay(true);
}

// Binds the address; its base URL "http://HOST:PORT".
Result<std::string> bindTo(httplib::Server& server, const ListenAddress& address) {
  int port = address.port;
  if (port == 0) {
    port = server.bind_to_any_port(address.host);
  } else if (!server.bind_to_port(address.host, port)) {
    port = -1;
  }
  if (port < 0) return fail("cannot listen on " + address.host + ":" + std::to_string(address.port));
  const bool v6 = address.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port);
}

}  // namespace

Result<std::unique_ptr<DemoServer>> DemoServer::start(Catalog catalog,
                                                      const ListenAddress& address,
                                                      const std::optional<ListenAddress>& second) {
  std::unique_ptr<DemoServer> s(new DemoServer(std::move(catalog)));
  serveMarket(s->server_, s->market_, Listener::First);
  QUARNEL_TRY(s->baseURL_, bindTo(s->server_, address));
  s->market_.setBaseURL(s->baseURL_);
  if (second) {
    serveMarket(s->second_, s->market_, Listener::Second);
    QUARNEL_TRY(s->secondBaseURL_, bindTo(s->second_, *second));
    s->market_.setSecondBaseURL(s->secondBaseURL_);
    DemoServer* self = s.get();
    s->secondThread_ = std::thread([self] { self->second_.listen_after_bind(); });
    // stop() has no effect until it runs, so go on only once it does.
    for (int i = 0; i < 10000 && !s->second_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!s->second_.is_running()) return fail("the second listener did not start");
  }

  DemoServer* self = s.get();
  s->thread_ = std::thread([self] {
    self->server_.listen_after_bind();
    const std::scoped_lock lock(self->mu_);
    self->finished_ = true;
    self->cv_.notify_all();
  });
  // stop() has no effect until the server runs, so hand it out only once it does.
  std::unique_lock lock(s->mu_);
  while (!s->server_.is_running() && !s->finished_) {
    s->cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  if (s->finished_) return fail("the server stopped as it started");
  lock.unlock();
  return s;
}

DemoServer::~DemoServer() {
  stop();
  if (thread_.joinable()) thread_.join();
  if (secondThread_.joinable()) secondThread_.join();
}

void DemoServer::stop() {
  server_.stop();
  second_.stop();
}

void DemoServer::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return finished_; });
}

}  // namespace quarnel::demo
