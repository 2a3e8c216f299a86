/*
 * Builds the value that reading back the written JSON would give, without writing the whole
 * document. The asWritten overloads call each other through objects and arrays, repair strings to
 * valid UTF-8 and pass the same `error` down.
 */
#include "quarnel/json/record.h"

#include <cmath>
#include <string>
#include <vector>

#include "quarnel/base/text.h"
#include "quarnel/json/generic.h"

namespace quarnel::json_record_detail {
namespace json = boost::json;

json::value asWritten(std::string_view text) { return json::value(toValidUtf8(text)); }

// Members sorted by key in byte order, as JsonWriter::generic writes them.
json::value asWritten(const json::object& object, std::optional<Error>& error) {
  json::object out(object.size());
  for (const json::key_value_pair* member : sortedMembers(object)) {
    out.emplace(toValidUtf8(member->key()), asWritten(member->value(), error));
  }
  return out;
}

json::value asWritten(const json::value& value, std::optional<Error>& error) {
  switch (value.kind()) {
    case json::kind::null:
    case json::kind::bool_:
      return value;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: {
      // The writer writes every number as a double; its text decides how it reads back.
      const double x = value.to_number<double>();
      if (!std::isfinite(x)) {
        // The first error is kept. The walk goes on with a null in place of the number, so a
        // caller must check `error` before using the result.
        if (!error) {
          error = Error(std::string("JSON cannot represent the number ") +
                        (std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf"));
        }
        return nullptr;
      }
      std::string text;
      appendJsonNumber(text, x);
      return parseJson(text).value_or(json::value(x));
    }
    case json::kind::string:
      return asWritten(std::string_view(value.get_string()));
    case json::kind::array: {
      json::array out;
      out.reserve(value.get_array().size());
      for (const json::value& element : value.get_array()) {
        out.push_back(asWritten(element, error));
      }
      return out;
    }
    case json::kind::object:
      return asWritten(value.get_object(), error);
  }
  return nullptr;
}

}  // namespace quarnel::json_record_detail
