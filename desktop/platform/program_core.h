#pragma once
// The program's real core: the Application on the Secret Service credential store, with the
// configuration folder given and the data folder (core::data_dir) beside it.

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "desktop/core_port.h"

namespace tovan::desktop::platform {

base::Result<std::shared_ptr<CorePort>> create_program_core(const std::filesystem::path& config_dir);

}  // namespace tovan::desktop::platform
