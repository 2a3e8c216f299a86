#include "keyring/gio_library.h"

#include "quarnel/base/shared_library.h"

namespace quarnel {

Result<const GioLibrary*> gioLibrary() {
  // The library's handle also finds the functions of GObject and GLib, which it loads
  // with it.
  return loadFunctionTable<GioLibrary>(
      kGioLibraryName, [](const SharedLibrary& library, GioLibrary& table) -> Result<void> {
#define QUARNEL_GIO_LOAD(name) \
  if (!library.find(table.name, #name)) return fail(library.missing(#name));
        QUARNEL_GIO_FUNCTIONS(QUARNEL_GIO_LOAD)
#undef QUARNEL_GIO_LOAD
        return {};
      });
}

}  // namespace quarnel
