/*
 * Opens a library on first demand and looks up symbols in it.
 */
#include "internal/foundation/platform/shared_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace tolv::platform {

// A failed load is not retried: call_once counts it as done, and later lookups give nullptr.
void LazySharedLibrary::Open() const {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      std::snprintf(error_, sizeof error_, "cannot load %s: %s", soname_, why ? why : "unknown error");
    }
  });
}

void* LazySharedLibrary::Symbol(const char* name) const {
  Open();
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace tolv::platform
