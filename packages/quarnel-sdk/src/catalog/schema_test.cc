/*
 * Checks both halves of the path from requestSchema text to the schema shown to callers. The
 * decoding tests feed text to decodeParameterDefinitions and tell apart no list, an empty list, a
 * filled list and one fixed error text. The schema tests build definitions in memory, without the
 * decoder, and compare the whole compact JSON, so a member that is missing or should not be there
 * fails them as surely as a wrong value. The tests share no state and can run in any order.
 */
#include "catalog/schema.h"

#include <gtest/gtest.h>

#include <string>

#include "quarnel/json/writer.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

// A schema that cannot be encoded becomes "?", which equals no expected text, so the failure shows
// up in the caller's comparison.
std::string compact(const boost::json::object& schema) {
  return encodeJson(boost::json::value(schema), JsonLayout::Compact).value_or("?");
}

TEST(DecodeParameterDefinitions, BlankOrNullIsNoListAndEmptyArrayIsEmpty) {
  // Blank covers Unicode spaces too: the third text is a no-break space and a paragraph separator,
  // with no ASCII whitespace in it.
  for (const std::string text : {"", " \t\r\n", "\u00a0\u2029", "null", "\n null \n"}) {
    auto list = decodeParameterDefinitions(text);
    ASSERT_TRUE(list) << quote(text) << ": " << list.error().text();
    EXPECT_FALSE(list->has_value()) << quote(text);
  }
  auto empty = decodeParameterDefinitions(" [ ] ");
  ASSERT_TRUE(empty) << empty.error().text();
  // Three layers are checked in turn: the Result says the text was read, the optional says a list
  // was given, and the vector may still be empty. That is how a caller tells "[]" from blank text.
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST(DecodeParameterDefinitions, AnythingButAnArrayOfFittingObjectsIsInvalid) {
  // Whole numbers must also be written as integers: 2.0 and 1e2 are refused although their values
  // are whole, and 9223372036854775808 is one more than a signed 64-bit integer holds. The last
  // case hides its wrong kind inside "items", which still fails the whole list.
  const std::string cases[] = {
      "{}",
      "\"[]\"",
      "true",
      "[1, 2]",
      "[[]]",
      "[",
      "[] []",
      "[{\"maxBytes\": \"5\"}]",
      "[{\"maxBytes\": 1.5}]",
      "[{\"minLength\": 2.0}]",
      "[{\"maxItems\": 1e2}]",
      "[{\"minItems\": 9223372036854775808}]",
      "[{\"required\": \"true\"}]",
      "[{\"uniqueItems\": 1}]",
      "[{\"name\": 7}]",
      "[{\"options\": {}}]",
      "[{\"options\": [\"a\"]}]",
      "[{\"options\": [{\"value\": 1}]}]",
      "[{\"items\": []}]",
      "[{\"type\": \"array\", \"items\": {\"maxBytes\": \"1\"}}]",
  };
  for (const auto& text : cases) {
    auto list = decodeParameterDefinitions(text);
    // A list that decodes by mistake is turned into "<no error>", so error() is called on failures
    // alone and the message names the text that got through.
    EXPECT_EQ(list ? std::string("<no error>") : list.error().text(),
              "service requestSchema is invalid")
        << text;
  }
}

TEST(DecodeParameterDefinitions, MatchesKeysWithoutRegardToCaseAndNestsItems) {
  // The nulls matter here: "maxItems": null leaves the bound at 0 and "items": null leaves the
  // pointer null, just as if the keys were absent.
  auto list = decodeParameterDefinitions(R"([
    {"NAME": "photos", "Type": "array", "REQUIRED": true, "unknown": {"x": [1]},
     "items": {"name": "photo", "type": "file", "maxbytes": 4096, "items": null},
     "Options": [{"LABEL": "All", "Value": "*"}], "maxItems": null}
  ])");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->size(), 1u);
  const ParameterDefinition& d = (**list)[0];
  EXPECT_EQ(d.Name, "photos");
  EXPECT_EQ(d.Type, "array");
  EXPECT_TRUE(d.Required);
  EXPECT_EQ(d.MaxItems, 0);
  ASSERT_EQ(d.Options.size(), 1u);
  EXPECT_EQ(d.Options[0], (ParameterOption{"All", "*"}));
  ASSERT_NE(d.Items, nullptr);
  EXPECT_EQ(d.Items->Name, "photo");
  EXPECT_EQ(d.Items->MaxBytes, 4096);
  EXPECT_EQ(d.Items->Items, nullptr);
}

TEST(ParameterJSONSchema, TypeNamesAreExactAndCaseSensitive) {
  struct Case {
    std::string type;
    std::string want;
  };
  // Every definition has the same text constraints, file limits and list bounds set;
  // each type keeps only its own.
  const std::string text =
      R"({"description":"d","format":"date","maxLength":9,"minLength":2,"pattern":"^a",)"
      R"("type":"string"})";
  // "File", " file" and "Number" fall back to a text because names are neither trimmed nor
  // case-folded. For "file" the definition's own format "date" gives way to "uri-reference".
  const Case cases[] = {
      {"string", text},
      {"", text},
      {"File", text},
      {" file", text},
      {"Number", text},
      {"file",
       R"({"description":"d","format":"uri-reference","type":"string","x-accept":"text/csv",)"
       R"("x-maxBytes":100,"x-quarnel-file":true})"},
      {"array",
       R"({"description":"d","maxItems":4,"minItems":1,"type":"array","uniqueItems":true})"},
      {"json", R"({"description":"d","type":"object"})"},
      {"number", R"({"description":"d","type":"number"})"},
      {"integer", R"({"description":"d","type":"integer"})"},
      {"boolean", R"({"description":"d","type":"boolean"})"},
  };
  for (const auto& c : cases) {
    ParameterDefinition d;
    d.Name = "p";
    d.Type = c.type;
    d.Description = "d";
    d.Format = "date";
    d.MinLength = 2;
    d.MaxLength = 9;
    d.Pattern = "^a";
    d.Accept = "text/csv";
    d.MaxBytes = 100;
    d.MinItems = 1;
    d.MaxItems = 4;
    d.UniqueItems = true;
    // The default value and the required flag are set to show that neither reaches the parameter's
    // own schema; required names are listed by the enclosing input object.
    d.DefaultValue = "never shown";
    d.Required = true;
    EXPECT_EQ(compact(parameterJSONSchema(d)), c.want) << quote(c.type);
  }
}

TEST(ParameterJSONSchema, BoundsAppearOnlyWhenPositive) {
  // With no type set the definition counts as a text. Zero and negative bounds both mean no bound,
  // while "description" is written even when it is empty.
  ParameterDefinition text;
  text.MinLength = -1;
  text.MaxLength = 0;
  EXPECT_EQ(compact(parameterJSONSchema(text)), R"({"description":"","type":"string"})");

  ParameterDefinition file;
  file.Type = "file";
  file.MaxBytes = -5;
  EXPECT_EQ(compact(parameterJSONSchema(file)),
            R"({"description":"","format":"uri-reference","type":"string","x-quarnel-file":true})");

  ParameterDefinition list;
  list.Type = "array";
  list.MinItems = 0;
  list.MaxItems = -2;
  EXPECT_EQ(compact(parameterJSONSchema(list)), R"({"description":"","type":"array"})");
}

TEST(InputJSONSchema, NoParametersGivesAnEmptyClosedObject) {
  EXPECT_EQ(compact(inputJSONSchema({})),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
            R"("additionalProperties":false,"properties":{},"type":"object"})");
}

}  // namespace
}  // namespace quarnel
