// The messages in the bytes a bus sends on a connection, one after another: whole
// messages decoded, and messages larger than this reader takes (kMaxMessageSize) made
// known by their header alone while their bodies are passed over as they arrive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "keyring/dbus_message.h"
#include "quarnel/base/error.h"

namespace quarnel::dbus {

// One message from the stream. An oversized one has its header only (its body empty).
struct Frame {
  Message message;
  bool oversized = false;
};

class MessageStream {
 public:
  // Takes the bytes that came next. Bytes of an oversized message's body are dropped
  // as they come: such a message costs no more memory than its header.
  void append(std::string_view bytes);

  // The next message once its bytes are in (an oversized one once its header is in);
  // nothing while more bytes are needed. Each message is read within its work budget
  // (workBudget). Errors: decode's, and "malformed D-Bus message header" for a header
  // over kMaxMessageSize; after an error the stream cannot go on.
  [[nodiscard]] Result<std::optional<Frame>> next();

  // Bytes received and not yet given out or passed over.
  [[nodiscard]] std::size_t buffered() const { return pending_.size(); }

 private:
  std::string pending_;
  std::size_t skip_ = 0;  // bytes of an oversized message still to pass over
};

}  // namespace quarnel::dbus
