// A table of functions from a shared library opened with dlopen on first use, so that
// a program loads a heavy library only when a command needs it, and links none of its
// symbols.
#pragma once

#include <memory>
#include <mutex>

#include "quarnel/base/error.h"

namespace quarnel {

// One opened shared library, kept open for the life of the process.
class SharedLibrary {
 public:
  // dlopen(soname, RTLD_NOW | RTLD_LOCAL): the library's symbols stay out of the
  // global scope; lookups on it also find those of the libraries it loads with it.
  // Error: "cannot load <soname>: <loader message>".
  [[nodiscard]] static Result<SharedLibrary> open(const char* soname);

  // Sets `function` to the library's function `name`; false (and `function` null)
  // when it has none.
  template <class Function>
  [[nodiscard]] bool find(Function& function, const char* name) const {
    function = reinterpret_cast<Function>(symbol(name));
    return function != nullptr;
  }

  // "cannot load <soname>: missing function <name>".
  [[nodiscard]] Error missing(const char* name) const;

 private:
  SharedLibrary(const char* soname, void* handle) : soname_(soname), handle_(handle) {}
  [[nodiscard]] void* symbol(const char* name) const;

  const char* soname_;
  void* handle_;
};

// The function table `Table` of the library `soname`, filled by
// `fill(const SharedLibrary&, Table&) -> Result<void>` and loaded once per process:
// the first successful load is kept, a failed one is tried again by the next call.
// Errors: SharedLibrary::open's, or fill's. Safe to call from several threads.
template <class Table, class Fill>
[[nodiscard]] Result<const Table*> loadFunctionTable(const char* soname, Fill fill) {
  static std::mutex loading;
  static const Table* loaded = nullptr;
  std::lock_guard lock(loading);
  if (loaded != nullptr) return loaded;
  QUARNEL_TRY(const SharedLibrary library, SharedLibrary::open(soname));
  auto table = std::make_unique<Table>();
  QUARNEL_TRY(fill(library, *table));
  loaded = table.release();  // kept for the life of the process, as the library is
  return loaded;
}

}  // namespace quarnel

// A function table from an X-macro list of function names, LIST(X) calling X(name) for
// each: QUARNEL_FUNCTION_TABLE(Table, LIST) defines struct Table with one null pointer
// per function, named and typed after it (the function's declaration must be in
// scope), and QUARNEL_FUNCTION_TABLE_FILL(Table, LIST) is the `fill` for
// loadFunctionTable<Table> that finds each one; the first one missing fails it with
// SharedLibrary::missing's error.
#define QUARNEL_FUNCTION_TABLE(Table, LIST) \
  struct Table {                            \
    LIST(QUARNEL_FUNCTION_TABLE_FIELD_)     \
  }
#define QUARNEL_FUNCTION_TABLE_FIELD_(name) decltype(&::name) name = nullptr;
#define QUARNEL_FUNCTION_TABLE_FILL(Table, LIST)                                          \
  [](const ::quarnel::SharedLibrary& library, Table& table) -> ::quarnel::Result<void> { \
    LIST(QUARNEL_FUNCTION_TABLE_FIND_)                                                    \
    return {};                                                                            \
  }
#define QUARNEL_FUNCTION_TABLE_FIND_(name) \
  if (!library.find(table.name, #name)) return ::quarnel::fail(library.missing(#name));
