#include "quarnel/mcp/schema.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quarnel/json/generic.h"
#include "quarnel/json/writer.h"
#include "schema_validator.h"

namespace quarnel::mcp {
namespace {
namespace json = boost::json;

TEST(SchemaBuilders, WriteTheDerivedFormInOrder) {
  const json::object summary = recordSchema({
      {.name = "slug", .schema = stringSchema()},
      {.name = "version", .schema = integerSchema()},
      {.name = "modes", .schema = listSchema(stringSchema())},
  });
  const json::object input = recordSchema({
      {.name = "serviceRef", .schema = stringSchema(), .description = "Reference."},
      {.name = "params", .schema = mapSchema(anySchema()), .description = "Params."},
      {.name = "files", .schema = mapSchema(stringSchema()), .required = false},
      {.name = "extra", .schema = anySchema(), .description = "Anything.", .required = false},
      {.name = "items", .schema = listSchema(summary), .required = false},
      {.name = "flag", .schema = booleanSchema(), .required = false},
  });
  EXPECT_EQ(protocolJson(input),
            R"({"type":"object","properties":{)"
            R"("serviceRef":{"type":"string","description":"Reference."},)"
            R"("params":{"type":"object","additionalProperties":true,"description":"Params."},)"
            R"("files":{"type":"object","additionalProperties":{"type":"string"}},)"
            R"("extra":{"description":"Anything."},)"
            R"("items":{"type":["null","array"],"items":{"type":"object","properties":{)"
            R"("slug":{"type":"string"},"version":{"type":"integer"},)"
            R"("modes":{"type":["null","array"],"items":{"type":"string"}}},)"
            R"("required":["slug","version","modes"],"additionalProperties":false}},)"
            R"("flag":{"type":"boolean"}},)"
            R"("required":["serviceRef","params"],"additionalProperties":false})");

  const json::object optionalOnly =
      recordSchema({{.name = "query", .schema = stringSchema(), .required = false}});
  EXPECT_FALSE(optionalOnly.contains("required"));
  EXPECT_EQ(protocolJson(anyObjectSchema()),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"})");
}

// Compiles `schema` and checks `value` in its generic form; "" when it passes.
std::string check(std::string_view schema, std::string_view value) {
  Result<SchemaValidator> validator = SchemaValidator::compile(json::parse(schema));
  if (!validator) return "compile: " + validator.error().text();
  Result<void> valid = validator->validate(genericValue(json::parse(value)));
  return valid ? "" : valid.error().text();
}

TEST(SchemaValidator, DescribesTheFirstFailure) {
  const std::string_view record =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",
          "properties":{"ref":{"type":"string"},"limit":{"type":"integer"},
                        "tags":{"type":["null","array"],"items":{"type":"string"}},
                        "files":{"type":"object","additionalProperties":{"type":"string"}},
                        "params":{"type":"object","additionalProperties":true}},
          "required":["ref"],"additionalProperties":false})";
  struct Case { std::string_view value, want; };
  const Case cases[] = {
      {R"({"ref":"a"})", ""},
      {R"({"ref":"a","limit":5,"tags":null,"files":{},"params":{"x":[{}]}})", ""},
      {R"({"ref":"a","limit":5.0,"tags":["x"]})", ""},  // 5.0 is an integer
      {R"({})", "missing required property 'ref'"},
      {R"({"ref":"a","max":1})",
       "object contains a property that could not be validated using 'properties' or "
       "'additionalProperties' constraints: 'max'"},
      {R"({"ref":7})", R"(at "/ref": value type not permitted by 'type' constraint)"},
      {R"({"ref":"a","limit":"5"})", R"(at "/limit": value type not permitted by 'type' constraint)"},
      {R"({"ref":"a","limit":5.5})", R"(at "/limit": value type not permitted by 'type' constraint)"},
      {R"({"ref":"a","tags":["x",1]})", R"(at "/tags/1": value type not permitted by 'type' constraint)"},
      {R"({"ref":"a","files":{"doc":3}})", R"(at "/files/doc": value type not permitted by 'type' constraint)"},
      {R"({"ref":"a","params":null})", R"(at "/params": value type not permitted by 'type' constraint)"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(record, c.value), c.want) << c.value;
}

TEST(SchemaValidator, AcceptsTheTrueSchemaAndRefusesFaultySchemas) {
  EXPECT_EQ(check("true", R"({"anything":[1,null]})"), "");
  EXPECT_EQ(check("true", "null"), "");
  EXPECT_NE(check("false", "{}"), "");
  EXPECT_EQ(check(R"({"type":"object","properties":{"p":true}})", R"({"p":[1]})"), "");

  // A faulty schema is an error value, never an abort or an exception.
  EXPECT_EQ(check(R"({"type":"object","additionalProperties":5})", "{}").rfind("compile: ", 0), 0u);
  EXPECT_EQ(check(R"({"type":"object","required":"name"})", "{}").rfind("compile: ", 0), 0u);
  EXPECT_EQ(check(R"({"$ref":"https://example.com/other.json"})", "{}").rfind("compile: ", 0), 0u);
}

}  // namespace
}  // namespace quarnel::mcp
