#include "message_reader.h"

#include <malloc.h>

#include <algorithm>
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

// Hands the heap's free pages back to the system after a large message.
void giveBackFreeMemory() { (void)::malloc_trim(0); }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

MessageReader::MessageReader(Sink sink, std::size_t maxLineBytes, std::size_t maxLineValues)
    : sink_(std::move(sink)), maxLineBytes_(maxLineBytes), maxLineValues_(maxLineValues) {
  parser_.emplace(json::storage_ptr(), parseOptions());
}

std::size_t MessageReader::countValues(std::string_view bytes) {
  std::size_t values = 0;
  for (const char c : bytes) {
    if (inText_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inText_ = false;
      }
    } else if (c == '"') {
      inText_ = true;
    } else if (c == ',' || c == '[' || c == '{') {
      ++values;
    }
  }
  return values;
}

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
  if (!skipLine_) {
    // Counted before the parser sees them: the parsed values, not the text, are what
    // a line costs in memory.
    lineValues_ += countValues(bytes);
    if (lineValues_ > maxLineValues_) tooManyValues();
  }
  largestLine_ = std::max(largestLine_, lineBytes_ + content);
  lineBytes_ = ends ? 0 : lineBytes_ + content;
  if (ends) {
    lineValues_ = 0;
    inText_ = escaped_ = false;
  }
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
    const std::size_t used = parser_->write_some(bytes.data() + i, bytes.size() - i, ec);
    valueBytes_ += used;
    i += used;
    if (ec) {
      // The parser stops at the byte it refused, which may be the line end itself:
      // the rest of this piece belongs to the bad line either way.
      fail(Error(ec.message()));
      skipLine_ = !ends;
      return;
    }
    if (parser_->done()) deliver();
  }
  if (ends && inValue_) endOfLine();
}

void MessageReader::endOfLine() {
  // A number may still wait for the text after it; anything else is cut short.
  boost::system::error_code ec;
  parser_->finish(ec);
  if (ec) {
    fail(Error("the line ended before its JSON value was complete"));
    return;
  }
  deliver();
}

void MessageReader::tooManyValues() {
  fail(Error(ErrMessageTooLarge, "message line holds more than " +
                                     std::to_string(maxLineValues_) + " JSON values"));
  skipLine_ = true;
}

void MessageReader::tooLarge() {
  fail(Error(ErrMessageTooLarge,
             "message line is longer than " + std::to_string(maxLineBytes_) + " bytes"));
  skipLine_ = true;
}

void MessageReader::finish() {
  if (!inValue_) return;
  boost::system::error_code ec;
  parser_->finish(ec);
  if (ec) {
    fail(Error(ec.message()));
    return;
  }
  deliver();
}

void MessageReader::deliver() {
  inValue_ = false;
  json::value v = parser_->release();
  parser_->reset();
  sink_(std::move(v));
  valueBytes_ = 0;
  releaseLargeParser();
}

void MessageReader::fail(Error error) {
  inValue_ = false;
  valueBytes_ = 0;
  parser_->reset();
  sink_(std::unexpected(std::move(error)));
  releaseLargeParser();
}

void MessageReader::releaseLargeParser() {
  if (largestLine_ < kLargeLineBytes) return;
  // The parser keeps the stack it grew for its largest value; a fresh one starts small.
  parser_.emplace(json::storage_ptr(), parseOptions());
  largestLine_ = 0;
  giveBackFreeMemory();
}

}  // namespace quarnel::mcp
