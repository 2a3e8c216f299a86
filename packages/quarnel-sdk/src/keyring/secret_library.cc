#include "keyring/secret_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace quarnel {

namespace {

Result<const SecretLibrary*> load() {
  // RTLD_LOCAL: the library's symbols stay out of the global scope; dlsym on its
  // handle also finds those of GIO, GObject and GLib, which it loads with it.
  void* handle = dlopen(kSecretLibraryName, RTLD_NOW | RTLD_LOCAL);
  const auto failure = [](const char* what) {
    return fail("cannot load " + std::string(kSecretLibraryName) + ": " +
                (what != nullptr ? what : "unknown error"));
  };
  if (handle == nullptr) return failure(dlerror());
  auto* lib = new SecretLibrary();
#define QUARNEL_SECRET_LOAD(name)                                              \
  lib->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));       \
  if (lib->name == nullptr) {                                                  \
    delete lib;                                                                \
    return failure("missing function " #name);                                 \
  }
  QUARNEL_SECRET_FUNCTIONS(QUARNEL_SECRET_LOAD)
#undef QUARNEL_SECRET_LOAD
  return lib;
}

}  // namespace

Result<const SecretLibrary*> secretLibrary() {
  static std::mutex loading;
  static const SecretLibrary* loaded = nullptr;
  std::lock_guard lock(loading);
  if (loaded != nullptr) return loaded;
  auto lib = load();
  if (lib) loaded = *lib;
  return lib;
}

}  // namespace quarnel
