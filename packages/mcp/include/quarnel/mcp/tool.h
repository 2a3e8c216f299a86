// A tool that an MCP client can list and call: its description, its JSON Schemas and
// the function that runs it.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/base/context.h"
#include "quarnel/base/error.h"
#include "quarnel/mcp/tool_session.h"

namespace quarnel::mcp {

// Hints about a tool's behaviour for the client; a hint left unset is not sent, and
// the client then assumes its default.
struct ToolAnnotations {
  std::optional<bool> readOnlyHint{};
  std::optional<bool> destructiveHint{};
  std::optional<bool> idempotentHint{};
  std::optional<bool> openWorldHint{};
};

// The kind of an error met while turning a handler's output into JSON. Such an error
// is a fault of the server, answered as a protocol error rather than as a tool result.
extern const ErrorKind ErrMarshalOutput;

// Runs a tool on arguments that have passed its input schema: decodes them, calls the
// handler with the request's context and returns the output as JSON. An error of kind
// ErrMarshalOutput becomes a protocol error; any other error becomes an error result
// whose text is the error's text. Made from a function of (const Context&, arguments),
// or of (ToolSession&, arguments) when the tool talks to the client while it runs.
class ToolCall {
 public:
  using Function =
      std::function<Result<boost::json::value>(ToolSession&, const boost::json::object&)>;

  ToolCall() = default;
  ToolCall(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): no call
  template <class F>
    requires std::invocable<F&, const Context&, const boost::json::object&>
  ToolCall(F f)  // NOLINT(google-explicit-constructor): a plain function is a call
      : f_([f = std::move(f)](ToolSession& session, const boost::json::object& arguments) mutable
               -> Result<boost::json::value> { return f(session.context(), arguments); }) {}
  template <class F>
    requires std::invocable<F&, ToolSession&, const boost::json::object&>
  ToolCall(F f) : f_(std::move(f)) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return static_cast<bool>(f_); }
  Result<boost::json::value> operator()(ToolSession& session,
                                        const boost::json::object& arguments) const {
    return f_(session, arguments);
  }

 private:
  Function f_;
};

struct Tool {
  std::string name{};
  std::string title{};
  std::string description{};
  ToolAnnotations annotations{};
  boost::json::object inputSchema{};                  // its root "type" must be "object"
  std::optional<boost::json::object> outputSchema{};  // the output is checked against it
  ToolCall call{};
  // When the arguments fail the input schema: a line that tells the agent how to fix
  // them, added after the validator's text; empty when the fix is not plain.
  std::function<std::string(const boost::json::object& arguments)> argumentHint{};
};

template <class In>
using ToolDecoder = std::function<Result<In>(const boost::json::object& arguments)>;
template <class In, class Out>
using ToolHandler = std::function<Result<Out>(const Context&, In)>;
template <class In, class Out>
using SessionToolHandler = std::function<Result<Out>(ToolSession&, In)>;
template <class Out>
using ToolEncoder = std::function<Result<boost::json::value>(const Out&)>;

// A ToolCall from its three typed steps: decode the arguments into In (exact member
// names; the decoder's message is what the client reads on failure), run the handler,
// encode its Out as JSON. Used as typedCall<In, Out>(decode, handler, encode); the
// handler takes the request's context, or its ToolSession (whose context() is the
// same) when it reports progress, logs or asks the client.
template <class In, class Out>
[[nodiscard]] ToolCall typedCall(ToolDecoder<In> decode, SessionToolHandler<In, Out> handler,
                                 ToolEncoder<Out> encode) {
  return [decode = std::move(decode), handler = std::move(handler), encode = std::move(encode)](
             ToolSession& session,
             const boost::json::object& arguments) -> Result<boost::json::value> {
    QUARNEL_TRY(In in, decode(arguments));
    QUARNEL_TRY(const Out out, handler(session, std::move(in)));
    Result<boost::json::value> json = encode(out);
    if (!json) return fail(Error::wrap(ErrMarshalOutput, "marshaling output: ", json.error()));
    return json;
  };
}
template <class In, class Out>
[[nodiscard]] ToolCall typedCall(ToolDecoder<In> decode, ToolHandler<In, Out> handler,
                                 ToolEncoder<Out> encode) {
  return typedCall<In, Out>(
      std::move(decode),
      SessionToolHandler<In, Out>([handler = std::move(handler)](ToolSession& session, In in) {
        return handler(session.context(), std::move(in));
      }),
      std::move(encode));
}

}  // namespace quarnel::mcp
