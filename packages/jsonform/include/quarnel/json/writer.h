// Writing JSON documents: a streaming writer in the two layouts that the programs
// print, indented for people and compact for protocol messages.
//
// Record fields come out in the order the caller writes them; generic values have
// their object members sorted by key in byte order and every number written as a
// double. Strings are escaped minimally: \" \\ \b \f \n \r \t, other controls as
// \u00XX, U+2028 and U+2029 as \u2028 and \u2029, no HTML escaping, and each byte of
// invalid UTF-8 replaced by U+FFFD.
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

// Writes one JSON document. Misuse (a value where a key is due, an unbalanced end,
// a second top-level value), invalid raw JSON and non-finite numbers are remembered
// and reported by finish(); later calls then do nothing.
class JsonWriter {
 public:
  explicit JsonWriter(JsonLayout layout = JsonLayout::Indented) : layout_(layout) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t n);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  // The shortest decimal form that reads back as the same double; exponent form
  // (1e+21, 1.5e-7) only when |x| < 1e-6 or |x| >= 1e21.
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
  bool open(bool object);
  bool close(bool object);
  bool writeKey(std::string_view name, bool rawToken);
  void newLine();
  void setError(Error error);
  void genericValue(const boost::json::value& value);
  void genericObject(const boost::json::object& object);

  JsonLayout layout_;
  std::string out_;
  std::vector<Frame> frames_;
  bool complete_ = false;
  std::optional<Error> error_;
};

// Appends s as a JSON string literal with the escaping described above.
void appendJsonQuoted(std::string& out, std::string_view s);

// Appends the JSON form of a finite double (see JsonWriter::number).
void appendJsonNumber(std::string& out, double x);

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

}  // namespace quarnel
