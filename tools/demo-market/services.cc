/*
 * Answers calls to three small services picked by slug: counts over a text, a digest of an
 * attached file, and an echo of a JSON value. runService hands the input object to one function
 * per slug, which returns a JSON value or an error. hasService repeats the same slugs, so a new
 * service has to be added to both. Calls share no state.
 */
#include "services.h"

#include <array>

#include <nettle/sha2.h>

#include "quarnel/base/base64.h"
#include "quarnel/base/text.h"

namespace quarnel::demo {
namespace {

namespace json = boost::json;

// A member of another type counts as missing, so {"mode":5} gives the fallback. The view may point
// into `input` and must not outlive it.
std::string_view textOr(const json::object& input, std::string_view key,
                        std::string_view fallback) {
  const json::value* v = input.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : fallback;
}

// `mode` is only checked and echoed: the answer carries all three counts whichever mode is asked
// for.
Result<json::value> textStats(const json::object& input) {
  const std::string_view mode = textOr(input, "mode", "words");
  if (mode != "words" && mode != "lines" && mode != "chars") {
    return fail("mode must be words, lines or chars");
  }
  const TextCounts counts = countText(textOr(input, "text", ""));
  return json::value{{"words", counts.words},
                     {"lines", counts.lines},
                     {"chars", counts.chars},
                     {"mode", mode}};
}

Result<json::value> fileChecksum(const json::object& input) {
  const json::value* file = input.if_contains("file");
  if (file == nullptr || !file->is_object()) return fail("file is required");
  const json::object& attachment = file->get_object();
  auto bytes = base64Decode(textOr(attachment, "base64", ""));
  if (!bytes) return fail("file is not valid base64");
  json::object out{{"name", textOr(attachment, "name", "")},
                   {"contentType", textOr(attachment, "contentType", "")},
                   {"bytes", static_cast<std::int64_t>(bytes->size())},
                   {"sha256", sha256Hex(*bytes)}};
  if (const json::value* label = input.if_contains("label"); label && label->is_string()) {
    out["label"] = *label;
  }
  return json::value(std::move(out));
}

// A missing member and an explicit null both answer {"echo":null}.
Result<json::value> echoJSON(const json::object& input) {
  const json::value* v = input.if_contains("json");
  return json::value{{"echo", v != nullptr ? *v : json::value()}};
}

}  // namespace

bool hasService(std::string_view slug) {
  return slug == "text-stats" || slug == "file-checksum" || slug == "echo-json";
}

Result<json::value> runService(std::string_view slug, const json::object& input) {
  if (slug == "text-stats") return textStats(input);
  if (slug == "file-checksum") return fileChecksum(input);
  if (slug == "echo-json") return echoJSON(input);
  return fail("no demo service for " + quote(slug));
}

TextCounts countText(std::string_view text) {
  TextCounts counts;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    bool valid = false;
    const char32_t c = decodeUtf8(text, i, size, valid);
    // The loop ends only because each decoding step consumes at least one byte.
    i += size;
    ++counts.chars;
    if (c == U'\n') ++counts.lines;
    const bool space = isWhiteSpace(c);
    // A word is counted at its first character, so a run of spaces adds nothing.
    if (!space && !inWord) ++counts.words;
    inWord = !space;
  }
  // "one\ntwo" has one line feed and gets its second line here; "\n\n" already has its two, and an
  // empty text stays at 0.
  if (!text.empty() && text.back() != '\n') ++counts.lines;
  return counts;
}

std::string sha256Hex(std::string_view bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (std::uint8_t b : digest) {
    // High half first: the byte 0xBA gives 'b' (11), then 'a' (10).
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace quarnel::demo
