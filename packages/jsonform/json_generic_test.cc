/*
 * Checks the normal form that genericValue produces and the text that protocolJson writes. The
 * first test needs both, since the member order is read off the written text; the others look at
 * number kinds and at the text of single values.
 */
#include "quarnel/json/generic.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quarnel/json/writer.h"

namespace quarnel {
namespace {
namespace json = boost::json;

TEST(GenericValue, SortsMembersOfEveryObjectByBytes) {
  const json::value in = json::parse(
      R"({"b":1,"a":{"z":1,"\u00e9":2,"Z":3,"y":[{"d":1,"c":2}]},"B":true,"aa":null})");
  // Upper case sorts before lower case, and a multi-byte name after every ASCII one.
  EXPECT_EQ(protocolJson(genericValue(in)),
            R"({"B":true,"a":{"Z":3,"y":[{"c":2,"d":1}],"z":1,"é":2},"aa":null,"b":1})");
}

TEST(GenericValue, HoldsNumbersWithoutFractionAsIntegers) {
  struct Case { json::value in; json::kind want; };
  // -0.0 becomes the integer 0 and passes the comparison below because the two compare equal. The
  // largest uint64 and infinity have no int64 form and keep their kind.
  const Case cases[] = {
      {json::value(3.0), json::kind::int64},
      {json::value(-0.0), json::kind::int64},
      {json::value(1e18), json::kind::int64},
      {json::value(std::uint64_t{42}), json::kind::int64},
      {json::value(3.5), json::kind::double_},
      {json::value(9223372036854775808.0), json::kind::double_},  // 2^63: too large
      {json::value(std::numeric_limits<std::uint64_t>::max()), json::kind::uint64},
      {json::value(std::numeric_limits<double>::infinity()), json::kind::double_},
  };
  for (const Case& c : cases) {
    const json::value got = genericValue(c.in);
    EXPECT_EQ(got.kind(), c.want) << json::serialize(c.in);
    // get_int64() is valid only for this kind, and the values listed as int64 are all exact as
    // doubles.
    if (c.want == json::kind::int64) {
      EXPECT_EQ(static_cast<double>(got.get_int64()), c.in.to_number<double>());
    }
  }
}

TEST(ProtocolJson, WritesNumbersInShortestFormAndKeepsTextValid) {
  struct Case { json::value in; std::string_view want; };
  // NaN and the infinities have no JSON form and come out as null. Exponents have a sign and at
  // least two digits, a slash is not escaped, and an invalid byte becomes U+FFFD.
  const Case cases[] = {
      {json::value(1.5), "1.5"},
      {json::value(0.1), "0.1"},
      {json::value(1e21), "1e+21"},
      {json::value(-2.5e-7), "-2.5e-07"},
      {json::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json::value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json::value(-std::numeric_limits<double>::infinity()), "null"},
      {json::value("a\"b\\c\n\x01/\u00e9"), R"("a\"b\\c\n\u0001/é")"},
      {json::value("bad \xff byte"), "\"bad \uFFFD byte\""},
      {json::parse(R"({"k":[true,false,null,{}],"e":[]})"), R"({"k":[true,false,null,{}],"e":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(protocolJson(c.in), c.want);
}

}  // namespace
}  // namespace quarnel
