#include "json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/json/serialize.hpp>

#include "quarnel/base/text.h"

namespace quarnel::mcp {
namespace json = boost::json;

namespace {

// 2^63, the first double above every signed 64-bit integer.
constexpr double kTwoTo63 = 9223372036854775808.0;

json::value genericNumber(const json::value& v) {
  if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return json::value(static_cast<std::int64_t>(v.get_uint64()));
  }
  if (v.is_double()) {
    const double d = v.get_double();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63) {
      return json::value(static_cast<std::int64_t>(d));
    }
  }
  return v;
}

template <class T>
void appendNumber(std::string& out, T n) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void appendString(std::string& out, std::string_view s) {
  out += json::serialize(json::string_view(toValidUtf8(s)));
}

void append(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: appendNumber(out, v.get_int64()); break;
    case json::kind::uint64: appendNumber(out, v.get_uint64()); break;
    case json::kind::double_:
      if (std::isfinite(v.get_double())) {
        appendNumber(out, v.get_double());
      } else {
        out += "null";
      }
      break;
    case json::kind::string: appendString(out, v.get_string()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        append(out, item);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const json::key_value_pair& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        appendString(out, member.key());
        out += ':';
        append(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

json::value genericValue(const json::value& v) {
  if (v.is_number()) return genericNumber(v);
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const json::value& item : v.get_array()) out.push_back(genericValue(item));
    return out;
  }
  if (!v.is_object()) return v;

  const json::object& in = v.get_object();
  std::vector<const json::key_value_pair*> members;
  members.reserve(in.size());
  for (const json::key_value_pair& member : in) members.push_back(&member);
  // std::string_view compares as unsigned bytes.
  std::ranges::sort(members, {}, [](const json::key_value_pair* m) {
    return std::string_view(m->key().data(), m->key().size());
  });
  json::object out(in.size());
  for (const json::key_value_pair* member : members) {
    out.emplace(member->key(), genericValue(member->value()));
  }
  return out;
}

std::string compactJson(const json::value& v) {
  std::string out;
  append(out, v);
  return out;
}

}  // namespace quarnel::mcp
