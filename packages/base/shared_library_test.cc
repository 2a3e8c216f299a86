#include "quarnel/base/shared_library.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarnel {
namespace {

struct CTable {
  int (*abs)(int) = nullptr;
};

// A table is loaded from a real library once and kept; a missing library or function
// is an error that names it, and a failed load leaves the next call free to try again.
TEST(LoadFunctionTable, LoadsOnceAndNamesWhatIsMissing) {
  int fills = 0;
  const auto fill = [&fills](const SharedLibrary& library, CTable& table) -> Result<void> {
    ++fills;
    if (!library.find(table.abs, "abs")) return fail(library.missing("abs"));
    return {};
  };
  auto first = loadFunctionTable<CTable>("libc.so.6", fill);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)->abs(-3), 3);
  auto again = loadFunctionTable<CTable>("libc.so.6", fill);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fills, 1);

  auto absent = SharedLibrary::open("libquarnel-no-such-library.so.9");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().text().starts_with("cannot load libquarnel-no-such-library.so.9: "))
      << absent.error().text();

  struct Missing {
    void (*nothing)() = nullptr;
  };
  int tries = 0;
  const auto missing = [&tries](const SharedLibrary& library, Missing& table) -> Result<void> {
    ++tries;
    if (!library.find(table.nothing, "quarnel_no_such_function")) {
      return fail(library.missing("quarnel_no_such_function"));
    }
    return {};
  };
  for (int i = 0; i < 2; ++i) {
    auto refused = loadFunctionTable<Missing>("libc.so.6", missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "cannot load libc.so.6: missing function quarnel_no_such_function");
  }
  EXPECT_EQ(tries, 2);
}

}  // namespace
}  // namespace quarnel
