// Splits an input byte stream of newline-delimited JSON into its values.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "quarnel/base/error.h"

namespace quarnel::mcp {

// The kind of the error handed on for a line, or a value, longer than the reader's
// limit.
extern const ErrorKind ErrMessageTooLarge;

// Bytes arrive in pieces of any size; each complete value, and each piece of text
// that is not JSON, is handed to the sink as soon as it is known. A line end ends a
// value: a value still unfinished there is an error, so that a line cut short never
// swallows the next one. A line may hold several values separated by white space.
// After a syntax error the rest of that line is dropped and reading resumes on the
// next line, so one bad line costs no more than itself. A line longer than the limit, and a value
// whose text grows beyond it, is reported once (ErrMessageTooLarge) and the rest of
// its line is dropped as it arrives: the reader never holds more than the limit. A
// line of more JSON values (elements, members) than its own limit is reported and
// dropped the same way before it is parsed, since each value costs far more memory
// than its text. After a large line the parser starts afresh and free memory is
// given back to the system.
class MessageReader {
 public:
  using Sink = std::function<void(Result<boost::json::value>)>;

  // Values may nest this deep; deeper input is a syntax error.
  static constexpr std::size_t kMaxDepth = 256;

  // The values a line may hold by default: 2^20, some tens of MiB once parsed.
  static constexpr std::size_t kDefaultMaxLineValues = std::size_t{1} << 20;
  // A line at least this long is large: the parser is replaced after it.
  static constexpr std::size_t kLargeLineBytes = std::size_t{1} << 20;

  MessageReader(Sink sink, std::size_t maxLineBytes,
                std::size_t maxLineValues = kDefaultMaxLineValues);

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
  // At a line end inside a value: the value is delivered if it is complete (a
  // number), else reported as an error.
  void endOfLine();
  void tooLarge();
  void tooManyValues();
  void releaseLargeParser();
  // The values that `bytes` starts (commas, brackets and braces outside texts),
  // following texts across pieces.
  std::size_t countValues(std::string_view bytes);
  void fail(Error error);
  void deliver();

  Sink sink_;
  const std::size_t maxLineBytes_;
  const std::size_t maxLineValues_;
  std::optional<boost::json::stream_parser> parser_;
  bool inValue_ = false;      // bytes of the current value have been fed to the parser
  bool skipLine_ = false;     // dropping the rest of a line that held an error
  std::size_t lineBytes_ = 0;   // bytes of the current line so far, its end excluded
  std::size_t valueBytes_ = 0;  // bytes fed to the parser for the current value
  std::size_t lineValues_ = 0;  // values started on the current line so far
  std::size_t largestLine_ = 0;  // the longest line since the parser was made
  bool inText_ = false;   // the current line is inside a JSON text
  bool escaped_ = false;  // ... just after its backslash
};

}  // namespace quarnel::mcp
