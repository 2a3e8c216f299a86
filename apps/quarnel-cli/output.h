// Results on standard output: one indented JSON document per command.
#pragma once

#include <ostream>
#include <string_view>

#include "quarnel/base/error.h"
#include "quarnel/json/record.h"
#include "quarnel/json/writer.h"

namespace quarnel::cli {

// Writes the text in one write; a failed write is the command's error.
[[nodiscard]] Result<void> writeText(std::ostream& out, std::string_view text);

// Encodes the value (a record, a generic value, an optional one, or a type with its
// own writeJson) with the library's writer as an indented JSON document and writes
// it with one line feed.
template <class T>
[[nodiscard]] Result<void> writeJSON(std::ostream& out, const T& value) {
  JsonWriter w(JsonLayout::Indented);
  writeJsonValue(w, value);
  QUARNEL_TRY(std::string document, w.finish());
  document.push_back('\n');
  return writeText(out, document);
}

}  // namespace quarnel::cli
