// Shared by the fuzz targets: stopping on a broken invariant, taking a fuzzer's input
// apart, and an independent check of the documents that the JSON writer prints.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json_scan.h"
#include "quarnel/json/writer.h"

namespace quarnel::fuzz {

// Stops the run with a message when an invariant does not hold; libFuzzer keeps the
// input that did it.
[[noreturn]] inline void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant violated: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<std::size_t>(detail.size(), 2000)),
                 detail.data());
  }
  std::abort();
}

inline void require(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) violated(what, detail);
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at each occurrence of `separator` (a byte sequence that seeds and
// dictionaries use) into at most `limit` parts; the last part keeps the rest.
inline std::vector<std::string_view> splitInput(std::string_view text, std::string_view separator,
                                                std::size_t limit) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < limit) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.push_back(text);
  return parts;
}

// The text of a document in the writer's designed layout, rebuilt token by token from
// any valid JSON: compact is the tokens alone with "," and ":"; indented puts each
// member or element on a line of its own, two spaces per level, ": " after keys, and
// empty containers as {} and []. With sortedKeys, the members of every object must
// come in ascending byte order of their decoded keys. Returns false for text that is
// not one JSON value.
inline bool relayout(std::string_view text, JsonLayout layout, bool sortedKeys, std::string& out) {
  struct Level {
    bool empty = true;
    std::string lastKey;
  };
  JsonScanner scanner(text);
  std::vector<Level> levels;
  bool afterKey = false;
  const auto newLine = [&](std::size_t depth) {
    if (layout == JsonLayout::Compact) return;
    out += '\n';
    out.append(depth * 2, ' ');
  };
  const auto beforeValue = [&] {
    if (afterKey) {
      afterKey = false;
      return;
    }
    if (levels.empty()) return;
    if (!levels.back().empty) out += ',';
    levels.back().empty = false;
    newLine(levels.size());
  };
  for (;;) {
    auto token = scanner.next();
    if (!token) return false;
    switch (*token) {
      case JsonToken::End:
        return true;
      case JsonToken::BeginObject:
      case JsonToken::BeginArray:
        beforeValue();
        out += *token == JsonToken::BeginObject ? '{' : '[';
        levels.emplace_back();
        break;
      case JsonToken::EndObject:
      case JsonToken::EndArray: {
        const bool empty = levels.back().empty;
        levels.pop_back();
        if (!empty) newLine(levels.size());
        out += *token == JsonToken::EndObject ? '}' : ']';
        break;
      }
      case JsonToken::Key: {
        std::string key;
        appendJsonString(key, scanner.token());
        if (sortedKeys && !levels.back().empty && !(levels.back().lastKey < key)) {
          violated("object keys are not in ascending byte order", text);
        }
        beforeValue();
        levels.back().lastKey = std::move(key);
        out += scanner.token();
        out += layout == JsonLayout::Compact ? ":" : ": ";
        afterKey = true;
        break;
      }
      default:
        beforeValue();
        out += scanner.token();
        break;
    }
  }
}

// Checks that a document printed by the JSON writer is one valid JSON value laid out
// exactly in the designed form of `layout`.
inline void requireDesignedForm(std::string_view document, JsonLayout layout, bool sortedKeys) {
  std::string rebuilt;
  require(relayout(document, layout, sortedKeys, rebuilt), "writer output is not valid JSON",
          document);
  require(rebuilt == document, "writer output is not in the designed layout", document);
}

// Equality of generic values with every number compared as a double: the writer
// prints generic numbers as doubles, so 2^53+1 may come back as 2^53.
inline double asDouble(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

inline bool sameAsDoubles(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return asDouble(a) == asDouble(b);
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameAsDoubles(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const auto* other = y.if_contains(member.key());
      if (other == nullptr || !sameAsDoubles(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace quarnel::fuzz
