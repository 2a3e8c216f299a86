/*
 * Rewrites a JSON value so that whole numbers within the int64 range are held as int64 and the
 * members of every object stand in byte order of their keys. genericValue recurses through arrays
 * and objects and leaves other kinds unchanged. Boost.JSON objects keep insertion order, so
 * inserting along sortedMembers fixes the order.
 */
#include "quarnel/json/generic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace quarnel {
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
    // Casting a double outside the int64 range is undefined, so the range is checked first: -2^63
    // fits, 2^63 does not.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63) {
      return json::value(static_cast<std::int64_t>(d));
    }
  }
  return v;
}

}  // namespace

// The pointers refer into `object` and last only while it lives unchanged.
std::vector<const json::key_value_pair*> sortedMembers(const json::object& object) {
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const json::key_value_pair& member : object) members.push_back(&member);
  // std::string_view compares as unsigned bytes.
  std::ranges::sort(members, {}, [](const json::key_value_pair* m) {
    return std::string_view(m->key().data(), m->key().size());
  });
  return members;
}

json::value genericValue(const json::value& v) {
  if (v.is_number()) return genericNumber(v);
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const json::value& item : v.get_array()) out.push_back(genericValue(item));
    return out;
  }
  if (!v.is_object()) return v;
  json::object out(v.get_object().size());
  for (const json::key_value_pair* member : sortedMembers(v.get_object())) {
    out.emplace(member->key(), genericValue(member->value()));
  }
  return out;
}

}  // namespace quarnel
