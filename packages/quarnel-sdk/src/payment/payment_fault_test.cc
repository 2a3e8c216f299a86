// The paid call against a marketplace that fails on the paid attempt in the ways a
// network does: it resets the connection, stalls past the time limit, answers half a
// body, or dies between the unpaid and the paid attempt. The marketplace is a raw
// socket so that each fault is exact.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "payment/payment.h"
#include "quarnel/sdk/client.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"
#include "quarnel/testing/loopback_listener.h"
#include "quarnel/testing/paid_market.h"

namespace quarnel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using testing::kCallPath;
using testing::kRef;
using testing::settledHeader;

// Reset, Stall and HalfBody strike when the paid request has been read. Die strikes earlier, while
// the unpaid request is answered, so its paid request never arrives.
enum class Fault { Reset, Stall, HalfBody, Die };

// The one field of the schema is the "text" parameter that callWithin sends, so the call gets past
// the check of its parameters and reaches the network.
std::string productsBody() {
  const json::object product = testing::glimmetProduct(
      {.tokenAddress = toLower(testing::kUSDC),
       .requestSchema = R"([{"name": "text", "type": "string"}])"});
  return json::serialize(json::object{{"products", json::array{product}}});
}

std::string challengeHeader() {
  return testing::base64JSON(testing::challengeFor({testing::exactRequirement()}));
}

// One send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
// turns a closed peer into a false result; otherwise SIGPIPE could end the test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The extra headers are inserted as they stand, so each must end with its own CRLF; an empty
// string adds none.
std::string response(std::string_view status, std::string_view headers, std::string_view body,
                     bool keepAlive) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\n" +
         std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n" +
         (keepAlive ? "" : "Connection: close\r\n") + "\r\n" + std::string(body);
}

// A marketplace on 127.0.0.1 that serves the catalogue and the 402 challenge as HTTP/1.1
// with keep-alive, and meets the paid attempt with its fault. One thread per connection.
class FaultyMarket {
 public:
  // When listening fails, the test is marked as failed and the object stays without an acceptor
  // and with listener_ at -1, a state the destructor copes with.
  explicit FaultyMarket(Fault fault) : fault_(fault) {
    const auto listener = testing::listenOnLoopback(16);
    if (!listener) {
      ADD_FAILURE() << "the test marketplace cannot listen";
      return;
    }
    listener_ = listener->fd;
    port_ = listener->port;
    // Started last, because the loop reads listener_ at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Both stop flags are set and the stalled thread is woken first; then the
  // acceptor is joined, since it alone adds to connections_, and only after that can the
  // connection threads be joined without the vector changing.
  ~FaultyMarket() {
    {
      // Set under the mutex, so that a stalled thread cannot check the flag, miss the notification
      // and then wait for good.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    halting_ = true;
    stopped_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    closeListener();
    for (auto& t : connections_) t.join();
  }

  FaultyMarket(const FaultyMarket&) = delete;
  FaultyMarket& operator=(const FaultyMarket&) = delete;

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int unpaidCalls() const { return unpaid_; }
  int paidCalls() const { return paid_; }

 private:
  // Reached from a connection thread under Fault::Die and again from the destructor. The value -1
  // makes the second call harmless and tells acceptLoop to end.
  void closeListener() {
    std::lock_guard lock(mutex_);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  void acceptLoop() {
    for (;;) {
      int listener;
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || listener_ < 0) return;
        listener = listener_;
      }
      pollfd ready{listener, POLLIN, 0};
      // The poll runs without the lock and for 20 ms at most, so closeListener gets its turn and a
      // stop is noticed soon.
      if (::poll(&ready, 1, 20) <= 0) continue;
      std::lock_guard lock(mutex_);
      // The listener may have been closed during the poll, so the member is read again under the
      // lock and used in place of the local copy, whose number could by now belong to another
      // descriptor.
      if (listener_ < 0) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Appends what the peer sends next; false when it closed or the market stops (an idle
  // kept-alive connection must not hold the market open).
  bool receive(int fd, std::string& buffer) const {
    pollfd ready{fd, POLLIN, 0};
    // Zero means that 20 ms passed without data, and the stop flag is looked at before the next
    // wait. Any other result goes on to recv, which reports a closed or broken connection.
    while (::poll(&ready, 1, 20) == 0) {
      if (halting_) return false;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Reads one request's head and body; false when the peer closed.
  bool readRequest(int fd, std::string& buffer, std::string& head) const {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(fd, buffer)) return false;
    }
    // The two extra bytes keep the CRLF of the last header line. Lower case lets the searches
    // match names in any case, and the CRLF before each name ties the match to the start of a
    // line.
    head = toLower(buffer.substr(0, end + 2));
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:", 2 bytes and 15; stoul skips the blank that
      // follows. A request without the header counts as having no body.
      length = std::stoul(head.substr(at + 17));
    }
    // The 4 is the blank line's "\r\n\r\n". If it starts at offset 100 and the body is the 16
    // bytes of {"text":"hello"}, the request is complete at 120 bytes.
    while (buffer.size() < end + 4 + length) {
      if (!receive(fd, buffer)) return false;
    }
    // Bytes past this request stay in the buffer, which serve keeps for the next one on the same
    // connection.
    buffer.erase(0, end + 4 + length);
    return true;
  }

  // Answers requests on one connection until the peer leaves, a send fails or a fault ends it. The
  // descriptor is closed exactly once: here after the loop, or by meetPaidAttempt, which is why
  // that branch returns.
  void serve(int fd) {
    std::string buffer, head;
    while (readRequest(fd, buffer, head)) {
      if (head.starts_with("get ")) {
        if (!sendAll(fd, response("200 OK", "", productsBody(), true))) break;
        continue;
      }
      if (head.find("\r\npayment-signature:") == std::string::npos) {
        ++unpaid_;
        const bool dies = fault_ == Fault::Die;
        if (dies) closeListener();  // before the challenge leaves: nothing can connect again
        const std::string challenge = "PAYMENT-REQUIRED: " + challengeHeader() + "\r\n";
        // Under Die the answer says "Connection: close" and the socket is closed after it. The
        // client must therefore connect anew for the paid attempt, and the listener is already
        // gone.
        if (!sendAll(fd, response("402 Payment Required", challenge, "{}", !dies)) || dies) break;
        continue;
      }
      // Counted before the fault is played, so the test sees the paid request even when no answer
      // leaves.
      ++paid_;
      meetPaidAttempt(fd);
      return;
    }
    ::close(fd);
  }

  void meetPaidAttempt(int fd) {
    switch (fault_) {
      case Fault::Reset: {
        const linger resetOnClose{1, 0};  // close with RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
        break;
      }
      case Fault::Stall: {
        std::unique_lock lock(mutex_);
        // Waiting releases the mutex, which the destructor needs in order to set the flag. The
        // peer's own time limit has to end the call before that.
        stopped_.wait(lock, [this] { return stopping_; });
        break;
      }
      case Fault::HalfBody:
        // The head promises 40 bytes and 15 follow before the socket closes. The settlement report
        // has arrived by then, yet the call must still fail.
        sendAll(fd,
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
                "X-Order-ID: ord_9\r\nPAYMENT-RESPONSE: " + settledHeader() +
                    "\r\n\r\n{\"verdict\": \"sa");
        break;
      case Fault::Die:
        break;
    }
    ::close(fd);
  }

  const Fault fault_;
  int port_ = -1;
  // Guards stopping_, listener_ and connections_ while the acceptor runs.
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  int listener_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  // Atomic and apart from stopping_, so that the const receive can read it without taking the
  // mutex.
  std::atomic<bool> halting_ = false;
  // Raised by connection threads and read by the test's thread.
  std::atomic<int> unpaid_ = 0, paid_ = 0;
};

// Makes a new Client for each market, with the limit as its time limit, and a fixed key that the
// test expects to find again in the error.
Result<CallResult> callWithin(const FaultyMarket& market, std::chrono::milliseconds limit) {
  auto signer = std::shared_ptr<PaymentSigner>(
      PaymentSigner::fromKeyText(toHex(keccak256("quarnel test buyer"))).value());
  auto client = NewClient(market.baseURL(), nullptr, limit, "", {}, false,
                          [signer](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
                            return signer;
                          });
  if (!client) return fail(client.error());
  CallOptions options;
  options.ServiceRef = kRef;
  options.Parameters = {{"text", "hello"}};
  options.MaxAmountAtomic = "2500";
  options.IdempotencyKey = "fault-key-0001";
  return client->CallService(Context::background(), options);
}

TEST(PaidCallFaults, TheCallerGetsAClearErrorAndTheRecoveryFactsAndNothingIsPaidTwice) {
  // Die expects no paid request at the market, yet the error must still say that a payment may
  // have settled: the client cannot tell a lost request from one that arrived.
  const struct {
    Fault fault;
    const char* name;
    int paidAttempts;  // paid requests that reached the marketplace
  } cases[] = {
      {Fault::Reset, "reset", 1},
      {Fault::Stall, "stall", 1},
      {Fault::HalfBody, "half body", 1},
      {Fault::Die, "dies before the paid attempt", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyMarket market(c.fault);
    const auto started = std::chrono::steady_clock::now();
    const auto result = callWithin(market, 500ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    const Error& error = result.error();
    const std::string url = market.baseURL() + std::string(kCallPath);
    // The text must name the request, and the next check requires a cause after the colon.
    EXPECT_TRUE(error.text().starts_with("Post " + quote(url) + ": ")) << error.text();
    EXPECT_GT(error.text().size(), ("Post " + quote(url) + ": ").size()) << "says why";
    // The paid request has gone out, or may have: the caller is told how to recover.
    ASSERT_TRUE(error.is(ErrPaymentMayHaveSettled)) << error.text();
    const auto* facts = error.as<PaymentRecovery>();
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->IdempotencyKey, "fault-key-0001");
    EXPECT_EQ(market.unpaidCalls(), 1);
    EXPECT_EQ(market.paidCalls(), c.paidAttempts) << "a payment is sent once at most";
    if (c.fault == Fault::Stall) {
      EXPECT_TRUE(error.is(ErrDeadlineExceeded)) << error.text();
      // The limit is 500 ms; the wide bound leaves room for a slow machine and still catches a
      // call that hangs.
      EXPECT_LT(took, 10s) << "the time limit ends the stalled call";
    }
  }
}

}  // namespace
}  // namespace quarnel
