// Splits an input byte stream into successive JSON values, whatever white space
// separates them.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "quarnel/base/error.h"

namespace quarnel::mcp {

// The kind of the error handed on for a line, or a value, longer than the reader's
// limit.
extern const ErrorKind ErrMessageTooLarge;

// Bytes arrive in pieces of any size; each complete value, and each piece of text
// that is not JSON, is handed to the sink as soon as it is known. After a syntax
// error the rest of that line is dropped and reading resumes on the next line, so
// one bad line costs no more than itself. A line longer than the limit, and a value
// whose text grows beyond it, is reported once (ErrMessageTooLarge) and the rest of
// its line is dropped as it arrives: the reader never holds more than the limit.
class MessageReader {
 public:
  using Sink = std::function<void(Result<boost::json::value>)>;

  // Values may nest this deep; deeper input is a syntax error.
  static constexpr std::size_t kMaxDepth = 256;

  MessageReader(Sink sink, std::size_t maxLineBytes);

  void feed(std::string_view bytes);
  // The end of the input: a value still unfinished is reported as an error.
  void finish();

  // While the sink runs for a value: the number of input bytes the parser took for
  // it (white space before it excluded, a white space character after it may be
  // included). Bounded by the limit.
  [[nodiscard]] std::size_t valueBytes() const { return valueBytes_; }

 private:
  // Feeds bytes that hold no line end, or end with one.
  void feedLine(std::string_view bytes);
  void tooLarge();
  void fail(Error error);
  void deliver();

  Sink sink_;
  const std::size_t maxLineBytes_;
  boost::json::stream_parser parser_;
  bool inValue_ = false;      // bytes of the current value have been fed to the parser
  bool skipLine_ = false;     // dropping the rest of a line that held an error
  std::size_t lineBytes_ = 0;   // bytes of the current line so far, its end excluded
  std::size_t valueBytes_ = 0;  // bytes fed to the parser for the current value
};

}  // namespace quarnel::mcp
