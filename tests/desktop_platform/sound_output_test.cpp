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
#include <fstream>
#include <functional>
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

// Each test gets its own folder, holding the server's socket and home, and PULSE_SERVER points at
// that socket before any sound is played. The server itself starts only when a test calls
// start_server, so a test can leave it out, or ask for one without a sink, to reach the failures
// of those cases.
class SoundOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep test programs that run side by side out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("tovan-pulse-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    socket_ = root_ / "pulse.sock";
    ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
  }
  void TearDown() override {
    // The server goes before its folder, since its socket and home lie in there. server_ is still
    // -1 here for a test that started none.
    test::stop_process(server_);
    ::unsetenv("PULSE_SERVER");
    fs::remove_all(root_);
  }

  void start_server(bool sink = true) {
    ::setenv("HOME", root_.c_str(), 1);
    server_ = test::start_quietly(test::pulse_server_command(socket_.string(), sink));
    // Tries up to 200 times with 50 ms between, so about ten seconds plus the time pactl takes.
    // pactl exits with 0 only once the server answers, which a look for the socket file would not
    // prove.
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
  // Bytes of sound, over bytes per frame, over frames per second. With 16-bit stereo a frame is 2
  // * 16 / 8 = 4 bytes, so 176400 bytes at 44100 Hz last one second.
  const double calm_seconds = static_cast<double>(layout->data_size) / (layout->channels * layout->bits_per_sample / 8) /
                              layout->sample_rate;

  const fs::path recording = root_ / "monitor.raw";
  // The format asked for here is what the counting below relies on: one channel of signed 16-bit
  // samples, low byte first, 22050 a second.
  pid_t recorder = test::start_quietly({"parecord", "--server=unix:" + socket_.string(), "--device=tovan.monitor", "--raw",
                                "--format=s16le", "--rate=22050", "--channels=1", recording.string()});
  // The recorder needs time to connect, or it would miss the start of the sound.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  core::SoundPlayer player(sounds, root_ / "config", &play_sound_bytes);
  // A second request while the first plays is dropped.
  player.play_notification_sound();
  player.play_notification_sound();
  // Waits up to half a second for the status to say "playing", so the third request falls into the
  // running sound while the second came right behind the first.
  for (int i = 0; i < 50 && !player.sound_settings_status()->at("playing").as_bool(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  player.play_notification_sound();
  // Up to five seconds for the sound to end.
  for (int i = 0; i < 500 && player.sound_settings_status()->at("playing").as_bool(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The tail of the sound still has to pass from the sink to the recorder and its file before the
  // recorder is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  test::stop_process(recorder);
  EXPECT_EQ(player.sound_settings_status()->at("error"), boost::json::value(nullptr));

  auto raw = base::read_file(recording);
  ASSERT_TRUE(raw);
  std::size_t loud = 0;
  // Two bytes make a sample; the bound i + 1 leaves out an odd last byte if the recording was cut
  // there.
  for (std::size_t i = 0; i + 1 < raw->size(); i += 2) {
    // The casts to unsigned keep a negative char from spreading its sign into the other byte.
    // Bytes 0x2C 0x01 give 300, and 0xFF 0xFF give -1.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>((*raw)[i]) |
                                                  static_cast<std::uint8_t>((*raw)[i + 1]) << 8);
    // Adds one for a sample further than 30 from zero, out of 32767, so silence counts for
    // nothing.
    loud += std::abs(sample) > 30;
  }
  const double loud_seconds = static_cast<double>(loud) / 22050;
  // For a sound of one second, between 0.3 and 1.4 seconds of loud samples pass. The lower limit
  // leaves room for quiet stretches in the sound itself.
  EXPECT_GT(loud_seconds, 0.3 * calm_seconds) << "nothing reached the sink";
  EXPECT_LT(loud_seconds, 1.4 * calm_seconds) << "the sound played more than once";
}

TEST_F(SoundOutputTest, NoServerGivesNoAudioOutput) {
  auto calm = base::read_file(fs::path(TOVAN_SOURCE_DIR) / "resources" / "sounds" / "Calm.wav");
  ASSERT_TRUE(calm);
  // No server was started, so PULSE_SERVER names a socket that does not exist.
  auto played = play_sound_bytes(std::vector<std::uint8_t>(calm->begin(), calm->end()));
  ASSERT_FALSE(played);
  // rfind with position 0 matches only at the start. The next check wants a reason after the
  // prefix.
  EXPECT_EQ(played.error().rfind("No audio output: ", 0), 0u) << played.error();
  EXPECT_GT(played.error().size(), std::string("No audio output: ").size());
}

TEST_F(SoundOutputTest, AServerWithoutASinkGivesNoOutputDevice) {
  start_server(false);
  auto calm = base::read_file(fs::path(TOVAN_SOURCE_DIR) / "resources" / "sounds" / "Calm.wav");
  ASSERT_TRUE(calm);
  // The server answers here but has nothing to play on, which must read differently from having no
  // server.
  auto played = play_sound_bytes(std::vector<std::uint8_t>(calm->begin(), calm->end()));
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(), "No output device");
}

TEST_F(SoundOutputTest, BytesThatAreNotAWavFailToDecode) {
  // With a working server and sink, the bytes are the only thing left that can fail.
  start_server();
  auto calm = base::read_file(fs::path(TOVAN_SOURCE_DIR) / "resources" / "sounds" / "Calm.wav");
  ASSERT_TRUE(calm);
  // A plain PCM WAV header takes 44 bytes, so 30 end inside it.
  std::vector<std::uint8_t> truncated(calm->begin(), calm->begin() + 30);
  std::vector<std::uint8_t> renamed(calm->begin(), calm->end());
  // The form name stands at bytes 8 to 11, after "RIFF" and a four-byte size; all the rest stays
  // valid.
  renamed[8] = 'A';  // "AAVE" in place of "WAVE"
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{
           {"empty", {}}, {"text", {'h', 'e', 'l', 'l', 'o'}}, {"cut in its header", truncated}, {"not WAVE", renamed}}) {
    auto played = play_sound_bytes(bytes);
    ASSERT_FALSE(played) << name;
    EXPECT_EQ(played.error(), "Failed to decode audio") << name;
  }
}

// The sounds beside the program come first, then the installed tree's share folder; a file named
// "sounds" is no folder, and a link to a folder counts as one.
TEST(SoundsFolder, BesideTheProgramFirstThenTheSharedFolder) {
  const fs::path root = fs::temp_directory_path() / ("tovan-sounds-dir-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path bin = root / "bin";
  const fs::path shared = root / "share" / "tovan-chat" / "sounds";
  struct Case {
    std::string name;
    std::function<void()> lay_out;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"both", [&] { fs::create_directories(bin / "sounds"), fs::create_directories(shared); }, bin / "sounds"},
      {"beside only", [&] { fs::create_directories(bin / "sounds"); }, bin / "sounds"},
      {"shared only", [&] { fs::create_directories(bin), fs::create_directories(shared); }, shared},
      {"a file beside",
       [&] {
         fs::create_directories(bin), fs::create_directories(shared);
         // The temporary stream closes at the end of this statement, so the file is in place
         // before the lookup.
         std::ofstream(bin / "sounds") << "not a folder";
       },
       shared},
      {"a link beside",
       [&] {
         fs::create_directories(bin), fs::create_directories(root / "elsewhere"), fs::create_directories(shared);
         // The expected answer is the link's own path, not the folder it leads to.
         fs::create_directory_symlink(root / "elsewhere", bin / "sounds");
       },
       bin / "sounds"},
      {"neither", [&] { fs::create_directories(bin); }, shared},
  };
  for (const auto& c : cases) {
    // Every case starts from nothing, so no folder of the case before can decide the result.
    fs::remove_all(root);
    c.lay_out();
    // The program file is never created: the lookup works from its path alone. In the case
    // "neither" the shared folder is still the answer though it does not exist.
    auto found = sounds_dir_for(bin / "tovan-chat");
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, c.expected) << c.name;
  }
  fs::remove_all(root);
  // A bare name has no parent folder, so there is no place to start from.
  auto bare = sounds_dir_for("tovan-chat");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Missing executable directory");
}

}  // namespace
}  // namespace tovan::desktop::platform
