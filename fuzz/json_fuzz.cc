// The JSON tokenizer, parser, writer and strict record decoder on any bytes.
//  - the validity test, the tokenizer, the parser and the writer's raw values accept
//    exactly the same documents;
//  - what the writer prints of a parsed value is in the designed layout and parses
//    back to the same value (numbers as doubles for generic values, unchanged tokens
//    for raw ones);
//  - records that the strict decoder fills (settlement reports, parameter definitions)
//    are written and decoded back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "quarnel/json/decode.h"
#include "quarnel/sdk/types.h"

namespace quarnel::fuzz {
namespace {

void checkTokenizerAgrees(std::string_view text, bool valid) {
  JsonScanner scanner(text);
  for (std::size_t steps = 0;; ++steps) {
    require(steps <= text.size() + 1, "the tokenizer does not advance", text);
    auto token = scanner.next();
    if (!token) {
      require(!valid, "the tokenizer refuses a valid document", text);
      return;
    }
    if (*token == JsonToken::End) {
      require(valid, "the tokenizer accepts an invalid document", text);
      return;
    }
  }
}

void checkGenericRoundTrip(const boost::json::value& value) {
  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Indented}) {
    auto printed = encodeJson(value, layout);
    require(printed.has_value(), "the writer refuses a parsed value");
    requireDesignedForm(*printed, layout, true);
    auto again = parseJson(*printed);
    require(again.has_value(), "the writer's output does not parse", *printed);
    require(sameAsDoubles(value, *again), "the writer's output parses to another value", *printed);
  }
}

void checkRawRoundTrip(std::string_view text, bool valid, const boost::json::value* parsed) {
  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Indented}) {
    JsonWriter writer(layout);
    writer.raw(text);
    auto printed = writer.finish();
    require(printed.has_value() == valid, "raw JSON acceptance differs from isValidJson", text);
    if (!printed || parsed == nullptr) continue;
    requireDesignedForm(*printed, layout, false);
    auto again = parseJson(*printed);
    require(again.has_value() && *again == *parsed, "raw JSON does not keep its value", *printed);
  }
}

void checkSettlementRoundTrip(std::string_view text, bool valid) {
  auto record = decodeSettlement(text);
  if (!valid) {
    require(!record.has_value(), "the strict decoder accepts text that is not JSON", text);
    return;
  }
  if (!record) return;
  auto printed = encodeJson(*record, JsonLayout::Compact);
  require(printed.has_value(), "a decoded settlement cannot be written");
  requireDesignedForm(*printed, JsonLayout::Compact, false);
  auto again = decodeSettlement(*printed);
  require(again.has_value(), "a written settlement does not decode", *printed);
  // Generic members come back with their numbers as doubles.
  require(sameAsDoubles(record->Extra, again->Extra) &&
              sameAsDoubles(record->Extensions, again->Extensions),
          "a written settlement decodes to other generic members", *printed);
  record->Extra = again->Extra = {};
  record->Extensions = again->Extensions = {};
  require(*record == *again, "a written settlement decodes to another record", *printed);
}

void checkParametersRoundTrip(const boost::json::value& value) {
  auto list = decodeParameterList(value);
  if (!list || !*list) return;
  JsonWriter writer(JsonLayout::Indented);
  writer.beginArray();
  for (const ParameterDefinition& definition : **list) writeJson(writer, definition);
  writer.endArray();
  auto printed = writer.finish();
  require(printed.has_value(), "decoded parameter definitions cannot be written");
  requireDesignedForm(*printed, JsonLayout::Indented, false);
  auto reparsed = parseJson(*printed);
  require(reparsed.has_value(), "written parameter definitions do not parse", *printed);
  auto again = decodeParameterList(*reparsed);
  require(again.has_value() && *again == *list,
          "written parameter definitions decode to other definitions", *printed);
}

}  // namespace
}  // namespace quarnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  using namespace quarnel::fuzz;
  const std::string_view text = asText(data, size);
  const bool valid = isValidJson(text);
  auto parsed = parseJson(text);
  // parseJson also refuses numbers beyond the double range, which the grammar allows.
  require(parsed.has_value() ? valid
                             : !valid || parsed.error().text().find("out of range") != std::string::npos,
          "isValidJson and parseJson disagree", text);
  checkTokenizerAgrees(text, valid);
  checkRawRoundTrip(text, valid, parsed ? &*parsed : nullptr);
  // A settlement report keeps a number beyond the double range as its exact text, so
  // the grammar alone decides what it accepts.
  checkSettlementRoundTrip(text, valid);
  if (parsed) {
    checkGenericRoundTrip(*parsed);
    checkParametersRoundTrip(*parsed);
  }
  return 0;
}
