#include "message_reader.h"

#include <string>
#include <utility>

namespace quarnel::mcp {
namespace json = boost::json;

const ErrorKind ErrMessageTooLarge{"message too large"};

namespace {

json::parse_options parseOptions() {
  json::parse_options options;
  options.max_depth = MessageReader::kMaxDepth;
  return options;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

MessageReader::MessageReader(Sink sink, std::size_t maxLineBytes)
    : sink_(std::move(sink)), maxLineBytes_(maxLineBytes), parser_({}, parseOptions()) {}

void MessageReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
    feedLine(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

void MessageReader::feedLine(std::string_view bytes) {
  const bool ends = bytes.ends_with('\n');
  const std::size_t content = bytes.size() - (ends ? 1 : 0);
  if (!skipLine_ && (lineBytes_ + content > maxLineBytes_ ||
                     (inValue_ && valueBytes_ + bytes.size() > maxLineBytes_))) {
    tooLarge();
  }
  lineBytes_ = ends ? 0 : lineBytes_ + content;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (skipLine_) {
      if (!ends) return;
      skipLine_ = false;
      return;
    }
    if (!inValue_) {
      while (i < bytes.size() && isJsonSpace(bytes[i])) ++i;
      if (i == bytes.size()) return;
      inValue_ = true;
      valueBytes_ = 0;
    }
    boost::system::error_code ec;
    const std::size_t used = parser_.write_some(bytes.data() + i, bytes.size() - i, ec);
    valueBytes_ += used;
    i += used;
    if (ec) {
      // The parser stops at the byte it refused, which may be the line end itself:
      // the rest of this piece belongs to the bad line either way.
      fail(Error(ec.message()));
      skipLine_ = !ends;
      return;
    }
    if (parser_.done()) deliver();
  }
}

void MessageReader::tooLarge() {
  fail(Error(ErrMessageTooLarge,
             "message line is longer than " + std::to_string(maxLineBytes_) + " bytes"));
  skipLine_ = true;
}

void MessageReader::finish() {
  if (!inValue_) return;
  boost::system::error_code ec;
  parser_.finish(ec);
  if (ec) {
    fail(Error(ec.message()));
    return;
  }
  deliver();
}

void MessageReader::deliver() {
  inValue_ = false;
  json::value v = parser_.release();
  parser_.reset();
  sink_(std::move(v));
  valueBytes_ = 0;
}

void MessageReader::fail(Error error) {
  inValue_ = false;
  valueBytes_ = 0;
  parser_.reset();
  sink_(std::unexpected(std::move(error)));
}

}  // namespace quarnel::mcp
