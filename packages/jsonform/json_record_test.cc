#include "quarnel/json/record.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace quarnel {
namespace {

struct Leaf {
  std::string Name;
  std::int64_t Size = 0;
};

constexpr auto jsonTable(std::type_identity<Leaf>) {
  return std::tuple{jsonMember<&Leaf::Name>("name"),
                    jsonMember<&Leaf::Size>("size", JsonForm::OmitEmpty)};
}

struct Sheet {
  std::string Title;
  bool Flag = false;
  std::optional<std::vector<std::string>> Tags;
  std::vector<Leaf> Leaves;
  std::shared_ptr<const Leaf> Parent;
  std::optional<Leaf> Maybe;
  boost::json::object Extra;
  std::string Body;    // raw JSON
  std::string Answer;  // raw JSON, null when empty
};

constexpr auto jsonTable(std::type_identity<Sheet>) {
  using R = Sheet;
  return std::tuple{
      jsonMember<&R::Title>("title"),
      jsonMember<&R::Flag>("flag", JsonForm::OmitEmpty),
      jsonMember<&R::Tags>("tags"),
      jsonMember<&R::Leaves>("leaves", JsonForm::OmitEmpty),
      jsonMember<&R::Parent>("parent", JsonForm::OmitEmpty),
      jsonMember<&R::Maybe>("maybe"),
      jsonMember<&R::Extra>("extra", JsonForm::OmitEmpty),
      jsonMember<&R::Body>("body", JsonForm::Raw),
      jsonMember<&R::Answer>("answer", JsonForm::RawOrNull),
  };
}

std::string compact(const Sheet& sheet) {
  return encodeJson(sheet, JsonLayout::Compact).value_or("<error>");
}

TEST(JsonRecord, WritesEachFormInTableOrder) {
  // Empty: omitted members vanish, an absent list and optional are null, raw-or-null
  // is null.
  EXPECT_EQ(compact(Sheet{}), R"({"title":"","tags":null,"maybe":null,"answer":null})");

  Sheet full;
  full.Title = "t";
  full.Flag = true;
  full.Tags.emplace();
  full.Leaves = {{"a", 0}, {"b", 2}};
  full.Parent = std::make_shared<const Leaf>(Leaf{"p", 1});
  full.Maybe = Leaf{"m", 0};
  full.Extra["z"] = 1;
  full.Extra["a"] = true;
  full.Body = R"({"k": [1, 2.50]})";
  full.Answer = "7";
  EXPECT_EQ(compact(full),
            R"({"title":"t","flag":true,"tags":[],"leaves":[{"name":"a"},{"name":"b","size":2}],)"
            R"("parent":{"name":"p","size":1},"maybe":{"name":"m"},"extra":{"a":true,"z":1},)"
            R"("body":{"k":[1,2.50]},"answer":7})");

  // An empty present list is still left out when its member says so.
  Sheet emptyList;
  emptyList.Leaves = {};
  emptyList.Tags = std::vector<std::string>{"x"};
  EXPECT_EQ(compact(emptyList), R"({"title":"","tags":["x"],"maybe":null,"answer":null})");

  // Invalid raw JSON fails the document rather than being written.
  Sheet broken;
  broken.Body = "{";
  EXPECT_FALSE(encodeJson(broken, JsonLayout::Compact).has_value());
}

TEST(JsonRecord, DecodesFromTheSameTable) {
  const auto sheet = decodeJsonText<Sheet>(
      R"({"TITLE":"t","flag":true,"tags":["a"],"leaves":[{"name":"x","size":3}],)"
      R"("parent":{"name":"p"},"maybe":null,"extra":{"k":1},"body":{"b": [1,2]},)"
      R"("answer":null,"unknown":5})");
  ASSERT_TRUE(sheet.has_value()) << sheet.error().text();
  EXPECT_EQ(sheet->Title, "t");
  EXPECT_TRUE(sheet->Flag);
  EXPECT_EQ(sheet->Tags, std::vector<std::string>{"a"});
  ASSERT_EQ(sheet->Leaves.size(), 1u);
  EXPECT_EQ(sheet->Leaves[0].Size, 3);
  ASSERT_NE(sheet->Parent, nullptr);
  EXPECT_EQ(sheet->Parent->Name, "p");
  EXPECT_FALSE(sheet->Maybe.has_value());
  EXPECT_EQ(sheet->Extra.at("k"), 1);
  // A raw member keeps the value as compact JSON text; null leaves it empty.
  EXPECT_EQ(sheet->Body, R"({"b":[1,2]})");
  EXPECT_EQ(sheet->Answer, "");

  const auto wrong = decodeJsonText<Sheet>(R"({"leaves":[{"size":"3"}]})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(),
            "JSON value at leaves[0].size is not an integer in the 64-bit range");
}

// What toJsonValue builds must be what reading the written text gives: the same
// members in the same order and the same kind of every number.
TEST(JsonRecord, BuildsTheValueThatItsTextReadsBackAs) {
  Sheet full;
  full.Title = "bad \xff byte";
  full.Flag = true;
  full.Tags = std::vector<std::string>{"x", ""};
  full.Leaves = {{"a", 0}, {"b", -2}};
  full.Parent = std::make_shared<const Leaf>(Leaf{"p", 1});
  full.Maybe = Leaf{"m", 0};
  full.Extra["z"] = 3;                                      // written as a double
  full.Extra["B"] = std::uint64_t{18000000000000000000u};   // above the int64 range
  full.Extra["a"] = boost::json::array{1e20, 0.5, -0.0, 9007199254740993, "\xc3"};
  full.Extra["n"] = boost::json::object{{"y", nullptr}, {"x", false}};
  full.Body = R"({"k": [1, 2.50, 1e2], "k": "later"})";
  full.Answer = R"("\u00e9")";

  Sheet sparse;
  sparse.Leaves = {};
  sparse.Tags.emplace();

  for (const Sheet& sheet : {Sheet{}, sparse, full}) {
    const auto text = encodeJson(sheet, JsonLayout::Compact);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    const auto read = parseJson(*text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    const auto built = toJsonValue(sheet);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    EXPECT_EQ(boost::json::serialize(*built), boost::json::serialize(*read)) << *text;
  }

  // Raw text that is not JSON fails the value, as it fails the text.
  Sheet broken;
  broken.Body = "{";
  EXPECT_FALSE(toJsonValue(broken).has_value());

  // A raw reader can keep what parseJson refuses.
  Sheet huge;
  huge.Answer = "1e400";
  EXPECT_FALSE(toJsonValue(huge).has_value());
  const auto kept = toJsonValue(huge, &parseJsonKeepingHugeNumbers);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(kept->at("answer"), "1e400");
}

}  // namespace
}  // namespace quarnel
