// Cancellation context: every library operation that reaches the network takes one
// first. A context is done when it or any ancestor is cancelled or past its deadline.
// Contexts are cheap to copy and safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "quarnel/base/error.h"

namespace quarnel {

extern const ErrorKind ErrContextCanceled;   // text "context canceled"
extern const ErrorKind ErrDeadlineExceeded;  // text "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that is never cancelled and has no deadline.
  [[nodiscard]] static Context background();
  // A child context and the function that cancels it (idempotent, thread-safe).
  [[nodiscard]] static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  // A child context that is done at the deadline or when cancelled.
  [[nodiscard]] static std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                                                   Clock::time_point deadline);

  [[nodiscard]] bool done() const { return err().has_value(); }
  // Why the context is done: cancellation wins over an expired deadline.
  [[nodiscard]] std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors.
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace quarnel
