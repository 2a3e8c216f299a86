/*
 * Builds JSON text by appending to one string as the calls arrive. A stack of frames records, for
 * each open container, its kind, whether it is still empty and whether a key awaits its value.
 * Values pass through beforeValue(), which checks their place and writes the separator, and the
 * document counts as complete once a value ends with no frame open. The first error is kept, later
 * calls then add nothing, and finish() returns it in place of the text. Raw JSON and generic
 * values are replayed through these same steps, so they take on the layout of the depth where they
 * are inserted.
 */
#include "quarnel/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "json_scan.h"
#include "quarnel/json/generic.h"
#include "quarnel/base/text.h"

namespace quarnel {

// Copies unchanged stretches in one go: an ordinary byte only advances i, and the stretch from
// start is flushed when a byte needs treatment. For a"b that means a, then the escaped quote, then
// b from the final append.
void appendJsonQuoted(std::string& out, std::string_view s, JsonDialect dialect) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s, start, i - start);
    if (c < 0x80) {
      const char letter = c == '"' || c == '\\' ? static_cast<char>(c) : shortEscapeLetter(c);
      if (letter != 0) {
        out += '\\';
        out += letter;
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      ++i;
    } else {
      std::size_t size;
      bool valid;
      // An invalid sequence also moves i on by the size reported, and each such step leaves one
      // replacement character.
      const char32_t cp = decodeUtf8(s, i, size, valid);
      if (!valid) {
        appendUtf8(out, kReplacementChar);
      } else if ((cp == 0x2028 || cp == 0x2029) && dialect == JsonDialect::Document) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s, i, size);
      }
      i += size;
    }
    start = i;
  }
  out.append(s, start, i - start);
  out += '"';
}

// Expects a finite x; number() deals with NaN and the infinities before calling.
void appendJsonNumber(std::string& out, double x, JsonDialect dialect) {
  if (dialect == JsonDialect::Protocol) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
    out.append(buffer, result.ptr);
    return;
  }
  // Zero is taken apart because the range test below would send it to the exponent form as "0e+0".
  if (x == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits d[.ddd]e±XX, then laid out as plain or exponent form.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x),
                                    std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  // 123456.789 arrives as 1.23456789e+05, which leaves the digits 123456789, exponent 5 and n = 9.
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  const char* p = text.data() + e + 1;
  const bool negativeExponent = *p == '-';
  // from_chars does not accept a plus sign, so the sign is skipped here and applied afterwards.
  if (*p == '+' || *p == '-') ++p;
  int exponent = 0;
  std::from_chars(p, result.ptr, exponent);
  if (negativeExponent) exponent = -exponent;
  const auto n = static_cast<int>(digits.size());

  if (std::signbit(x)) out += '-';
  const double magnitude = std::fabs(x);
  // Outside these bounds the exponent form is used. Going through to_string drops the padding zero
  // of the exponent: 1.5e-07 becomes 1.5e-7.
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits.front();
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
  } else if (exponent < 0) {
    // 0.0000123 has digits 123 and exponent -5, so four zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    // The digits end at or before the units place and zeros fill the gap: 2^60 has 16 digits and
    // exponent 18, so three zeros are added.
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    // The point falls inside the digits: with exponent 5, six of them go before it, as in
    // 123456.789.
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

void JsonWriter::setError(Error error) {
  // Later errors are mostly consequences of the first, so only the first is kept.
  if (!error_) error_ = std::move(error);
}

void JsonWriter::newLine() {
  if (layout_ == JsonLayout::Compact) return;
  out_ += '\n';
  // Indents by the frames open right now, so callers must push or pop before calling it.
  out_.append(2 * frames_.size(), ' ');
}

bool JsonWriter::beforeValue() {
  if (error_) return false;
  if (frames_.empty()) {
    if (!complete_) return true;
    setError(Error("JSON writer: a document holds only one value"));
    return false;
  }
  Frame& top = frames_.back();
  if (top.object) {
    // writeKey() has already written the comma, line break and colon, so the value follows
    // directly. Clearing the flag makes the next member bring its own key.
    if (top.keyWritten) {
      top.keyWritten = false;
      return true;
    }
    setError(Error("JSON writer: an object member needs its key first"));
    return false;
  }
  if (!top.empty) out_ += ',';
  top.empty = false;
  newLine();
  return true;
}

void JsonWriter::afterValue() {
  if (frames_.empty()) complete_ = true;
}

JsonWriter& JsonWriter::open(bool object) {
  if (beforeValue()) {
    out_ += object ? '{' : '[';
    // Pushed without afterValue(): a container becomes a complete value only when close() pops it.
    frames_.push_back(Frame{object});
  }
  return *this;
}

JsonWriter& JsonWriter::close(bool object) {
  if (error_) return *this;
  // A pending key also blocks the end, which refuses an object whose last key has no value.
  if (frames_.empty() || frames_.back().object != object || frames_.back().keyWritten) {
    setError(Error(object ? "JSON writer: no object to end here" : "JSON writer: no array to end here"));
    return *this;
  }
  // Read before the pop discards the frame. An empty container then closes on the same line as {}
  // or [], and any other puts its bracket at the outer indent.
  const bool empty = frames_.back().empty;
  frames_.pop_back();
  if (!empty) newLine();
  out_ += object ? '}' : ']';
  afterValue();
  return *this;
}

bool JsonWriter::writeKey(std::string_view name, bool rawToken) {
  if (error_) return false;
  if (frames_.empty() || !frames_.back().object || frames_.back().keyWritten) {
    setError(Error("JSON writer: a key belongs directly inside an object"));
    return false;
  }
  Frame& top = frames_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  top.keyWritten = true;
  newLine();
  // A raw token brings its own quotes and escapes, so quoting it again would double them; only
  // malformed UTF-8 is replaced.
  if (rawToken) {
    appendValidUtf8(out_, name);
  } else {
    appendJsonQuoted(out_, name, dialect_);
  }
  out_ += layout_ == JsonLayout::Compact ? ":" : ": ";
  return true;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  writeKey(name, false);
  return *this;
}

// The text goes out unescaped and must already be a valid JSON scalar.
void JsonWriter::scalar(std::string_view text) {
  if (beforeValue()) {
    out_ += text;
    afterValue();
  }
}

JsonWriter& JsonWriter::string(std::string_view text) {
  if (beforeValue()) {
    appendJsonQuoted(out_, text, dialect_);
    afterValue();
  }
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t n) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  scalar(std::string_view(buffer, result.ptr));
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  scalar(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  scalar("null");
  return *this;
}

JsonWriter& JsonWriter::number(double x) {
  if (!std::isfinite(x)) {
    // The protocol dialect writes null for a non-finite number, while the document dialect turns
    // it into an error.
    if (dialect_ == JsonDialect::Protocol) return null();
    setError(Error("JSON cannot represent the number " + std::string(std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf")));
    return *this;
  }
  std::string text;
  appendJsonNumber(text, x, dialect_);
  scalar(text);
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  JsonScanner scanner(json);
  // Stops as soon as the writer fails, whether the scanner refused the text or the value is not
  // allowed at this place. Tokens written before a syntax error stay in out_, but finish() then
  // returns the error.
  while (!error_) {
    auto token = scanner.next();
    if (!token) {
      setError(Error::wrap("raw JSON value is invalid: ", token.error()));
      break;
    }
    switch (*token) {
      case JsonToken::BeginObject: open(true); break;
      case JsonToken::EndObject: close(true); break;
      case JsonToken::BeginArray: open(false); break;
      case JsonToken::EndArray: close(false); break;
      case JsonToken::Key: writeKey(scanner.token(), true); break;
      case JsonToken::String:
        if (beforeValue()) {
          appendValidUtf8(out_, scanner.token());
          afterValue();
        }
        break;
      case JsonToken::Number:
      case JsonToken::True:
      case JsonToken::False:
      case JsonToken::Null:
        // Copied as spelled, so 2.50 keeps its zero and 1e400 survives although no double can hold
        // it.
        scalar(scanner.token());
        break;
      case JsonToken::End:
        return *this;
    }
  }
  return *this;
}

JsonWriter& JsonWriter::generic(const boost::json::value& value) {
  genericValue(value);
  return *this;
}

JsonWriter& JsonWriter::generic(const boost::json::object& object) {
  genericObject(object);
  return *this;
}

void JsonWriter::genericValue(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: null(); break;
    case boost::json::kind::bool_: boolean(value.get_bool()); break;
    case boost::json::kind::int64:
      if (dialect_ == JsonDialect::Protocol) {
        integer(value.get_int64());
      } else {
        // Going through double rounds large integers: 1152921504606846976 is written as
        // 1152921504606847000.
        number(static_cast<double>(value.get_int64()));
      }
      break;
    case boost::json::kind::uint64:
      if (dialect_ == JsonDialect::Protocol) {
        // Written here because integer() takes a signed value, which cannot hold the upper half of
        // this range.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get_uint64());
        scalar(std::string_view(buffer, result.ptr));
      } else {
        number(static_cast<double>(value.get_uint64()));
      }
      break;
    case boost::json::kind::double_: number(value.get_double()); break;
    case boost::json::kind::string: {
      const boost::json::string& s = value.get_string();
      string(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      beginArray();
      for (const boost::json::value& element : value.get_array()) {
        if (error_) return;
        genericValue(element);
      }
      endArray();
      break;
    case boost::json::kind::object:
      genericObject(value.get_object());
      break;
  }
}

void JsonWriter::genericObject(const boost::json::object& object) {
  beginObject();
  const auto member = [this](const boost::json::key_value_pair& m) {
    if (error_) return;
    key(m.key());
    genericValue(m.value());
  };
  // The protocol dialect keeps the object's own member order; otherwise the members come from
  // sortedMembers().
  if (dialect_ == JsonDialect::Protocol) {
    for (const auto& m : object) member(m);
  } else {
    for (const auto* m : sortedMembers(object)) member(*m);
  }
  endObject();
}

Result<std::string> JsonWriter::finish() {
  if (error_) return fail(*error_);
  if (!complete_) return fail("JSON writer: the document is incomplete");
  // Moves the text out of the writer, so finish() is meant to be the last call on it.
  return std::move(out_);
}

std::string protocolJson(const boost::json::value& value) {
  JsonWriter writer(JsonLayout::Compact, JsonDialect::Protocol);
  writer.generic(value);
  // A failure yields an empty string. Non-finite numbers do not cause one, since this dialect
  // writes them as null.
  return writer.finish().value_or(std::string());
}

}  // namespace quarnel
