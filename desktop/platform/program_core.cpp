#include "desktop/platform/program_core.h"

#include "core/application.h"
#include "desktop/bridge_factory.h"
#include "desktop/platform/secret_service_store.h"

namespace tovan::desktop::platform {

base::Result<std::shared_ptr<CorePort>> create_program_core(const std::filesystem::path& config_dir) {
  auto app = core::create_application(config_dir, std::make_shared<SecretServiceStore>(), program_bridge_factory());
  if (!app) return app.failure();
  return make_core_port(*app);
}

}  // namespace tovan::desktop::platform
