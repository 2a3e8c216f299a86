/*
 * Table-driven tests of the two functions in input.h. The first builds one product with a text, a
 * choice, a file and an integer parameter, runs JSON bodies through validateInput and compares the
 * whole error text; the second compares the results of acceptsContentType for pairs of list and
 * type. Each row stands by itself, as neither function keeps state.
 */
#include "input.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "quarnel/base/base64.h"

namespace quarnel::demo {
namespace {

namespace json = boost::json;

// Fields left unset must mean optional and unlimited: rows that omit "count" or send "lines" as
// the mode rely on it.
DemoParameter parameter(std::string name, std::string type) {
  DemoParameter p;
  p.name = std::move(name);
  p.type = std::move(type);
  return p;
}

DemoProduct productWith(std::vector<DemoParameter> parameters) {
  DemoProduct p;
  p.slug = "fixture";
  p.parameters = std::move(parameters);
  return p;
}

TEST(ValidateInput, ChecksEachKindOfParameter) {
  DemoParameter text = parameter("text", "string");
  // Since "text" is required and checked first, rows aimed at another field also carry a valid
  // text.
  text.required = true;
  text.maxLength = 3;
  DemoParameter mode = parameter("mode", "string");
  mode.options = {"words", "lines"};
  DemoParameter file = parameter("file", "file");
  file.accept = "image/*,text/plain";
  file.maxBytes = 4;
  const DemoProduct product = productWith({text, mode, file, parameter("count", "integer")});
  // Four bytes sit exactly on maxBytes and five are one over, which pins down that the limit
  // itself is allowed.
  const std::string fourBytes = base64Encode("abcd");
  const std::string fiveBytes = base64Encode("abcde");
  struct Case {
    std::string body;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {R"({"text":"abc"})", ""},
      {R"({"text":"\u00e9\u00e9\u00e9","mode":"lines","extra":1})", ""},
      {R"({"text":"abc","file":{"name":"a.png","contentType":"image/png","base64":")" + fourBytes + R"("}})", ""},
      {R"({"text":"abc","mode":null})", ""},
      {R"([])", "request body must be a JSON object"},
      {R"({})", "required field \"text\" is missing"},
      {R"({"text":null})", "required field \"text\" is missing"},
      {R"({"text":7})", "field \"text\" must be a text"},
      {R"({"text":"abcd"})", "field \"text\" is longer than 3 characters"},
      {R"({"text":"a","mode":"chars"})", "field \"mode\" must be one of words, lines"},
      {R"({"text":"a","count":1.5})", "field \"count\" must be of type integer"},
      {R"({"text":"a","file":"/etc/passwd"})",
       "file field \"file\" must be an object with name, contentType and base64"},
      {R"({"text":"a","file":{"name":"a","contentType":"text/plain","base64":"YWJj"}})", ""},
      {R"({"text":"a","file":{"name":"a","contentType":"text/plain","base64":"YWJ"}})",
       "file field \"file\" is not valid base64"},
      {R"({"text":"a","file":{"name":"a","contentType":"text/plain","base64":")" + fiveBytes + R"("}})",
       "file field \"file\" is 5 bytes; maximum is 4"},
      {R"({"text":"a","file":{"name":"a","contentType":"application/pdf","base64":"YWJj"}})",
       "file field \"file\": content type application/pdf is not accepted; expected image/*,text/plain"},
  };
  for (const Case& c : cases) {
    const auto got = validateInput(product, json::parse(c.body));
    // The streamed message is evaluated only on failure, so error() is not read from a successful
    // result.
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.body << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().text(), c.error) << c.body;
    }
  }
}

TEST(AcceptsContentType, ListsAndWildcards) {
  struct Case {
    std::string_view accept, type;
    bool want;
  };
  // The "pdfx" row rules out prefix matching without a wildcard, and the last row keeps the empty
  // piece after a comma from matching an empty type.
  const Case cases[] = {
      {"", "anything/at-all", true},
      {"  ", "image/png", true},
      {"image/*", "image/png", true},
      {"image/*", "application/pdf", false},
      {"image/png, application/pdf", "application/pdf", true},
      {"application/pdf", "application/pdfx", false},
      {"*/*", "image/png", false},
      {"text/plain,", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptsContentType(c.accept, c.type), c.want) << c.accept << " / " << c.type;
  }
}

}  // namespace
}  // namespace quarnel::demo
