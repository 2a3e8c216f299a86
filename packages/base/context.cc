/*
 * Implements cancellation and deadlines as a chain of shared nodes, each derived one pointing to
 * its parent. Deriving a context adds a node, and queries walk from that node to the root, so a
 * parent's cancellation or deadline reaches its descendants but not the other way round.
 */
#include "quarnel/base/context.h"

#include <atomic>

namespace quarnel {

const ErrorKind ErrContextCanceled{"context canceled"};
const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> cancelled{false};
};

Context Context::background() { return Context(std::make_shared<Node>()); }

std::pair<Context, Context::CancelFunc> Context::withCancel(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  // The function shares ownership of the node, so it can still be called after the contexts are
  // gone.
  CancelFunc cancel = [node] { node->cancelled.store(true, std::memory_order_release); };
  return {Context(node), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::withDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto [ctx, cancel] = withCancel(parent);
  ctx.node_->deadline = deadline;
  return {std::move(ctx), std::move(cancel)};
}

std::optional<Error> Context::err() const {
  bool expired = false;
  const auto now = Clock::now();
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancelled.load(std::memory_order_acquire)) {
      return Error(ErrContextCanceled, "context canceled");
    }
    // Expiry is only noted here, because a cancelled ancestor further up takes precedence over a
    // deadline.
    if (n->deadline && *n->deadline <= now) expired = true;
  }
  if (expired) return Error(ErrDeadlineExceeded, "context deadline exceeded");
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // A child's later deadline cannot extend its parent's.
    if (n->deadline && (!earliest || *n->deadline < *earliest)) earliest = n->deadline;
  }
  return earliest;
}

}  // namespace quarnel
