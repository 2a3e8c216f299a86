// A tool that an MCP client can list and call: its description, its JSON Schemas and
// the function that runs it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/context.h"
#include "quarnel/error.h"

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
// whose text is the error's text.
using ToolCall =
    std::function<Result<boost::json::value>(const Context&, const boost::json::object& arguments)>;

struct Tool {
  std::string name{};
  std::string title{};
  std::string description{};
  ToolAnnotations annotations{};
  boost::json::object inputSchema{};                  // its root "type" must be "object"
  std::optional<boost::json::object> outputSchema{};  // the output is checked against it
  ToolCall call{};
};

template <class In>
using ToolDecoder = std::function<Result<In>(const boost::json::object& arguments)>;
template <class In, class Out>
using ToolHandler = std::function<Result<Out>(const Context&, In)>;
template <class Out>
using ToolEncoder = std::function<Result<boost::json::value>(const Out&)>;

// A ToolCall from its three typed steps: decode the arguments into In (exact member
// names; the decoder's message is what the client reads on failure), run the handler,
// encode its Out as JSON. Used as typedCall<In, Out>(decode, handler, encode).
template <class In, class Out>
[[nodiscard]] ToolCall typedCall(ToolDecoder<In> decode, ToolHandler<In, Out> handler,
                                 ToolEncoder<Out> encode) {
  return [decode = std::move(decode), handler = std::move(handler),
          encode = std::move(encode)](const Context& ctx,
                                      const boost::json::object& arguments)
             -> Result<boost::json::value> {
    Result<In> in = decode(arguments);
    if (!in) return fail(in.error());
    Result<Out> out = handler(ctx, std::move(*in));
    if (!out) return fail(out.error());
    Result<boost::json::value> json = encode(*out);
    if (!json) return fail(Error::wrap(ErrMarshalOutput, "marshaling output: ", json.error()));
    return json;
  };
}

// Reads JSON text, such as a record written by a JSON writer, for use as an encoder's
// result.
[[nodiscard]] Result<boost::json::value> parseJson(std::string_view text);

}  // namespace quarnel::mcp
