/*
 * Checks that one Client serves eight threads at once while some of their requests run out of
 * time. The local server echoes the order id from the path, so an answer that reached the wrong
 * call shows up as a different id. Each thread makes 20 such calls and then one that the server
 * holds past its deadline.
 */
#include "quarnel/sdk/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_state.h"
#include "quarnel/testing/local_server.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

// One Client, shared without locks by several threads, each reading its own orders
// through the process-wide connection pool while other transfers are cancelled.
TEST(ClientConcurrency, ThreadsShareOneClient) {
  testing::LocalServer server;
  server.handleOther([&server](const httplib::Request& req, httplib::Response& res) {
    // Path "/v1/orders/t3-7" leaves "t3-7". A path shorter than the prefix would make substr
    // throw.
    const std::string id = req.path.substr(std::string("/v1/orders/").size());
    // The hold of 30s is far longer than the 100ms deadline below, so the deadline decides the
    // outcome.
    if (id.starts_with("slow")) server.hold(30s);
    res.set_content("{\"id\":\"" + id + "\"}", "application/json");
  });
  auto made = NewClient(server.baseURL(), nullptr, 30s, "", {}, false,
                        [](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
                          return fail("no signer in this test");
                        });
  ASSERT_TRUE(made) << made.error().text();
  const Client client = *made;

  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  std::atomic<int> wrong{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the threads run; the other
    // captures are references and stay valid until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto order = client.GetOrder(Context::background(), id);
        // The order of the tests matters: the id can be read only once the call succeeded and the
        // answer was not null.
        if (!order || !order->has_value() || (**order).at("id").as_string() != id) {
          ++wrong;
          const std::lock_guard lock(failuresMutex);
          failures.push_back(id + ": " + (order ? "wrong answer" : order.error().text()));
        }
      }
      // A transfer cancelled mid-way must not disturb the others.
      auto [ctx, cancel] = Context::withDeadline(Context::background(),
                                                 Context::Clock::now() + 100ms);
      auto slow = client.GetOrder(ctx, "slow-" + std::to_string(t));
      // The call has already returned here, so the error counted next comes from the deadline and
      // not from this cancel.
      cancel();
      if (!slow && slow.error().is(ErrDeadlineExceeded)) ++cancelled;
    });
  }
  // After the joins no thread writes any more, so failures can be read without its mutex.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << ::testing::PrintToString(failures);
  EXPECT_EQ(cancelled.load(), kThreads);
}

}  // namespace
}  // namespace quarnel
