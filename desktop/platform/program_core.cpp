/*
 * Builds the application from both folders, the keyring store and the bridge factory, then wraps
 * it in a port.
 */
#include "desktop/platform/program_core.h"

#include "bridge/bridge.h"
#include "core/application.h"
#include "core/config_files.h"
#include "desktop/platform/secret_service_store.h"

namespace tovan::desktop::platform {

base::Result<std::shared_ptr<CorePort>> create_program_core(const std::filesystem::path& config_dir) {
  auto data_dir = core::data_dir();
  // Without a data folder, neither the store nor the application is created.
  if (!data_dir) return data_dir.failure();
  auto app = core::create_application(config_dir, *data_dir, std::make_shared<SecretServiceStore>(),
                                      bridge::create_bridge);
  if (!app) return app.failure();
  return make_core_port(*app);
}

}  // namespace tovan::desktop::platform
