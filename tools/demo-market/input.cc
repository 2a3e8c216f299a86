/*
 * Checks a request object against a product's parameters in the order the product lists them and
 * stops at the first failure, so an error text names one field. validateInput settles presence and
 * null, then checkValue sends each value to the file check, the text check or a plain test of its
 * JSON kind. Nothing is kept between calls; the outcome is an empty Result or an error whose text
 * market.cc returns with status 400.
 */
#include "input.h"

#include <string>

#include "quarnel/base/base64.h"
#include "quarnel/base/text.h"

namespace quarnel::demo {
namespace {

namespace json = boost::json;

// Counts decode steps and ignores validity, so a malformed sequence counts too; the loop ends only
// if decodeUtf8 sets a size of at least 1. An "é" takes two bytes and counts once.
std::int64_t codePoints(std::string_view text) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    std::size_t size = 0;
    bool valid = false;
    (void)decodeUtf8(text, i, size, valid);
    i += size;
  }
  return n;
}

// A type name not listed here is treated as text, so a new non-text type needs an entry here as
// well as a branch in checkValue.
bool isTextType(std::string_view type) {
  return type != "file" && type != "json" && type != "array" && type != "number" &&
         type != "integer" && type != "boolean";
}

Result<void> checkFile(const DemoParameter& p, const json::value& value) {
  const std::string field = quote(p.name);
  const json::object* file = value.if_object();
  const auto text = [&](std::string_view key) -> const json::string* {
    const json::value* v = file != nullptr ? file->if_contains(key) : nullptr;
    return v != nullptr ? v->if_string() : nullptr;
  };
  if (!text("name") || !text("contentType") || !text("base64")) {
    return fail("file field " + field + " must be an object with name, contentType and base64");
  }
  auto bytes = base64Decode(*text("base64"));
  if (!bytes) return fail("file field " + field + " is not valid base64");
  const auto size = static_cast<std::int64_t>(bytes->size());
  // The limit applies to the decoded bytes, not to the base64 characters, and 0 or less means no
  // limit.
  if (p.maxBytes > 0 && size > p.maxBytes) {
    return fail("file field " + field + " is " + std::to_string(size) + " bytes; maximum is " +
                std::to_string(p.maxBytes));
  }
  const std::string_view type = *text("contentType");
  if (!acceptsContentType(p.accept, type)) {
    return fail("file field " + field + ": content type " + std::string(type) +
                " is not accepted; expected " + p.accept);
  }
  return {};
}

Result<void> checkText(const DemoParameter& p, const json::value& value) {
  const std::string field = quote(p.name);
  if (!value.is_string()) return fail("field " + field + " must be a text");
  const std::string_view text = value.get_string();
  if (p.maxLength > 0 && codePoints(text) > p.maxLength) {
    return fail("field " + field + " is longer than " + std::to_string(p.maxLength) +
                " characters");
  }
  if (p.options.empty()) return {};
  for (const std::string& option : p.options) {
    if (option == text) return {};
  }
  std::string allowed;
  for (const std::string& option : p.options) allowed += (allowed.empty() ? "" : ", ") + option;
  return fail("field " + field + " must be one of " + allowed);
}

Result<void> checkValue(const DemoParameter& p, const json::value& value) {
  if (p.type == "file") return checkFile(p, value);
  if (isTextType(p.type)) return checkText(p, value);
  // The last branch is reached by "integer" alone; a value held as a double fails there even if it
  // is whole.
  const bool fits = p.type == "json"      ? true
                    : p.type == "array"   ? value.is_array()
                    : p.type == "number"  ? value.is_number()
                    : p.type == "boolean" ? value.is_bool()
                                          : value.is_int64() || value.is_uint64();
  if (!fits) return fail("field " + quote(p.name) + " must be of type " + p.type);
  return {};
}

}  // namespace

Result<void> validateInput(const DemoProduct& product, const json::value& body) {
  const json::object* input = body.if_object();
  if (input == nullptr) return fail("request body must be a JSON object");
  for (const DemoParameter& p : product.parameters) {
    const json::value* value = input->if_contains(p.name);
    // Null counts as absent, but an optional null stays in the object that the service receives.
    if (value == nullptr || value->is_null()) {
      if (p.required) return fail("required field " + quote(p.name) + " is missing");
      continue;
    }
    QUARNEL_TRY(checkValue(p, *value));
  }
  return {};
}

bool acceptsContentType(std::string_view accept, std::string_view contentType) {
  if (isBlank(accept)) return true;
  while (true) {
    const std::size_t comma = accept.find(',');
    const std::string_view piece = trimSpace(accept.substr(0, comma));
    if (!piece.empty() && piece == contentType) return true;
    if (piece.size() >= 2 && piece.ends_with("/*") &&
        contentType.starts_with(piece.substr(0, piece.size() - 1))) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

}  // namespace quarnel::demo
