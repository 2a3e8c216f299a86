// A table of functions from a shared library opened with dlopen on first use, so that
// a program loads a heavy library only when a command needs it, and links none of its
// symbols.
#pragma once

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
  auto* table = new Table();  // kept for the life of the process, as the library is
  if (auto filled = fill(library, *table); !filled) {
    delete table;
    return fail(filled.error());
  }
  loaded = table;
  return loaded;
}

}  // namespace quarnel
