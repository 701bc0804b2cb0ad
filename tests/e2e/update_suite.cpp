#include "tests/e2e/installed_copy.h"

#include <cstdlib>
#include <stdexcept>

#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace fs = std::filesystem;

namespace {

std::string shell_word(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command, const std::string& what) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error(what + " failed: " + command);
}

// The build's program without its debugging sections: the updater takes packages of at most
// 128 MiB, and the sanitizer build's symbols alone pass that. Made once a run.
const fs::path& packable_program() {
  static const fs::path stripped = [] {
    const fs::path folder = fs::path(required_variable("TOVAN_E2E_HOME")) / "packable";
    fs::create_directories(folder);
    const fs::path out = folder / "tovan-chat";
    run(shell_word(TOVAN_E2E_OBJCOPY) + " --strip-debug " + shell_word(required_variable("TOVAN_E2E_CHAT")) + " " +
            shell_word(out),
        "stripping the program");
    return out;
  }();
  return stripped;
}

}  // namespace

fs::path pack_program(const fs::path& out, const std::string& version, const std::string& secret_key) {
  std::string command = shell_word(TOVAN_E2E_PACKAGE_SCRIPT) + " --out " + shell_word(out) + " --program " +
                        shell_word(packable_program()) + " --version " + shell_word(version);
  if (!secret_key.empty()) command += " --secret-key " + shell_word(secret_key);
  run(command + " >/dev/null", "packing version " + version);
  const fs::path archive = out / ("tovan-chat-" + version + "-linux-x86_64.tar.gz");
  if (!fs::is_regular_file(archive)) throw std::runtime_error("scripts/package wrote no " + archive.string());
  return archive;
}

fs::path install_package(const fs::path& archive) {
  const fs::path unpacked = fs::path(required_variable("TOVAN_E2E_HOME")) / "unpacked";
  fs::remove_all(unpacked);
  fs::create_directories(unpacked);
  run("tar -xzf " + shell_word(archive) + " -C " + shell_word(unpacked), "unpacking the release");
  run("HOME=" + shell_word(fs::path(required_variable("TOVAN_E2E_HOME"))) + " sh " + shell_word(unpacked / "install.sh") + " >/dev/null",
      "install.sh");
  fs::remove_all(unpacked);
  const fs::path launcher = fs::path(required_variable("TOVAN_E2E_HOME")) / ".local" / "bin" / "tovan-chat";
  if (!fs::is_symlink(launcher)) throw std::runtime_error("install.sh made no launcher " + launcher.string());
  return launcher;
}

fs::path installed_root() { return fs::path(required_variable("TOVAN_E2E_HOME")) / ".local" / "lib" / "tovan-chat"; }

}  // namespace tovan::test::e2e
