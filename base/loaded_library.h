#pragma once
// A shared library that one rarely used step needs, loaded at that step instead of at every
// start. A library loaded here stays loaded: those used this way keep threads and handlers of
// their own once used.

#include <optional>

namespace tovan::base {

class LoadedLibrary {
 public:
  // The library of that file name (as the loader looks it up), or nothing when it cannot load.
  static std::optional<LoadedLibrary> open(const char* file_name);

  // Points `slot` at the function of that name; false when the library has none.
  template <typename Function>
  bool bind(Function*& slot, const char* name) const {
    slot = reinterpret_cast<Function*>(symbol(name));
    return slot != nullptr;
  }

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const;

  void* handle_;
};

}  // namespace tovan::base
