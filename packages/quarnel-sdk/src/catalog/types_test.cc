/*
 * Checks the records of the catalogue, payments and signer in both directions: JSON decoded into
 * them, and records encoded to exact text. The decoding tests cover what is tolerated (unknown
 * keys, letter case, nulls) and what makes a whole document fail. The encoding tests go through
 * compact and indented, and fix the member order and which empty fields are left out.
 * tagsParameter is shared by the equality, decoding and descriptor tests, so a change to it must
 * also be made in the JSON texts they compare it with.
 */
#include "quarnel/sdk/types.h"

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/json/decode.h"
#include "quarnel/sdk/signer.h"

namespace quarnel {
namespace {

// A record with only the fields that a case cares about set.
template <class T, class Set>
T with(Set set) {
  // The braces give fields that `set` leaves alone their default values. Cases rely on this: a
  // SignerStatus with just its profile set is still written with the storage "os-keyring".
  T record{};
  set(record);
  return record;
}

template <class T>
std::string indented(const T& value) {
  // Without a layout argument encodeJson indents. The check is an EXPECT because gtest's ASSERT
  // macros need a function that returns void; after a failure the empty text goes on to the
  // caller's comparison.
  auto text = encodeJson(value);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text());
  return text.value_or("");
}

template <class T>
std::string compact(const T& value) {
  auto text = encodeJson(value, JsonLayout::Compact);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text());
  return text.value_or("");
}

// Text that is not an object is recorded as a test failure and replaced by an empty object, so the
// record being built around it can still be completed.
boost::json::object objectOf(std::string_view json) {
  auto value = parseJson(json);
  EXPECT_TRUE(value.has_value() && value->is_object()) << json;
  return value && value->is_object() ? value->get_object() : boost::json::object{};
}

// The field values differ from one another, so two members read into each other's place would be
// noticed. The two schemas and the template are JSON carried inside strings, and must come out as
// text rather than as parsed values.
constexpr std::string_view kFullProduct = R"({
  "id": "prod_1", "productType": "api", "slug": "glimmet-safety-scan", "name": "Glimmet Scan",
  "description": "Scans", "method": "POST", "providerType": "http", "requestEncoding": "json",
  "requestSchema": "[{\"name\":\"image\",\"type\":\"file\"}]", "requestTemplate": "{}",
  "responseSchema": "{\"type\":\"table\"}", "paymentMode": "exact",
  "supportedPaymentModes": ["exact", "batch"], "network": "eip155:8453",
  "tokenAddress": "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "priceUsdcAtomic": "2500",
  "receiverWallet": "0x1111111111111111111111111111111111111111", "callPath": "/v1/call/g",
  "callPaths": {"exact": "/v1/call/g/exact", "batch": "/v1/call/g/batch", "batchTopUp": "/t"},
  "version": 3
})";

TEST(ProductList, DecodesEveryField) {
  auto products = decodeProductList("{\"products\": [" + std::string(kFullProduct) + "]}");
  ASSERT_TRUE(products.has_value()) << products.error().text();
  ASSERT_EQ(products->size(), 1u);
  // Initialised by position: the values follow the declaration order of Product, and a field added
  // or moved there needs the same change here.
  const Product want{
      "prod_1",
      "api",
      "glimmet-safety-scan",
      "Glimmet Scan",
      "Scans",
      "POST",
      "http",
      "json",
      R"([{"name":"image","type":"file"}])",
      "{}",
      R"({"type":"table"})",
      "exact",
      std::vector<std::string>{"exact", "batch"},
      "eip155:8453",
      "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
      "2500",
      "0x1111111111111111111111111111111111111111",
      "/v1/call/g",
      {"/v1/call/g/exact", "/v1/call/g/batch", "/t"},
      3,
  };
  EXPECT_EQ(products->front(), want);
  EXPECT_EQ(products->front().ServiceRef(), "glimmet-safety-scan@3");
}

TEST(ProductList, ToleratesUnknownKeysLetterCaseAndNulls) {
  // The key "priceUSDCAtomic" differs in case from the "priceUsdcAtomic" of the full product, yet
  // fills the same field. The fractional rating does no harm because its key is unknown, whereas a
  // fractional version would fail the list.
  auto products = decodeProductList(R"({"total": 2, "Products": [
      {"SLUG": "a", "Version": 1, "rating": 4.5, "tags": {"x": [1]}, "priceUSDCAtomic": "10"},
      {"slug": "b", "version": 2, "name": null, "supportedPaymentModes": null, "callPaths": null}
  ]})");
  ASSERT_TRUE(products.has_value()) << products.error().text();
  ASSERT_EQ(products->size(), 2u);
  EXPECT_EQ((*products)[0].ServiceRef(), "a@1");
  EXPECT_EQ((*products)[0].PriceUSDCAtomic, "10");
  // Comparing with a product that has just these two fields set shows that the nulls left the
  // name, the payment modes and the call paths at their defaults.
  EXPECT_EQ((*products)[1], with<Product>([](Product& p) {
              p.Slug = "b";
              p.Version = 2;
            }));

  // A body that is the JSON null counts as an empty list, as does an object without "products". An
  // empty body does not: it is among the invalid cases of the next test.
  for (const std::string_view empty : {"{}", "null", R"({"products": null})", R"({"other": []})"}) {
    auto none = decodeProductList(empty);
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
}

TEST(ProductList, OneWrongKindInvalidatesTheWholeList) {
  // In the first two cases a fitting product stands beside the bad one and is lost with it: there
  // is no partial list. A version must be written as an integer, so 3.0 and 1e2 fail although they
  // are whole, and 9223372036854775808 is one past the signed 64-bit range. A bare array is
  // refused as well, since the list must be a member of an object.
  const std::string_view cases[] = {
      R"({"products": [{"slug": "ok", "version": 1}, {"slug": "bad", "version": "3"}]})",
      R"({"products": [{"slug": "ok", "version": 1}, {"slug": "bad", "version": 3.5}]})",
      R"({"products": [{"version": 3.0}]})",
      R"({"products": [{"version": 1e2}]})",
      R"({"products": [{"version": 9223372036854775808}]})",
      R"({"products": [{"name": 7}]})",
      R"({"products": [{"supportedPaymentModes": "exact"}]})",
      R"({"products": [{"supportedPaymentModes": [1]}]})",
      R"({"products": [{"callPaths": ["/x"]}]})",
      R"({"products": [{"callPaths": {"exact": false}}]})",
      R"({"products": [7]})",
      R"({"products": {}})",
      R"([])",
      R"("products")",
      R"({"products": []} trailing)",
      "",
  };
  for (const auto body : cases) {
    // A failure here means that both readers refused the body, because decodeProductList asks the
    // general decoder whenever the first reader gives nothing.
    EXPECT_FALSE(decodeProductList(body).has_value()) << body;
  }
}

TEST(Product, ServiceRefJoinsSlugAndVersion) {
  const auto product = [](std::string slug, std::int64_t version) {
    return with<Product>([&](Product& p) {
      p.Slug = slug;
      p.Version = version;
    });
  };
  EXPECT_EQ(product("glimmet-safety-scan", 3).ServiceRef(), "glimmet-safety-scan@3");
  // The reference is a plain join with no check of its parts: a negative version keeps its sign,
  // and a default product gives "@0".
  EXPECT_EQ(product("x", -2).ServiceRef(), "x@-2");
  EXPECT_EQ(Product{}.ServiceRef(), "@0");
}

ParameterDefinition tagsParameter() {
  // Each call allocates a new item, so two results never share an Items pointer and can be equal
  // only if the comparison looks at what it points to.
  auto tag = std::make_shared<ParameterDefinition>();
  tag->Name = "tag";
  tag->Type = "string";
  tag->MaxLength = 20;
  ParameterDefinition tags;
  tags.Name = "tags";
  tags.Label = "Tags";
  tags.Type = "array";
  tags.MinItems = 1;
  tags.UniqueItems = true;
  tags.Items = tag;
  // The second option is blank on purpose: it equals what the decoder makes of "{}" and shows that
  // blank options are kept and written.
  tags.Options = {{"One", "1"}, {"", ""}};
  tags.DefaultValue = "1";
  return tags;
}

TEST(ParameterDefinition, EqualityLooksAtEveryMemberAndIntoItems) {
  const ParameterDefinition base = tagsParameter();
  EXPECT_EQ(base, tagsParameter());  // Items compared by value, not by address
  // Each entry changes one member to a value other than the one tagsParameter gives it: MinItems
  // goes from 1 to 2, UniqueItems from true to false. Nothing ties this list to the record, so a
  // new member needs an entry here to be covered.
  const std::vector<std::function<void(ParameterDefinition&)>> changes = {
      [](auto& d) { d.Name = "x"; },        [](auto& d) { d.Label = "x"; },
      [](auto& d) { d.Type = "x"; },        [](auto& d) { d.Required = true; },
      [](auto& d) { d.HelpText = "x"; },    [](auto& d) { d.Description = "x"; },
      [](auto& d) { d.Format = "x"; },      [](auto& d) { d.Accept = "x"; },
      [](auto& d) { d.MaxBytes = 1; },      [](auto& d) { d.MinLength = 1; },
      [](auto& d) { d.MaxLength = 1; },     [](auto& d) { d.Pattern = "x"; },
      [](auto& d) { d.MinItems = 2; },      [](auto& d) { d.MaxItems = 1; },
      [](auto& d) { d.UniqueItems = false; }, [](auto& d) { d.Options.pop_back(); },
      [](auto& d) { d.DefaultValue = ""; }, [](auto& d) { d.Items = nullptr; },
      [](auto& d) {
        // The item is copied before it is changed because `changed` and `base` share one Items
        // object. Changing it in place would alter both sides, and they would still compare equal.
        auto item = std::make_shared<ParameterDefinition>(*d.Items);
        item->MaxLength = 21;
        d.Items = item;
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ParameterDefinition changed = base;
    changes[i](changed);
    // Both directions are checked because the operands are not handled alike: when Items is
    // removed, the null pointer is once on the left and once on the right.
    EXPECT_NE(changed, base) << "change " << i;
    EXPECT_NE(base, changed) << "change " << i;
  }
}

TEST(ParameterList, DecodesNestedDefinitions) {
  // The file parameter carries length, pattern and item bounds that do not suit its type. Decoding
  // keeps them all; choosing the ones that fit a type is left to parameterJSONSchema.
  auto value = parseJson(R"([
    {"name": "image", "label": "Image", "type": "file", "required": true, "helpText": "h",
     "description": "d", "format": "f", "accept": "image/png", "maxBytes": 1048576,
     "minLength": 1, "maxLength": 2, "pattern": "p", "maxItems": 4, "unknown": [1, {}]},
    {"name": "tags", "label": "Tags", "type": "array", "minItems": 1, "uniqueItems": true,
     "items": {"name": "tag", "type": "string", "maxLength": 20, "options": null},
     "options": [{"label": "One", "value": "1"}, {}], "defaultValue": "1"},
    {"name": "grid", "type": "array", "items": {"type": "array", "items": {"type": "file"}}}
  ])");
  ASSERT_TRUE(value.has_value());
  auto list = decodeParameterList(*value);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->size(), 3u);
  // Given by position in declaration order. The 0, false and nullptr near the end stand for
  // minItems, uniqueItems and items, which the JSON leaves out, and the last two values for its
  // missing options and default.
  const ParameterDefinition image{"image", "Image", "file", true,    "h", "d", "f", "image/png",
                                  1048576, 1,       2,      "p",     0,   4,   false,
                                  nullptr, {},      ""};
  EXPECT_EQ((**list)[0], image);
  // The match also shows that "options": null inside the item equals no options, and that the
  // empty option object becomes an option with a blank label and value.
  EXPECT_EQ((**list)[1], tagsParameter());
  // The first star opens the Result and the second the optional, which the assertions above have
  // shown to be filled.
  const ParameterDefinition& grid = (**list)[2];
  ASSERT_TRUE(grid.Items && grid.Items->Items);
  EXPECT_EQ(grid.Items->Type, "array");
  EXPECT_EQ(grid.Items->Items->Type, "file");
  EXPECT_FALSE(grid.Items->Items->Items);

  // Items compare by value, not by pointer.
  ParameterDefinition other = tagsParameter();
  EXPECT_EQ(other, tagsParameter());
  // The new item has the same name but lacks the type "string" and the maximum length 20, so the
  // definitions must differ.
  other.Items = std::make_shared<ParameterDefinition>(
      with<ParameterDefinition>([](ParameterDefinition& d) { d.Name = "tag"; }));
  EXPECT_NE(other, tagsParameter());
}

TEST(ParameterList, NullIsNoListAndWrongKindsFail) {
  // The nullptr converts to a JSON null, which gives a successful result without a list; the empty
  // array below gives a list without entries.
  auto none = decodeParameterList(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto empty = decodeParameterList(boost::json::array{});
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // All of these are well-formed JSON, so what fails is the kind of a value and not the parsing.
  // One wrong kind sits two "items" levels deep and still fails the list. The last is a string
  // whose text is a list: it is not parsed a second time.
  const std::string_view invalid[] = {
      R"({"name": "q"})",
      R"([1, 2])",
      R"(["q"])",
      R"([{"required": "true"}])",
      R"([{"uniqueItems": 1}])",
      R"([{"maxBytes": "10"}])",
      R"([{"maxBytes": 1.5}])",
      R"([{"minLength": 1e1}])",
      R"([{"options": {"label": "a", "value": "b"}}])",
      R"([{"options": [{"value": 1}]}])",
      R"([{"items": [{"type": "file"}]}])",
      R"([{"items": {"items": {"maxItems": "2"}}}])",
      R"("[]")",
  };
  for (const auto json : invalid) {
    auto value = parseJson(json);
    // Parsing is asserted on its own, so that a slip in a case's JSON cannot pass for the expected
    // refusal.
    ASSERT_TRUE(value.has_value()) << json;
    EXPECT_FALSE(decodeParameterList(*value).has_value()) << json;
  }
}

TEST(Settlement, DecodesTheReportAndDropsOtherKeys) {
  // "x402Version" and "requirements" have no field in the record and are gone when it is written
  // again below. The empty errorReason is read, but is left out on writing.
  auto report = decodeSettlement(R"({
    "success": true, "errorReason": "", "payer": "0xAbC", "TRANSACTION": "0xdead",
    "network": "eip155:8453", "amount": "2500", "extensions": {"k": [1]}, "x402Version": 2,
    "extra": {"note": "x"}, "requirements": {"scheme": "exact"}
  })");
  ASSERT_TRUE(report.has_value()) << report.error().text();
  // By position the two empty texts are the error reason, which the report gives as "", and the
  // error message, which it does not give at all.
  EXPECT_EQ(*report, (SettlementResponse{true, "", "", "0xAbC", "0xdead", "eip155:8453", "2500",
                                         objectOf(R"({"k": [1]})"),
                                         objectOf(R"({"note": "x"})")}));
  EXPECT_EQ(compact(*report),
            R"({"success":true,"payer":"0xAbC","transaction":"0xdead","network":"eip155:8453",)"
            R"("amount":"2500","extensions":{"k":[1]},"extra":{"note":"x"}})");

  // Numbers beyond a double are read as their exact text, not refused after paying.
  auto huge = decodeSettlement(
      R"({"success": true, "transaction": "0xdead", "network": "eip155:8453",)"
      R"( "extensions": {"fee": 1e400, "big": -123456789012345678901234567890e380}})");
  ASSERT_TRUE(huge.has_value()) << huge.error().text();
  // The value changes kind: a number in the report becomes a string in the record. The second one
  // is written with a modest exponent but has thirty digits, so it is about 1.2e409, beyond the
  // double limit of about 1.8e308.
  EXPECT_EQ(huge->Extensions.at("fee"), "1e400");
  EXPECT_EQ(huge->Extensions.at("big"), "-123456789012345678901234567890e380");

  // A report that is the JSON null is accepted and gives a default record, while an empty text or
  // an array fails below.
  auto empty = decodeSettlement("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, SettlementResponse{});
  for (const std::string_view bad : {R"({"success": "true"})", R"({"transaction": 1})",
                                     R"({"extensions": []})", R"({"extra": "x"})", "[]",
                                     "not json", ""}) {
    EXPECT_FALSE(decodeSettlement(bad).has_value()) << bad;
  }
}

TEST(RecordJson, LeavesOutEmptyMarkedFields) {
  struct Case {
    std::string name, got, want;
  };
  // The expected texts separate three ways of being empty. Some fields are always written, as ""
  // or 0 or {}; an unset list such as parameters or modes is written as null and an empty one as
  // []; and marked fields such as errorReason, address or items disappear. Callers that read the
  // output can depend on each of these, so a changed text here is a changed format.
  const Case cases[] = {
      {"operation without response",
       compact(with<ServiceOperation>([](auto& o) { o.Method = "POST"; })),
       R"({"method":"POST","callPath":"","requestEncoding":"","inputSchema":{},"parameters":null})"},
      {"operation with {} response",
       compact(with<ServiceOperation>([](auto& o) { o.Response = "{}"; })),
       R"({"method":"","callPath":"","requestEncoding":"","inputSchema":{},"parameters":null,)"
       R"("responsePresentation":{}})"},
      {"operation with null response and no parameters",
       compact(with<ServiceOperation>([](auto& o) {
         // This makes the list present but empty, which is written as [] where the cases above,
         // with no list, give null.
         o.Parameters.emplace();
         // The blanks around the raw text are dropped. A response of null is still a response, so
         // the member is written, unlike in the first case, where the text is empty and the member
         // is left out.
         o.Response = " null ";
       })),
       R"({"method":"","callPath":"","requestEncoding":"","inputSchema":{},"parameters":[],)"
       R"("responsePresentation":null})"},
      {"call result without order", compact(with<CallResult>([](auto& r) {
         // An empty order id is left out while an empty product id stays as "". The empty response
         // is written as null here, although ServiceOperation leaves its empty response out.
         r.ServiceRef = "a@1";
         r.Buyer = "0xB";
       })),
       R"({"serviceRef":"a@1","productId":"","buyer":"0xB","settlement":null,"response":null})"},
      {"summary without modes", compact(with<ServiceSummary>([](auto& s) { s.Version = 2; })),
       R"({"serviceRef":"","id":"","slug":"","version":2,"name":"","description":"",)"
       R"("productType":"","requestEncoding":"","supportedPaymentModes":null,"network":"",)"
       R"("asset":"","amountAtomic":""})"},
      {"summary with empty modes",
       compact(with<ServiceSummary>([](auto& s) { s.SupportedPaymentModes.emplace(); })),
       R"({"serviceRef":"","id":"","slug":"","version":0,"name":"","description":"",)"
       R"("productType":"","requestEncoding":"","supportedPaymentModes":[],"network":"",)"
       R"("asset":"","amountAtomic":""})"},
      {"bare parameter", compact(with<ParameterDefinition>([](auto& d) { d.Name = "q"; })),
       R"({"name":"q","label":"","type":""})"},
      {"parameter with an empty item", compact(with<ParameterDefinition>([](auto& d) {
         // The pointer decides, not the content: an item with nothing set is still written, with
         // the three members that a definition does not leave out.
         d.Items = std::make_shared<ParameterDefinition>();
       })),
       R"({"name":"","label":"","type":"","items":{"name":"","label":"","type":""}})"},
      {"bare settlement", compact(SettlementResponse{}),
       R"({"success":false,"transaction":"","network":""})"},
      {"settlement with empty objects", compact(with<SettlementResponse>([](auto& r) {
         // An object without members counts as absent, so the text is the same as for the bare
         // settlement above.
         r.Extensions = objectOf("{}");
         r.Extra = objectOf("{}");
       })),
       R"({"success":false,"transaction":"","network":""})"},
      {"payment without modes", compact(PaymentDescriptor{}),
       R"({"protocol":"","version":0,"modes":null,"network":"","asset":"","symbol":"",)"
       R"("decimals":0,"amountAtomic":"","payTo":""})"},
      {"signer without key", compact(with<SignerStatus>([](auto& s) { s.Profile = "work"; })),
       R"({"profile":"work","configured":false,"storage":"os-keyring"})"},
      {"signer with key", compact(SignerStatus{"default", true, "0xAb", "os-keyring"}),
       R"({"profile":"default","configured":true,"address":"0xAb","storage":"os-keyring"})"},
      {"quote", compact(with<Quote>([](auto& q) {
         // A quote leaves nothing out here: unset texts are written as "" and the unset flag as
         // false.
         q.ServiceRef = "a@1";
         q.Decimals = 6;
       })),
       R"({"serviceRef":"a@1","productId":"","productName":"","protocol":"","scheme":"",)"
       R"("network":"","asset":"","symbol":"","decimals":6,"amountAtomic":"","payTo":"",)"
       R"("source":"","challengeValidated":false})"},
      {"file", compact(encodedFile{"a.png", "image/png", "AA=="}),
       R"({"name":"a.png","contentType":"image/png","base64":"AA=="})"},
      {"no summaries", compact(std::vector<ServiceSummary>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordJson, WritesAFullDescriptor) {
  // The members not set here, such as the help text and the length bounds, must be missing from
  // the written parameter. The image parameter therefore checks omission inside a full document.
  ParameterDefinition image;
  image.Name = "image";
  image.Label = "Image";
  image.Type = "file";
  image.Required = true;
  image.Accept = "image/png";
  image.MaxBytes = 1048576;
  // The nested braces follow the declaration order of the records: service, operation, payment,
  // safety. The input schema is given with its keys out of order and the response text with uneven
  // blanks, to show what the writer does with each.
  const ServiceDescriptor descriptor{
      "quarnel.service/v1",
      {"prod_1", "glimmet-safety-scan", 3, "glimmet-safety-scan@3", "Glimmet <Safety> & Scan",
       "Line one\nline two", "api"},
      {"POST", "/v1/call/g/exact", "json", objectOf(R"({
          "type": "object", "additionalProperties": false, "required": ["image"],
          "properties": {
            "image": {"x-quarnel-file": true, "type": "string", "x-maxBytes": 1048576},
            "depth": {"type": "integer", "enum": ["1", "2"]}},
          "$schema": "https://json-schema.org/draft/2020-12/schema"})"),
       std::vector<ParameterDefinition>{image, tagsParameter()},
       R"( {"type":"table", "columns":["risk","score"], "rows":[]} )"},
      {"x402", 2, std::vector<std::string>{"exact"}, "eip155:8453",
       "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "USDC", 6, "2500",
       "0x1111111111111111111111111111111111111111"},
      {"paid-read", true, false},
  };
  // Three orders meet in this text. Record members come in a fixed order, the input schema's keys
  // come out sorted, with "$schema" first, and the response keeps the order of its own text,
  // "type" before "columns". The response is laid out afresh to fit its depth, and an empty array
  // stays on one line. The characters < > & are written as they are, not as escapes.
  EXPECT_EQ(indented(descriptor), R"({
  "schemaVersion": "quarnel.service/v1",
  "service": {
    "id": "prod_1",
    "slug": "glimmet-safety-scan",
    "version": 3,
    "serviceRef": "glimmet-safety-scan@3",
    "name": "Glimmet <Safety> & Scan",
    "description": "Line one\nline two",
    "productType": "api"
  },
  "operation": {
    "method": "POST",
    "callPath": "/v1/call/g/exact",
    "requestEncoding": "json",
    "inputSchema": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "additionalProperties": false,
      "properties": {
        "depth": {
          "enum": [
            "1",
            "2"
          ],
          "type": "integer"
        },
        "image": {
          "type": "string",
          "x-maxBytes": 1048576,
          "x-quarnel-file": true
        }
      },
      "required": [
        "image"
      ],
      "type": "object"
    },
    "parameters": [
      {
        "name": "image",
        "label": "Image",
        "type": "file",
        "required": true,
        "accept": "image/png",
        "maxBytes": 1048576
      },
      {
        "name": "tags",
        "label": "Tags",
        "type": "array",
        "minItems": 1,
        "uniqueItems": true,
        "items": {
          "name": "tag",
          "label": "",
          "type": "string",
          "maxLength": 20
        },
        "options": [
          {
            "label": "One",
            "value": "1"
          },
          {
            "label": "",
            "value": ""
          }
        ],
        "defaultValue": "1"
      }
    ],
    "responsePresentation": {
      "type": "table",
      "columns": [
        "risk",
        "score"
      ],
      "rows": []
    }
  },
  "payment": {
    "protocol": "x402",
    "version": 2,
    "modes": [
      "exact"
    ],
    "network": "eip155:8453",
    "asset": "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
    "symbol": "USDC",
    "decimals": 6,
    "amountAtomic": "2500",
    "payTo": "0x1111111111111111111111111111111111111111"
  },
  "safety": {
    "approvalClass": "paid-read",
    "externalSideEffect": true,
    "privateKeyInput": false
  }
})");
}

TEST(RecordJson, WritesAFullCallResult) {
  // The settlement and the response hold awkward values of different sorts. The extensions are
  // parsed JSON, so their source spelling is lost; the response is raw text whose spelling must
  // survive, apart from the last byte of its note, 0xFF, which is not valid UTF-8.
  const CallResult result{
      "glimmet-safety-scan@3",
      "prod_1",
      "ord_42",
      "0xAbC0000000000000000000000000000000000001",
      SettlementResponse{true, "none", "ok", "0xAbC0000000000000000000000000000000000001",
                         "0xdeadbeef", "eip155:8453", "2500",
                         objectOf(R"({"b": 1e21, "a": {"c": [true]}})"),
                         objectOf(R"({"name": "USD Coin"})")},
      "{\"risk\":\"low\",\"score\":0.970,\"items\":[],\"note\":\"\\u003c\xff\"}",
  };
  EXPECT_EQ(indented(result), R"({
  "serviceRef": "glimmet-safety-scan@3",
  "productId": "prod_1",
  "orderId": "ord_42",
  "buyer": "0xAbC0000000000000000000000000000000000001",
  "settlement": {
    "success": true,
    "errorReason": "none",
    "errorMessage": "ok",
    "payer": "0xAbC0000000000000000000000000000000000001",
    "transaction": "0xdeadbeef",
    "network": "eip155:8453",
    "amount": "2500",
    "extensions": {
      "a": {
        "c": [
          true
        ]
      },
      "b": 1e+21
    },
    "extra": {
      "name": "USD Coin"
    }
  },
  "response": {
    "risk": "low",
    "score": 0.970,
    "items": [],
    "note": "\u003c)" "\uFFFD" R"("
  }
})");
  // The compact layout changes the whitespace alone: the number spellings, the kept escape and the
  // replaced byte are the same as in the indented text.
  EXPECT_EQ(compact(result),
            R"({"serviceRef":"glimmet-safety-scan@3","productId":"prod_1","orderId":"ord_42",)"
            R"("buyer":"0xAbC0000000000000000000000000000000000001","settlement":{"success":true,)"
            R"("errorReason":"none","errorMessage":"ok",)"
            R"("payer":"0xAbC0000000000000000000000000000000000001","transaction":"0xdeadbeef",)"
            R"("network":"eip155:8453","amount":"2500","extensions":{"a":{"c":[true]},"b":1e+21},)"
            R"("extra":{"name":"USD Coin"}},"response":{"risk":"low","score":0.970,"items":[],)"
            R"("note":"\u003c)" "\uFFFD" R"("}})");
}

TEST(RecordJson, InvalidRawResponseFailsTheDocument) {
  // One text is cut off after a colon and the other is not JSON at all. Raw text is checked as it
  // is written, and a bad one fails the whole encoding, so no caller gets a document with a broken
  // part. Empty text is not an error: the cases above write it as null or leave it out.
  EXPECT_FALSE(encodeJson(with<CallResult>([](auto& r) { r.Response = "{\"a\":"; })).has_value());
  EXPECT_FALSE(
      encodeJson(with<ServiceOperation>([](auto& o) { o.Response = "plain prose"; })).has_value());
}

}  // namespace
}  // namespace quarnel
