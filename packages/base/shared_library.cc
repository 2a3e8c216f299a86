/*
 * Opens a library with dlopen, looks up names in it, and words a failed load and a missing
 * function in the same form. The handle is never closed.
 */
#include "quarnel/base/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace quarnel {
namespace {

Error loadFailure(const char* soname, const char* what) {
  return Error("cannot load " + std::string(soname) + ": " +
               (what != nullptr ? what : "unknown error"));
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loadFailure(soname, dlerror()));
  // Only the pointer to the name is kept, so the caller's string must outlive this object, as a
  // literal does.
  return SharedLibrary(soname, handle);
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

Error SharedLibrary::missing(const char* name) const {
  return loadFailure(soname_, ("missing function " + std::string(name)).c_str());
}

}  // namespace quarnel
