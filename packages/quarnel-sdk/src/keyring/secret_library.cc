#include "keyring/secret_library.h"

namespace quarnel {

Result<const SecretLibrary*> secretLibrary() {
  // The library's handle also finds the functions of GIO, GObject and GLib, which
  // it loads with it.
  return loadFunctionTable<SecretLibrary>(
      kSecretLibraryName, QUARNEL_FUNCTION_TABLE_FILL(SecretLibrary, QUARNEL_SECRET_FUNCTIONS));
}

}  // namespace quarnel
