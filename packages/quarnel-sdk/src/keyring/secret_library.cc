#include "keyring/secret_library.h"

#include "quarnel/base/shared_library.h"

namespace quarnel {

Result<const SecretLibrary*> secretLibrary() {
  // The library's handle also finds the functions of GIO, GObject and GLib, which
  // it loads with it.
  return loadFunctionTable<SecretLibrary>(
      kSecretLibraryName,
      [](const SharedLibrary& library, SecretLibrary& table) -> Result<void> {
#define QUARNEL_SECRET_LOAD(name) \
  if (!library.find(table.name, #name)) return fail(library.missing(#name));
        QUARNEL_SECRET_FUNCTIONS(QUARNEL_SECRET_LOAD)
#undef QUARNEL_SECRET_LOAD
        return {};
      });
}

}  // namespace quarnel
