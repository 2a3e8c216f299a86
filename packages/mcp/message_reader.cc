#include "message_reader.h"

#include <utility>

namespace quarnel::mcp {
namespace json = boost::json;

namespace {

json::parse_options parseOptions() {
  json::parse_options options;
  options.max_depth = MessageReader::kMaxDepth;
  return options;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

MessageReader::MessageReader(Sink sink) : sink_(std::move(sink)), parser_({}, parseOptions()) {}

void MessageReader::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (skipLine_) {
      const std::size_t end = bytes.find('\n', i);
      if (end == std::string_view::npos) return;
      i = end + 1;
      skipLine_ = false;
      continue;
    }
    if (!inValue_) {
      while (i < bytes.size() && isJsonSpace(bytes[i])) ++i;
      if (i == bytes.size()) return;
      inValue_ = true;
    }
    boost::system::error_code ec;
    i += parser_.write_some(bytes.data() + i, bytes.size() - i, ec);
    if (ec) {
      // The parser stops at the byte it refused, which may be the line end itself.
      fail(ec);
      skipLine_ = true;
    } else if (parser_.done()) {
      inValue_ = false;
      json::value v = parser_.release();
      parser_.reset();
      sink_(std::move(v));
    }
  }
}

void MessageReader::finish() {
  if (!inValue_) return;
  boost::system::error_code ec;
  parser_.finish(ec);
  if (ec) {
    fail(ec);
    return;
  }
  inValue_ = false;
  json::value v = parser_.release();
  parser_.reset();
  sink_(std::move(v));
}

void MessageReader::fail(const boost::system::error_code& ec) {
  inValue_ = false;
  parser_.reset();
  sink_(std::unexpected(Error(ec.message())));
}

}  // namespace quarnel::mcp
