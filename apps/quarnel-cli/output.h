// Results on standard output: one indented JSON document per command.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/base/error.h"
#include "quarnel/json/writer.h"

namespace quarnel::cli {

// Writes the text in one write; a failed write is the command's error.
[[nodiscard]] Result<void> writeText(std::ostream& out, std::string_view text);

inline void writeJsonValue(JsonWriter& w, const boost::json::value& v) { w.generic(v); }
inline void writeJsonValue(JsonWriter& w, const boost::json::object& v) { w.generic(v); }
template <class T>
void writeJsonValue(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    writeJsonValue(w, *v);
  } else {
    w.null();
  }
}
// Records: their writeJson overloads keep field order and omit-when-empty marks.
template <class T>
  requires requires(JsonWriter& w, const T& v) { writeJson(w, v); }
void writeJsonValue(JsonWriter& w, const T& v) {
  writeJson(w, v);
}

// Encodes the value as an indented JSON document and writes it with one line feed.
template <class T>
[[nodiscard]] Result<void> writeJSON(std::ostream& out, const T& value) {
  JsonWriter w(JsonLayout::Indented);
  writeJsonValue(w, value);
  QUARNEL_TRY(std::string document, w.finish());
  document.push_back('\n');
  return writeText(out, document);
}

}  // namespace quarnel::cli
