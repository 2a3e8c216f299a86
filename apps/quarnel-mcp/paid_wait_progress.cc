/*
 * Wraps a call observer so that a background thread reports progress while a paid request is
 * unanswered. The observer starts the thread at PaidRequestSent and stops it at Settled or Failed,
 * and the destructor stops it in any case. Stopping is final: once stopped_ is set under mutex_,
 * start() does nothing.
 */
#include "paid_wait_progress.h"

#include <string>
#include <system_error>
#include <utility>

namespace quarnel {

namespace {
constexpr double kPaidRequestSentStage = 4;
constexpr double kStages = 5;
// Each tick adds this much, staying below the next stage for far longer than any
// exchange may last.
constexpr double kTickStep = 0.001;
}  // namespace

PaidWaitProgress::PaidWaitProgress(mcp::ToolSession& session, std::chrono::milliseconds interval)
    : session_(session), interval_(interval) {}

PaidWaitProgress::~PaidWaitProgress() { stop(); }

CallObserver PaidWaitProgress::observer(CallObserver next) {
  return [this, next = std::move(next)](const CallEvent& event) -> Result<void> {
    // The next observer hears the event first; if it returns an error at PaidRequestSent, no
    // ticker starts.
    Result<void> passed = next ? next(event) : Result<void>{};
    if (event.Stage == CallStage::PaidRequestSent && passed) start();
    if (event.Stage == CallStage::Settled || event.Stage == CallStage::Failed) stop();
    return passed;
  };
}

void PaidWaitProgress::start() {
  std::lock_guard lock(mutex_);
  if (ticker_.joinable() || stopped_) return;
  try {
    ticker_ = std::thread([this] { tick(); });
  } catch (const std::system_error&) {
    // Without a thread the call still runs; only the news in between is missing.
  }
}

void PaidWaitProgress::stop() {
  std::thread ticker;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Taken out under the lock but joined outside it, since tick() needs mutex_ to see stopped_
    // and return.
    ticker.swap(ticker_);
  }
  wake_.notify_all();
  if (ticker.joinable()) ticker.join();
}

void PaidWaitProgress::tick() {
  const auto began = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  for (int ticks = 1;; ++ticks) {
    if (wake_.wait_for(lock, interval_, [this] { return stopped_; })) return;
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    // A slow send must not hold mutex_; stop() still waits for it in the join, so no progress
    // follows stop().
    lock.unlock();
    // Gives 4.001, 4.002 and so on; 5 would be reached at tick 1000, which is 5000 s at the
    // default interval.
    session_.progress(kPaidRequestSentStage + kTickStep * ticks, kStages,
                      "paid request sent; waiting for the service's answer (" +
                          std::to_string(waited.count()) + " s)");
    lock.lock();
  }
}

}  // namespace quarnel
