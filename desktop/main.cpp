#include "desktop/platform/desktop_app.h"
#include "desktop/platform/program_core.h"

int main(int argc, char** argv) {
  return tovan::desktop::platform::run_desktop(argc, argv, {.make_core = tovan::desktop::platform::create_program_core});
}
