#include "quarnel/base/shared_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// Declared only, so that a table can name a function that no library has.
extern "C" void quarnel_no_such_function();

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

#define QUARNEL_TEST_C_FUNCTIONS(X) X(atoi) X(strlen)
QUARNEL_FUNCTION_TABLE(CFunctions, QUARNEL_TEST_C_FUNCTIONS);
#define QUARNEL_TEST_PARTLY_MISSING(X) X(strlen) X(quarnel_no_such_function)
QUARNEL_FUNCTION_TABLE(PartlyMissing, QUARNEL_TEST_PARTLY_MISSING);

// A table declared from a list of names has one member per name, each filled from the
// library, and the first name the library lacks is the error.
TEST(LoadFunctionTable, TablesFromANameList) {
  auto c = loadFunctionTable<CFunctions>(
      "libc.so.6", QUARNEL_FUNCTION_TABLE_FILL(CFunctions, QUARNEL_TEST_C_FUNCTIONS));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->atoi("42"), 42);
  EXPECT_EQ((*c)->strlen("four"), 4u);

  auto partly = loadFunctionTable<PartlyMissing>(
      "libc.so.6", QUARNEL_FUNCTION_TABLE_FILL(PartlyMissing, QUARNEL_TEST_PARTLY_MISSING));
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error().text(),
            "cannot load libc.so.6: missing function quarnel_no_such_function");
}

}  // namespace
}  // namespace quarnel
