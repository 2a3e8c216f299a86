/*
 * Cuts the incoming bytes into messages: append buffers them, next takes one message off the
 * front, and skip_ carries from next to append what is still to be discarded.
 */
#include "keyring/dbus_stream.h"

#include <algorithm>

namespace quarnel::dbus {

void MessageStream::append(std::string_view bytes) {
  const std::size_t skipped = std::min(skip_, bytes.size());
  skip_ -= skipped;
  pending_.append(bytes.substr(skipped));
}

Result<std::optional<Frame>> MessageStream::next() {
  // The fixed start of a D-Bus header, including the lengths that give the total size, takes 16
  // bytes.
  if (pending_.size() < 16) return std::optional<Frame>();
  QUARNEL_TRY(const std::size_t total, frameSize(pending_));
  if (total <= kMaxMessageSize) {
    if (pending_.size() < total) return std::optional<Frame>();
    auto message = decode(std::string_view(pending_).substr(0, total));
    pending_.erase(0, total);
    QUARNEL_TRY(message);
    return std::optional<Frame>(Frame{.message = std::move(*message), .oversized = false});
  }
  const std::size_t header = headerSize(pending_);
  if (header > kMaxMessageSize) return fail("malformed D-Bus message header");
  if (pending_.size() < header) return std::optional<Frame>();
  QUARNEL_TRY(Message message, decodeHeader(std::string_view(pending_).substr(0, header)));
  // With 65536 bytes buffered of a 5300000-byte message, skip_ becomes 5234464; bytes beyond total
  // belong to the next message and stay.
  const std::size_t have = std::min(pending_.size(), total);
  pending_.erase(0, have);
  skip_ = total - have;
  return std::optional<Frame>(Frame{.message = std::move(message), .oversized = true});
}

}  // namespace quarnel::dbus
