// Progress while a paid call waits for the service's answer: between "paid request
// sent" and its outcome the call may wait up to the HTTP time limit, longer than an
// MCP client waits without news, so the client is told at a steady pace that the
// call is still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quarnel/mcp/tool_session.h"
#include "quarnel/sdk/client.h"

namespace quarnel {

// How often the waiting call sends progress; the TypeScript SDK's clients reset their
// timeout on each one.
inline constexpr std::chrono::seconds kPaidWaitProgressInterval{5};

// Lives for one call_service request. Its observer starts a ticker at PaidRequestSent
// that sends "notifications/progress" (between stage 4 and stage 5 of 5, increasing)
// every `interval` until Settled or Failed, or until this object is destroyed.
class PaidWaitProgress {
 public:
  explicit PaidWaitProgress(mcp::ToolSession& session,
                            std::chrono::milliseconds interval = kPaidWaitProgressInterval);
  ~PaidWaitProgress();
  PaidWaitProgress(const PaidWaitProgress&) = delete;
  PaidWaitProgress& operator=(const PaidWaitProgress&) = delete;

  // An observer that drives the ticker and then passes every event to `next`. It must
  // not be used after this object is destroyed.
  [[nodiscard]] CallObserver observer(CallObserver next);

 private:
  void start();
  void stop();
  void tick();

  mcp::ToolSession& session_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread ticker_;
};

}  // namespace quarnel
