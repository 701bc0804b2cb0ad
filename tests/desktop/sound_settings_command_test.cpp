#include "desktop/sound_settings_command.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <optional>

#include "base/json.h"
#include "core/sounds.h"
#include "desktop/desktop_state.h"
#include "desktop/host_commands.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/desktop/temp_folder.h"

namespace tovan::desktop {
namespace {

namespace json = boost::json;
using testing::FakeCore;
using testing::FakeShell;

struct SoundSettings : ::testing::Test {
  testing::TempFolder folder;
  FakeShell shell;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>(folder.path() / "config");
  DesktopState state{core, shell};
  int played = 0;

  void SetUp() override {
    std::filesystem::create_directories(folder.path() / "sounds folder");
    std::ofstream(folder.path() / "sounds folder" / "Calm.wav", std::ios::binary) << wav();
    state.sounds = std::make_shared<core::SoundPlayer>(folder.path() / "sounds folder", folder.path() / "config",
                                                       [this](const std::vector<std::uint8_t>&) {
                                                         ++played;
                                                         return base::Status();
                                                       });
  }
  static std::string wav() {
    std::string b = std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                    std::string("\x40\x1f\0\0\x40\x1f\0\0\x01\0\x08\0", 12) + "data" + std::string("\x64\0\0\0", 4) +
                    std::string(100, '\x80');
    const auto size = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>(size >> (8 * i));
    return b;
  }
  std::string run(const char* args) {
    std::optional<std::string> answer;
    dispatch_host_command(state, "sound_settings", *base::parse_json(args), [&](base::Result<json::value> result) {
      answer = result ? base::write_compact_in_stored_order(*result) : "error: " + result.error();
    });
    EXPECT_TRUE(answer);
    return answer.value_or("none");
  }
};

TEST_F(SoundSettings, ActionsAnswerTheSoundStatus) {
  const std::string calm = R"({"error":null,"files":["Calm.wav"],"playing":false,"selected":"Calm.wav"})";
  const std::string silent = R"({"error":null,"files":["Calm.wav"],"playing":false,"selected":null})";
  struct Case {
    const char* args;
    std::string answer;
  };
  for (const auto& c : std::initializer_list<Case>{
           {R"({"action":"list"})", calm},
           {R"({"action":"list","file":"ignored.wav"})", calm},
           {R"({"action":"List"})", "error: Unsupported sound action"},
           {R"({"action":"open"})", "error: Unsupported sound action"},
           {R"({})", "error: Command sound_settings: missing argument action"},
           {R"({"action":"select","file":"../x.wav"})", "error: Choose a WAV filename from the sounds folder"},
           {R"({"action":"select","file":null})", silent},
           {R"({"action":"preview"})", silent},
           {R"({"action":"select","file":"Calm.wav"})", calm},
       }) {
    EXPECT_EQ(run(c.args), c.answer) << c.args;
  }
  EXPECT_EQ(played, 0);
}

TEST_F(SoundSettings, OpenFolderHandsTheFolderToTheFileBrowser) {
  EXPECT_NE(run(R"({"action":"openFolder","file":null})").find(R"("files":["Calm.wav"])"), std::string::npos);
  ASSERT_EQ(shell.opened().size(), 1u);
  EXPECT_EQ(shell.opened()[0], "file://" + (folder.path() / "sounds%20folder").string());
}

}  // namespace
}  // namespace tovan::desktop
