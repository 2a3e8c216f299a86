// Generic JSON values (boost::json) in the forms that the programs compare, validate
// and write.
#pragma once

#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quarnel {

// The members of `object` in ascending byte order of their keys (the order in which
// the Document dialect writes them). The pointers live as long as the object is left
// unchanged.
[[nodiscard]] std::vector<const boost::json::key_value_pair*> sortedMembers(
    const boost::json::object& object);

// A copy of `v` in generic form: the members of every object in ascending byte order
// of their names, and every number that has no fraction and fits a signed 64-bit
// integer held as that integer. JSON Schema counts any number without a fraction as
// an "integer", so 3.0 and an unsigned 3 must both pass that type.
[[nodiscard]] boost::json::value genericValue(const boost::json::value& v);

}  // namespace quarnel
