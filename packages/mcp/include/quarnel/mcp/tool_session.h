// The connection with the MCP client as one running request sees it: progress and log
// notifications, requests to the client, and what the client declared it supports.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/base/context.h"
#include "quarnel/base/error.h"

namespace quarnel::mcp {

// The severities of "notifications/message" (RFC 5424), least severe first.
enum class LogLevel { Debug, Info, Notice, Warning, Error, Critical, Alert, Emergency };

// The protocol's name of a level ("debug", ..., "emergency").
[[nodiscard]] std::string_view logLevelName(LogLevel level);
// The level of a protocol name; none for an unknown name.
[[nodiscard]] std::optional<LogLevel> parseLogLevel(std::string_view name);

// The kind of the error returned when the client answers a request with an error; the
// error's text is the client's message.
extern const ErrorKind ErrClientRequest;
// The kind of the error returned when the connection ends before the client answers.
extern const ErrorKind ErrConnectionClosed;

// Whether a client with these capabilities takes a form elicitation
// ("elicitation/create" with a "requestedSchema"): it declares "elicitation" with
// "form" in it, or empty (which means form mode alone). A client that declares only
// another mode ("url") is never sent a form.
[[nodiscard]] bool acceptsFormElicitation(const boost::json::object& clientCapabilities);

// Handed to a tool's call for the duration of its request; it must not be kept after
// the call returns. Its functions may be called from any thread meanwhile.
class ToolSession {
 public:
  virtual ~ToolSession() = default;

  // The request's context: done when the client cancels the request or the connection
  // ends.
  [[nodiscard]] virtual const Context& context() const = 0;

  // The "capabilities" object the client sent with "initialize" (empty when it sent
  // none), for instance to tell whether it supports "elicitation".
  [[nodiscard]] virtual boost::json::object clientCapabilities() const = 0;

  // Sends "notifications/progress" for this request with its progress token, the
  // amount done, the total when known and a message when not empty. Does nothing when
  // the request carried no "_meta.progressToken", or when `progress` is not greater
  // than the amount last sent (the protocol asks for it to increase).
  virtual void progress(double progress, std::optional<double> total,
                        std::string_view message) = 0;

  // Sends "notifications/message" with the level, the logger's name (left out when
  // empty) and the data, unless the level is below the one the client set with
  // "logging/setLevel" (every level is sent until it sets one).
  virtual void log(LogLevel level, std::string_view logger, boost::json::value data) = 0;

  // Sends a request to the client and waits for its "result". Fails with
  // ErrClientRequest when the client answers with an error, with ErrConnectionClosed
  // when the connection ends first, and with the context's error when `ctx` is done
  // first (the client is then told with "notifications/cancelled").
  [[nodiscard]] virtual Result<boost::json::value> request(const Context& ctx,
                                                           std::string_view method,
                                                           boost::json::object params) = 0;
};

}  // namespace quarnel::mcp
