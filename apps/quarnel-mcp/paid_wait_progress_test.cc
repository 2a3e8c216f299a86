/*
 * Feeds call stages by hand to the observer of a PaidWaitProgress and looks at what a recording
 * session received from its ticker thread. The tests run on real time with intervals of 10 and 20
 * ms, so they ask for a minimum number of ticks, not an exact one. Silence is checked by sleeping
 * for several intervals and finding nothing new.
 */
#include "paid_wait_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quarnel {
namespace {
namespace json = boost::json;

// A session that records the progress amounts it is sent, from any thread.
class ProgressSession final : public mcp::ToolSession {
 public:
  const Context& context() const override { return ctx_; }
  json::object clientCapabilities() const override { return {}; }
  void progress(double progress, std::optional<double> total, std::string_view) override {
    std::lock_guard lock(mutex_);
    amounts_.push_back(progress);
    // A missing total is stored as 0, which then fails the comparison with 5.
    totals_.push_back(total.value_or(0));
  }
  void log(mcp::LogLevel, std::string_view, json::value) override {}
  Result<json::value> request(const Context&, std::string_view, json::object) override {
    return fail("not expected");
  }
  // Returns a copy made under the lock, because the ticker may be appending at the same moment.
  std::vector<double> amounts() const {
    std::lock_guard lock(mutex_);
    return amounts_;
  }
  std::vector<double> totals() const {
    std::lock_guard lock(mutex_);
    return totals_;
  }

 private:
  Context ctx_ = Context::background();
  mutable std::mutex mutex_;
  std::vector<double> amounts_;
  std::vector<double> totals_;
};

// Between the paid request and its outcome the client hears at a steady pace, with
// amounts that rise and stay between stage 4 and stage 5; before and after, nothing.
TEST(PaidWaitProgress, TicksOnlyWhileThePaidRequestWaits) {
  // Each outcome gets its own session and ticker, since a stopped ticker cannot start again.
  for (const CallStage outcome : {CallStage::Settled, CallStage::Failed}) {
    ProgressSession session;
    PaidWaitProgress waiting(session, std::chrono::milliseconds(20));
    int passed = 0;
    const CallObserver observe = waiting.observer([&passed](const CallEvent&) -> Result<void> {
      ++passed;
      return {};
    });
    CallEvent event;
    for (const CallStage stage : {CallStage::CatalogueRead, CallStage::ChallengeReceived,
                                  CallStage::Authorizing, CallStage::PaymentSigned}) {
      event.Stage = stage;
      ASSERT_TRUE(observe(event));
    }
    // Five intervals long, so a ticker started too early would have reported by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(session.amounts().empty()) << "ticks before the paid request";

    event.Stage = CallStage::PaidRequestSent;
    ASSERT_TRUE(observe(event));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    event.Stage = outcome;
    ASSERT_TRUE(observe(event));
    // The observer joins the ticker before it returns from the outcome, so this copy already holds
    // the last tick.
    const std::vector<double> ticks = session.amounts();
    // About ten ticks fit into 200 ms; asking for three leaves room for a slow machine.
    ASSERT_GE(ticks.size(), 3u);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_GT(ticks[i], 4.0);
      EXPECT_LT(ticks[i], 5.0);
      if (i > 0) {
        EXPECT_GT(ticks[i], ticks[i - 1]);
      }
      EXPECT_EQ(session.totals()[i], 5.0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(session.amounts().size(), ticks.size()) << "ticks after the outcome";
    // Four stages before the paid request, the request itself and the outcome make six.
    EXPECT_EQ(passed, 6) << "every event reaches the next observer";
  }
}

// The ticker ends with the call even when no outcome is reported.
TEST(PaidWaitProgress, StopsWhenTheCallEnds) {
  ProgressSession session;
  {
    PaidWaitProgress waiting(session, std::chrono::milliseconds(10));
    // With no next observer each event counts as passed, so the ticker still starts.
    const CallObserver observe = waiting.observer(nullptr);
    CallEvent event;
    event.Stage = CallStage::PaidRequestSent;
    ASSERT_TRUE(observe(event));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read after the inner block, whose end destroyed the ticker and joined its thread; the count
  // may not change from here on.
  const std::size_t sent = session.amounts().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(session.amounts().size(), sent);
}

}  // namespace
}  // namespace quarnel
