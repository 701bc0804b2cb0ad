#include "base/loaded_library.h"

#include <dlfcn.h>

namespace tovan::base {

std::optional<LoadedLibrary> LoadedLibrary::open(const char* file_name) {
  // Local: the library's names must not stand in for the program's or another library's.
  void* handle = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  return LoadedLibrary(handle);
}

void* LoadedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace tovan::base
