/*
 * Checks parseDuration against a table of accepted and refused texts, and checks that the longest
 * accepted duration can be taken off the system clock's present time.
 */
#include "quarnel/base/duration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarnel {
namespace {

using namespace std::chrono_literals;

// Limits are tried on both sides: 36500d and 3153600000s are the last accepted counts, while
// 876001h is one hour past 36500 * 24 = 876000. Leading zeros are accepted, so 007d means 7d.
TEST(Duration, ReadsAWholeNumberAndOneUnit) {
  const std::string wrong = "want a positive number with a unit s, m, h or d (e.g. 90m, 24h, 7d)";
  const std::string tooLong = "window longer than a century";
  struct Case {
    std::string text;
    // Empty when the text must be refused; the message is then compared with the error member in
    // full.
    std::optional<std::chrono::seconds> want;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"30s", 30s, ""},
           {"90m", 90min, ""},
           {"24h", 24h, ""},
           {"7d", 7 * 24h, ""},
           {"007d", 7 * 24h, ""},
           {"36500d", kMaxDuration, ""},
           {"3153600000s", kMaxDuration, ""},
           {"36501d", std::nullopt, tooLong},
           {"3153600001s", std::nullopt, tooLong},
           {"876001h", std::nullopt, tooLong},
           // Would overflow 64 bits if multiplied out before the check.
           {"99999999999999999999d", std::nullopt, tooLong},
           {"", std::nullopt, wrong},
           {"h", std::nullopt, wrong},
           {"24", std::nullopt, wrong},
           {"0h", std::nullopt, wrong},
           {"00s", std::nullopt, wrong},
           {"-1h", std::nullopt, wrong},
           {"+3h", std::nullopt, wrong},
           {"1.5h", std::nullopt, wrong},
           {"1w", std::nullopt, wrong},
           {"1H", std::nullopt, wrong},
           {"h24", std::nullopt, wrong},
           {" 1h", std::nullopt, wrong},
           {"1h ", std::nullopt, wrong},
           {"1 h", std::nullopt, wrong},
           {"\xd9\xa3h", std::nullopt, wrong},  // ARABIC-INDIC DIGIT THREE
       }) {
    const Result<std::chrono::seconds> got = parseDuration(c.text);
    if (c.want) {
      // ASSERT ends the whole test at this row, because dereferencing a failed Result on the next
      // line would be undefined.
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
  }
}

TEST(Duration, TheLongestIsRepresentableBeforeNow) {
  const auto now = std::chrono::system_clock::now();
  // For a clock set before about 2070 this point lies before the 1970 epoch, so its count is
  // negative.
  const auto since = now - kMaxDuration;
  EXPECT_LT(since, now);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(now - since), kMaxDuration);
}

}  // namespace
}  // namespace quarnel
