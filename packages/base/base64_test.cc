#include "quarnel/base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quarnel {
namespace {

struct Vector {
  std::string_view bytes;
  std::string_view text;
};

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  const Vector vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      // The two characters that differ between the standard and the URL alphabet.
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64Encode(bytes), text) << bytes;
    const auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string bytes;
  std::uint32_t state = 12345;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (int i = 0; i < 300; ++i) {
    state = state * 1103515245 + 12345;
    bytes.push_back(static_cast<char>(state >> 16));
  }
  for (std::size_t n = 0; n <= bytes.size(); n += (n < 16 ? 1 : 37)) {
    const std::string_view input = std::string_view(bytes).substr(0, n);
    const std::string text = base64Encode(input);
    ASSERT_EQ(text.size(), base64EncodedSize(n));
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded.has_value()) << n;
    EXPECT_EQ(*decoded, input) << n;
  }
}

TEST(Base64, DecodeRefusesAnythingButPaddedStandardText) {
  const std::string_view bad[] = {
      "Zg",            // padding missing
      "Zg=",           // padding short
      "Zm9vYg",        // unpadded tail
      "Z===",          // one character cannot carry a byte
      "====",          // padding alone
      "Zg==Zm8=",      // padding in the middle
      "Zm=8",          // "=" before the end
      "Zm9v\n",        // line end
      " Zm9v",         // white space
      "Zm9v Zm8=",     // white space inside
      "Zm9-",          // URL alphabet
      "Zm9_",          // URL alphabet
      "Zm9\xC3\xA9",   // non-ASCII
      std::string_view("Zm9\0", 4),
  };
  for (const std::string_view text : bad) {
    const auto decoded = base64Decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_TRUE(decoded.error().text().starts_with("invalid base64 text")) << text;
  }
}

}  // namespace
}  // namespace quarnel
