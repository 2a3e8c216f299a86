// A pull tokenizer for JSON text (RFC 8259). It checks the whole grammar as it goes
// and hands out each token's bytes undecoded, so that the validity test, the parser
// and the re-layout of embedded JSON all accept exactly the same documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarnel/base/error.h"

namespace quarnel {

// Deeper documents are refused: every consumer of generic values walks them
// recursively.
inline constexpr std::size_t kMaxJsonDepth = 10000;

enum class JsonToken : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,     // a member name; the colon after it has been read
  String,
  Number,
  True,
  False,
  Null,
  End,     // the one top-level value is complete and only white space follows it
};

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  // The next token. After End or an error the scanner must not be used again.
  [[nodiscard]] Result<JsonToken> next();

  // The bytes of the last scalar or Key token: a string or key with its quotes and
  // escapes as written, a number, or a literal.
  [[nodiscard]] std::string_view token() const { return token_; }
  // The last String or Key token has neither escapes nor bytes above 0x7F.
  [[nodiscard]] bool plainString() const { return plain_; }
  // The last Number token has neither fraction nor exponent.
  [[nodiscard]] bool integerNumber() const { return integer_; }

 private:
  enum class Expect : std::uint8_t { Value, ValueOrEnd, Key, KeyOrEnd, CommaOrEnd, Nothing };

  Result<JsonToken> value();
  Result<JsonToken> open(JsonToken token, char bracket, Expect then);
  JsonToken close(JsonToken token);
  Result<void> scanString();
  Result<void> scanNumber();
  Result<JsonToken> scanLiteral(std::string_view word, JsonToken token);
  void skipSpace();
  [[nodiscard]] Error unexpected() const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string stack_;  // one '{' or '[' per open container
  Expect expect_ = Expect::Value;
  std::string_view token_;
  bool plain_ = false;
  bool integer_ = false;
};

// Appends the text of a String or Key token (quotes included): escapes decoded, an
// escaped lone surrogate and each byte of invalid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view token);

}  // namespace quarnel
