// The bytes each output channel writes for the values on which JSON writers commonly
// differ: MCP messages, MCP tool results (a record's generic member, as the tools
// build it) and the CLI's indented documents.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "quarnel/json/generic.h"
#include "quarnel/json/record.h"
#include "quarnel/json/writer.h"

namespace quarnel::mcp {
namespace {
namespace json = boost::json;

struct Holder {
  json::value value;
};
constexpr auto jsonTable(std::type_identity<Holder>) {
  return std::tuple{jsonMember<&Holder::value>("v")};
}

std::string message(const json::value& v) { return protocolJson(v); }

std::string toolResult(const json::value& v) {
  Result<json::value> built = toJsonValue(Holder{v});
  if (!built) return "error: " + built.error().text();
  return protocolJson(genericValue(*built));
}

std::string cli(const json::value& v) {
  JsonWriter writer(JsonLayout::Indented);
  writer.generic(v);
  Result<std::string> text = writer.finish();
  return text ? *text : "error: " + text.error().text();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JsonChannels, EachChannelKeepsItsOwnText) {
  struct Case {
    json::value in;
    std::string_view message, toolResult, cli;
  };
  const Case cases[] = {
      {json::value(1e20), "1e+20", R"({"v":1e+20})", "100000000000000000000"},
      {json::value(1e21), "1e+21", R"({"v":1e+21})", "1e+21"},
      {json::value(-2.5e-7), "-2.5e-07", R"({"v":-2.5e-07})", "-2.5e-7"},
      {json::value(1e-5), "1e-05", R"({"v":1e-05})", "0.00001"},
      {json::value(0.1), "0.1", R"({"v":0.1})", "0.1"},
      {json::value(123456.5), "123456.5", R"({"v":123456.5})", "123456.5"},
      {json::value(3.0), "3", R"({"v":3})", "3"},
      {json::value(-0.0), "-0", R"({"v":0})", "-0"},
      {json::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808",
       R"({"v":-9223372036854775808})", "-9223372036854776000"},
      {json::value(std::int64_t{9007199254740993}), "9007199254740993",
       R"({"v":9007199254740992})", "9007199254740992"},
      {json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615",
       R"({"v":18446744073709551616})", "18446744073709552000"},
      {json::value(kNaN), "null", "error: JSON cannot represent the number NaN",
       "error: JSON cannot represent the number NaN"},
      {json::value(-kInf), "null", "error: JSON cannot represent the number -Inf",
       "error: JSON cannot represent the number -Inf"},
      {json::value("line\u2028para\u2029"), "\"line\u2028para\u2029\"",
       "{\"v\":\"line\u2028para\u2029\"}", R"("line\u2028para\u2029")"},
      {json::value("\x01\x1f\x7f\b\f\n\r\t\"\\/"), R"("\u0001\u001f)" "\x7f" R"(\b\f\n\r\t\"\\/")",
       R"({"v":"\u0001\u001f)" "\x7f" R"(\b\f\n\r\t\"\\/"})",
       R"("\u0001\u001f)" "\x7f" R"(\b\f\n\r\t\"\\/")"},
      {json::value("a\xff\xc0\x80z\xe2\x82"), "\"a\uFFFD\uFFFD\uFFFDz\uFFFD\uFFFD\"",
       "{\"v\":\"a\uFFFD\uFFFD\uFFFDz\uFFFD\uFFFD\"}", "\"a\uFFFD\uFFFD\uFFFDz\uFFFD\uFFFD\""},
      {json::value(json::object{{"b", 1}, {"a\xff", 2}, {"B", nullptr}}),
       "{\"b\":1,\"a\uFFFD\":2,\"B\":null}", "{\"v\":{\"B\":null,\"a\uFFFD\":2,\"b\":1}}",
       "{\n  \"B\": null,\n  \"a\uFFFD\": 2,\n  \"b\": 1\n}"},
      {json::value(json::array{json::array{}, json::object{}}), "[[],{}]",
       R"({"v":[[],{}]})", "[\n  [],\n  {}\n]"},
  };
  for (const Case& c : cases) {
    const std::string label = message(c.in);
    EXPECT_EQ(message(c.in), c.message) << label;
    EXPECT_EQ(toolResult(c.in), c.toolResult) << label;
    EXPECT_EQ(cli(c.in), c.cli) << label;
  }
}

}  // namespace
}  // namespace quarnel::mcp
