#include <filesystem>

#include "desktop/platform/desktop_app.h"
#include "desktop/platform/program_core.h"

int main(int argc, char** argv) {
  tovan::desktop::platform::RunHooks hooks;
  // Made here rather than in a library: in sanitizer builds WebKit calls the program's first copy of
  // the shared-pointer code in the link, which is then this file's uninstrumented one.
  hooks.make_core = [](const std::filesystem::path& folder) {
    return tovan::desktop::platform::create_program_core(folder);
  };
  return tovan::desktop::platform::run_desktop(argc, argv, std::move(hooks));
}
