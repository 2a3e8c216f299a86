#include "quarnel/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "json_scan.h"
#include "quarnel/base/text.h"

namespace quarnel {

void appendJsonQuoted(std::string& out, std::string_view s) {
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
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
    } else {
      std::size_t size;
      bool valid;
      const char32_t cp = decodeUtf8(s, i, size, valid);
      if (!valid) {
        appendUtf8(out, kReplacementChar);
      } else if (cp == 0x2028 || cp == 0x2029) {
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

void appendJsonNumber(std::string& out, double x) {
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
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  const char* p = text.data() + e + 1;
  const bool negativeExponent = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  int exponent = 0;
  std::from_chars(p, result.ptr, exponent);
  if (negativeExponent) exponent = -exponent;
  const auto n = static_cast<int>(digits.size());

  if (std::signbit(x)) out += '-';
  const double magnitude = std::fabs(x);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits.front();
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

void JsonWriter::setError(Error error) {
  if (!error_) error_ = std::move(error);
}

void JsonWriter::newLine() {
  if (layout_ == JsonLayout::Compact) return;
  out_ += '\n';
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

bool JsonWriter::open(bool object) {
  if (!beforeValue()) return false;
  out_ += object ? '{' : '[';
  frames_.push_back(Frame{object});
  return true;
}

bool JsonWriter::close(bool object) {
  if (error_) return false;
  if (frames_.empty() || frames_.back().object != object || frames_.back().keyWritten) {
    setError(Error(object ? "JSON writer: no object to end here" : "JSON writer: no array to end here"));
    return false;
  }
  const bool empty = frames_.back().empty;
  frames_.pop_back();
  if (!empty) newLine();
  out_ += object ? '}' : ']';
  afterValue();
  return true;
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
  if (rawToken) {
    appendJsonStringToken(out_, name);
  } else {
    appendJsonQuoted(out_, name);
  }
  out_ += layout_ == JsonLayout::Compact ? ":" : ": ";
  return true;
}

JsonWriter& JsonWriter::beginObject() {
  open(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  close(true);
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  open(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  close(false);
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  writeKey(name, false);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  if (beforeValue()) {
    appendJsonQuoted(out_, text);
    afterValue();
  }
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t n) {
  if (beforeValue()) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, result.ptr);
    afterValue();
  }
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  if (beforeValue()) {
    out_ += b ? "true" : "false";
    afterValue();
  }
  return *this;
}

JsonWriter& JsonWriter::null() {
  if (beforeValue()) {
    out_ += "null";
    afterValue();
  }
  return *this;
}

JsonWriter& JsonWriter::number(double x) {
  if (!std::isfinite(x)) {
    setError(Error("JSON cannot represent the number " + std::string(std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf")));
    return *this;
  }
  if (beforeValue()) {
    appendJsonNumber(out_, x);
    afterValue();
  }
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  JsonScanner scanner(json);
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
          appendJsonStringToken(out_, scanner.token());
          afterValue();
        }
        break;
      case JsonToken::Number:
      case JsonToken::True:
      case JsonToken::False:
      case JsonToken::Null:
        if (beforeValue()) {
          out_ += scanner.token();
          afterValue();
        }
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
    case boost::json::kind::int64: number(static_cast<double>(value.get_int64())); break;
    case boost::json::kind::uint64: number(static_cast<double>(value.get_uint64())); break;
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
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  for (const auto* member : members) {
    if (error_) return;
    key(member->key());
    genericValue(member->value());
  }
  endObject();
}

Result<std::string> JsonWriter::finish() {
  if (error_) return fail(*error_);
  if (!complete_) return fail("JSON writer: the document is incomplete");
  return std::move(out_);
}

}  // namespace quarnel
