// Splits an input byte stream into successive JSON values, whatever white space
// separates them.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "quarnel/error.h"

namespace quarnel::mcp {

// Bytes arrive in pieces of any size; each complete value, and each piece of text
// that is not JSON, is handed to the sink as soon as it is known. After a syntax
// error the rest of that line is dropped and reading resumes on the next line, so
// one bad line costs no more than itself.
class MessageReader {
 public:
  using Sink = std::function<void(Result<boost::json::value>)>;

  // Values may nest this deep; deeper input is a syntax error.
  static constexpr std::size_t kMaxDepth = 256;

  explicit MessageReader(Sink sink);

  void feed(std::string_view bytes);
  // The end of the input: a value still unfinished is reported as an error.
  void finish();

 private:
  void fail(const boost::system::error_code& ec);

  Sink sink_;
  boost::json::stream_parser parser_;
  bool inValue_ = false;   // bytes of the current value have been fed to the parser
  bool skipLine_ = false;  // dropping the rest of a line that held a syntax error
};

}  // namespace quarnel::mcp
