// Notification sounds through a real PulseAudio server with a null sink: what the sink's monitor
// records is what the program played.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "core/sounds.h"
#include "desktop/platform/desktop_notifications.h"
#include "tests/support/desktop_services.h"

namespace tovan::desktop::platform {
namespace {

namespace fs = std::filesystem;

class SoundOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("tovan-pulse-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    socket_ = root_ / "pulse.sock";
    ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
  }
  void TearDown() override {
    test::stop_process(server_);
    ::unsetenv("PULSE_SERVER");
    fs::remove_all(root_);
  }

  void start_server() {
    ::setenv("HOME", root_.c_str(), 1);
    server_ = test::start_quietly(test::pulse_server_command(socket_.string()));
    for (int i = 0; i < 200; ++i) {
      if (std::system(("pactl --server=unix:" + socket_.string() + " info >/dev/null 2>&1").c_str()) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "PulseAudio did not start";
  }

  fs::path root_;
  fs::path socket_;
  pid_t server_ = -1;
};

TEST_F(SoundOutputTest, PreviewPlaysOnceAndTheMonitorRecordsIt) {
  start_server();
  const fs::path sounds = fs::path(TOVAN_SOURCE_DIR) / "resources" / "sounds";
  auto calm = base::read_file(sounds / "Calm.wav");
  ASSERT_TRUE(calm);
  auto layout = core::read_wav_layout(reinterpret_cast<const std::uint8_t*>(calm->data()), calm->size());
  ASSERT_TRUE(layout);
  const double calm_seconds = static_cast<double>(layout->data_size) / (layout->channels * layout->bits_per_sample / 8) /
                              layout->sample_rate;

  const fs::path recording = root_ / "monitor.raw";
  pid_t recorder = test::start_quietly({"parecord", "--server=unix:" + socket_.string(), "--device=tovan.monitor", "--raw",
                                "--format=s16le", "--rate=22050", "--channels=1", recording.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  core::SoundPlayer player(sounds, root_ / "config", &play_sound_bytes);
  // A second request while the first plays is dropped.
  player.play_notification_sound();
  player.play_notification_sound();
  for (int i = 0; i < 50 && !player.sound_settings_status()->at("playing").as_bool(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  player.play_notification_sound();
  for (int i = 0; i < 500 && player.sound_settings_status()->at("playing").as_bool(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  test::stop_process(recorder);
  EXPECT_EQ(player.sound_settings_status()->at("error"), boost::json::value(nullptr));

  auto raw = base::read_file(recording);
  ASSERT_TRUE(raw);
  std::size_t loud = 0;
  for (std::size_t i = 0; i + 1 < raw->size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>((*raw)[i]) |
                                                  static_cast<std::uint8_t>((*raw)[i + 1]) << 8);
    loud += std::abs(sample) > 30;
  }
  const double loud_seconds = static_cast<double>(loud) / 22050;
  EXPECT_GT(loud_seconds, 0.3 * calm_seconds) << "nothing reached the sink";
  EXPECT_LT(loud_seconds, 1.4 * calm_seconds) << "the sound played more than once";
}

TEST_F(SoundOutputTest, NoServerGivesNoAudioOutput) {
  auto calm = base::read_file(fs::path(TOVAN_SOURCE_DIR) / "resources" / "sounds" / "Calm.wav");
  ASSERT_TRUE(calm);
  auto played = play_sound_bytes(std::vector<std::uint8_t>(calm->begin(), calm->end()));
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().rfind("No audio output: ", 0), 0u) << played.error();
  EXPECT_GT(played.error().size(), std::string("No audio output: ").size());
}

}  // namespace
}  // namespace tovan::desktop::platform
