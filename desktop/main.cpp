#include <filesystem>

#include "desktop/platform/desktop_app.h"
#include "desktop/platform/program_core.h"

int main(int argc, char** argv) {
  tovan::desktop::platform::RunHooks hooks;
  // Built here (not in a library) so that the program's own copy of the shared-pointer code comes
  // first in the link.
  hooks.make_core = [](const std::filesystem::path& folder) {
    return tovan::desktop::platform::create_program_core(folder);
  };
  return tovan::desktop::platform::run_desktop(argc, argv, std::move(hooks));
}
