#include "pq_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace quarnel::journal {
namespace {

Result<const PqLibrary*> load() {
  void* handle = dlopen(kPqLibraryName, RTLD_NOW | RTLD_LOCAL);
  const auto failure = [](const char* what) {
    return fail("cannot load " + std::string(kPqLibraryName) + ": " +
                (what != nullptr ? what : "unknown error"));
  };
  if (handle == nullptr) return failure(dlerror());
  auto* lib = new PqLibrary();
#define QUARNEL_PQ_LOAD(name)                                                \
  lib->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));     \
  if (lib->name == nullptr) {                                                \
    delete lib;                                                              \
    return failure("missing function " #name);                               \
  }
  QUARNEL_PQ_FUNCTIONS(QUARNEL_PQ_LOAD)
#undef QUARNEL_PQ_LOAD
  return lib;
}

}  // namespace

Result<const PqLibrary*> pqLibrary() {
  static std::mutex loading;
  static const PqLibrary* loaded = nullptr;
  std::lock_guard lock(loading);
  if (loaded != nullptr) return loaded;
  auto lib = load();
  if (lib) loaded = *lib;
  return lib;
}

}  // namespace quarnel::journal
