// Writing JSON documents: one streaming writer in the two layouts that the programs
// print, indented for people and compact for protocol messages, and in the two
// dialects of the programs' outputs (JsonDialect).
//
// Record fields come out in the order the caller writes them. Strings are escaped
// minimally: \" \\ \b \f \n \r \t, other controls as \u00XX, no HTML escaping, and
// each byte of invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "quarnel/base/error.h"

namespace quarnel {

enum class JsonLayout {
  Indented,  // two spaces per level, one member or element per line, ": " after keys
  Compact,   // one line without white space
};

// What the writer makes of generic values, numbers and line separators. The two
// dialects are the texts that the programs' outputs have always had.
enum class JsonDialect : std::uint8_t {
  // Documents (the CLI's output, files, HTTP bodies): generic objects have their
  // members sorted by key in byte order, every generic number is written as a double,
  // a double in the ECMAScript form (1e+21, -2.5e-7, 0.00001), a non-finite number
  // is an error, and U+2028 and U+2029 are written as \u2028 and \u2029.
  Document,
  // Protocol messages (MCP): generic objects keep their members' order, generic
  // integers are written exactly, a double in the shortest form of std::to_chars
  // (1e+20, -2.5e-07, 1e-05), a non-finite number as null, and U+2028 and U+2029 as
  // they are.
  Protocol,
};

// Writes one JSON document. Misuse (a value where a key is due, an unbalanced end,
// a second top-level value), invalid raw JSON and (in the Document dialect)
// non-finite numbers are remembered and reported by finish(); later calls then do
// nothing. One writer belongs to one thread at a time.
class JsonWriter {
 public:
  explicit JsonWriter(JsonLayout layout = JsonLayout::Indented,
                      JsonDialect dialect = JsonDialect::Document)
      : layout_(layout), dialect_(dialect) {}

  JsonWriter& beginObject() { return open(true); }
  JsonWriter& endObject() { return close(true); }
  JsonWriter& beginArray() { return open(false); }
  JsonWriter& endArray() { return close(false); }
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t n);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  // The shortest decimal form that reads back as the same double, laid out as the
  // dialect says: in Document exponent form (1e+21, 1.5e-7) only when |x| < 1e-6 or
  // |x| >= 1e21; in Protocol whichever of the plain and the exponent form is shorter.
  JsonWriter& number(double x);
  // One JSON value given as text, laid out like the document around it: only the
  // white space between tokens changes (and invalid UTF-8 inside strings becomes
  // U+FFFD); string and number tokens and the order of keys are kept. Empty text
  // is not JSON: callers decide what an absent value is.
  JsonWriter& raw(std::string_view json);
  JsonWriter& generic(const boost::json::value& value);
  JsonWriter& generic(const boost::json::object& object);

  // The document, or the first error met while writing it.
  [[nodiscard]] Result<std::string> finish();

 private:
  struct Frame {
    bool object;
    bool empty = true;
    bool keyWritten = false;
  };

  bool beforeValue();
  void afterValue();
  JsonWriter& open(bool object);
  JsonWriter& close(bool object);
  bool writeKey(std::string_view name, bool rawToken);
  void scalar(std::string_view text);  // a number or literal as it stands
  void newLine();
  void setError(Error error);
  void genericValue(const boost::json::value& value);
  void genericObject(const boost::json::object& object);

  JsonLayout layout_;
  JsonDialect dialect_;
  std::string out_;
  std::vector<Frame> frames_;
  bool complete_ = false;
  std::optional<Error> error_;
};

// Appends s as a JSON string literal with the escaping described above; U+2028 and
// U+2029 are escaped in the Document dialect only.
void appendJsonQuoted(std::string& out, std::string_view s,
                      JsonDialect dialect = JsonDialect::Document);

// Appends the JSON form of a finite double in the dialect's layout (see
// JsonWriter::number).
void appendJsonNumber(std::string& out, double x, JsonDialect dialect = JsonDialect::Document);

inline void writeJson(JsonWriter& writer, const boost::json::value& value) {
  writer.generic(value);
}

// The whole document of one value for which writeJson(JsonWriter&, const T&) exists.
template <class T>
[[nodiscard]] Result<std::string> encodeJson(const T& value,
                                             JsonLayout layout = JsonLayout::Indented) {
  JsonWriter writer(layout);
  writeJson(writer, value);
  return writer.finish();
}

// The compact Protocol text of a generic value, as a JSON-RPC message carries it. It
// cannot fail: the Protocol dialect writes every generic value. Safe to call from
// several threads on distinct values.
[[nodiscard]] std::string protocolJson(const boost::json::value& value);

}  // namespace quarnel
