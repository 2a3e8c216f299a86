// Cancellation context: every library operation that reaches the network takes one
// first. A context is done when it or any ancestor is cancelled or past its deadline.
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

// A node in a tree of contexts; a child sees its ancestors' cancellation and deadlines,
// never the other way round. Copies share the same node and are cheap; any number of
// threads may use one at once.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that is never cancelled and has no deadline.
  [[nodiscard]] static Context background();
  // A child context and the function that cancels it: the child and its descendants,
  // never the parent. The function may be called any number of times, from any thread.
  [[nodiscard]] static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  // A child context that is done at the deadline (when the steady clock reaches it)
  // or when cancelled; a deadline later than the parent's leaves the parent's in force.
  [[nodiscard]] static std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                                                   Clock::time_point deadline);

  // True once err() has a value; reads the clock.
  [[nodiscard]] bool done() const { return err().has_value(); }
  // Why the context is done, or nothing while it is not: an error of kind
  // ErrContextCanceled ("context canceled") when it or an ancestor was cancelled, which
  // wins over ErrDeadlineExceeded ("context deadline exceeded") for a deadline reached.
  [[nodiscard]] std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors; nothing when none has one.
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace quarnel
