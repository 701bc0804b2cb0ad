/*
 * Checks sound files on two levels: WAV bytes built in memory are judged directly, and a player
 * works on temporary folders with an injected playback function in place of real audio. Small
 * builders assemble a consistent file, and the tests then damage one field at a time. Playback
 * runs on another thread, so the player tests wait for it through the shared playback record or by
 * polling the status. Files and the stored choice have to exist before the player is made when a
 * test depends on its starting state.
 */
#include "core/sounds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace tovan::core {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Bytes = std::vector<std::uint8_t>;

// Written out as the user reads it, en dash and all.
const std::string kFormatText = "Use an uncompressed 8/16-bit PCM WAV, mono/stereo, 8–192 kHz, up to 10 seconds and 4 MiB";

// RIFF numbers are little-endian, so the lowest byte goes first whatever the byte order of the
// machine.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Overwrites a field in place, to fix up a size or to falsify one. The four bytes at that offset
// must already exist.
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The fields of a fmt chunk in file order; cases fill them by position as tag, channels, rate,
// bits, byte rate and block align. The last two are 64-bit so that -1 can mean "derive it" beside
// any value that fits the file.
struct Format {
  std::uint16_t tag = 1, channels = 1;
  std::uint32_t rate = 22050;
  std::uint16_t bits = 16;
  std::int64_t byte_rate = -1, block_align = -1;  // -1: the consistent value
};

// The ID must have four characters. The size field holds the length without padding: seven bytes
// of data are written as size 7 but take eight bytes.
void add_chunk(Bytes& b, const char* id, const Bytes& data, bool pad = true) {
  b.insert(b.end(), id, id + 4);
  put32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (pad && data.size() % 2 == 1) b.push_back(0);
}

Bytes fmt_chunk(const Format& f, std::size_t extra = 0) {
  // One frame is channels times bits over eight, so 16-bit mono gives 2 and, at 22050 Hz, a byte
  // rate of 44100. An overridden block align also feeds the derived byte rate, so a case that
  // wants only one of them wrong sets both.
  const std::uint16_t align = f.block_align >= 0 ? static_cast<std::uint16_t>(f.block_align)
                                                 : static_cast<std::uint16_t>(f.channels * f.bits / 8);
  const std::uint32_t rate = f.byte_rate >= 0 ? static_cast<std::uint32_t>(f.byte_rate) : f.rate * align;
  Bytes c;
  put16(c, f.tag);
  put16(c, f.channels);
  put32(c, f.rate);
  put32(c, rate);
  put16(c, align);
  put16(c, f.bits);
  // Extra zero bytes make the chunk longer than its 16 standard ones, which a reader has to skip.
  c.resize(c.size() + extra);
  return c;
}

// RIFF header + chunks, the RIFF size fixed up to the total.
Bytes riff(const std::vector<std::pair<const char*, Bytes>>& chunks, bool pad_last = true) {
  // The size stays zero until all chunks are in place. With pad_last false, only the final chunk
  // may end on an odd length without its padding byte.
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    add_chunk(b, chunks[i].first, chunks[i].second, pad_last || i + 1 < chunks.size());
  }
  // The RIFF size leaves out the first eight bytes, the ID and the size field itself.
  set32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
  return b;
}

// The default file is 44 bytes of headers and 2000 of data. The RIFF size sits at offset 4, the
// fmt size at 16 and the data size at 40; the tests that falsify sizes rely on this layout.
Bytes wav(const Format& f = {}, std::size_t data_bytes = 2000) {
  return riff({{"fmt ", fmt_chunk(f)}, {"data", Bytes(data_bytes, 0x80)}});
}

std::string check(const Bytes& b) {
  auto r = validate_wav(b.data(), b.size());
  return r ? "ok" : r.error();
}

TEST(ValidateWav, AcceptsOnlyShortPcm) {
  Bytes wrong_riff = wav();
  wrong_riff[0] = 'X';
  Bytes wrong_wave = wav();
  wrong_wave[11] = 'X';
  Bytes riff_size_short = wav();
  // The correct value is the length minus 8, so minus 9 is exactly one too small.
  set32(riff_size_short, 4, static_cast<std::uint32_t>(riff_size_short.size() - 9));
  Bytes trailing = wav();
  // Seven bytes are too few for another chunk header, which takes eight, so they are skipped.
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7});
  set32(trailing, 4, static_cast<std::uint32_t>(trailing.size() - 8));
  // A chunk whose size reaches past the end, for sizes that wrap a 32-bit sum.
  auto huge_chunk = [](std::uint32_t size) {
    // In 32-bit arithmetic, 0xFFFFFFFF plus the 8 header bytes wraps to 7 and would seem to fit.
    // 0xFFFFFFF8 plus 8 gives 0, as does 0xFFFFFFF7 with its padding byte, so a reader that
    // advanced by that sum would stand still.
    Bytes b = wav();
    b.insert(b.end(), {'J', 'U', 'N', 'K'});
    put32(b, size);
    b.insert(b.end(), {0, 0, 0, 0});
    set32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
    return b;
  };
  Bytes huge_data = wav();
  // The sum is offset 40: the RIFF header, the fmt header, the 16 fmt bytes and the data ID.
  set32(huge_data, 12 + 8 + 16 + 4, 0xFFFFFFFFu);
  Bytes huge_fmt = wav();
  set32(huge_fmt, 16, 0xFFFFFFF0u);

  const Bytes full = wav();
  struct Case {
    std::string name;
    Bytes bytes;
    bool ok;
  };
  // Each refused case aims at one rule. At 8000 Hz, 8-bit mono, ten seconds are 80,000 bytes, and
  // 80,001 is one frame too many. The 24-bit and three-channel files get 3000 bytes, which are
  // whole frames of 3 and 6 bytes, so the length is not what refuses them. For the wrong block
  // align the byte rate is set to 22050 times 4 to match it, leaving only the align itself
  // inconsistent. 2002 bytes of 4-byte frames leave half a frame over.
  const std::vector<Case> cases = {
      {"16-bit mono 22.05 kHz", wav(), true},
      {"8-bit stereo 8 kHz", wav({1, 2, 8000, 8}, 1000), true},
      {"192 kHz", wav({1, 1, 192000, 16}), true},
      {"exactly ten seconds", wav({1, 1, 8000, 8}, 80000), true},
      {"ten seconds and one frame", wav({1, 1, 8000, 8}, 80001), false},
      {"43 bytes", Bytes(full.begin(), full.begin() + 43), false},
      {"empty data", wav({1, 1, 8000, 8}, 0), false},
      {"not RIFF", wrong_riff, false},
      {"not WAVE", wrong_wave, false},
      {"RIFF size one short", riff_size_short, false},
      {"float format", wav({3, 1, 22050, 16}), false},
      {"three channels", wav({1, 3, 22050, 16}, 3000), false},
      {"no channels", wav({1, 0, 22050, 16}), false},
      {"7999 Hz", wav({1, 1, 7999, 16}), false},
      {"192001 Hz", wav({1, 1, 192001, 16}), false},
      {"24-bit", wav({1, 1, 22050, 24}, 3000), false},
      {"byte rate off", wav({1, 1, 22050, 16, 44101, -1}), false},
      {"block align off", wav({1, 1, 22050, 16, 22050 * 4, 4}), false},
      {"data not whole frames", wav({1, 2, 22050, 16}, 2002), false},
      {"fmt under 16 bytes", riff({{"fmt ", Bytes(15, 0)}, {"data", Bytes(100, 0)}}), false},
      {"fmt with extra bytes", riff({{"fmt ", fmt_chunk({}, 2)}, {"data", Bytes(100, 0)}}), true},
      {"two fmt", riff({{"fmt ", fmt_chunk({})}, {"fmt ", fmt_chunk({})}, {"data", Bytes(100, 0)}}), false},
      {"two data", riff({{"fmt ", fmt_chunk({})}, {"data", Bytes(100, 0)}, {"data", Bytes(100, 0)}}), false},
      {"no data", riff({{"fmt ", fmt_chunk({})}, {"LIST", Bytes(100, 0)}}), false},
      {"no fmt", riff({{"LIST", Bytes(100, 0)}, {"data", Bytes(100, 0)}}), false},
      {"odd chunk with pad skipped", riff({{"fmt ", fmt_chunk({})}, {"LIST", Bytes(7, 0)}, {"data", Bytes(100, 0)}}), true},
      {"last odd chunk without pad", riff({{"fmt ", fmt_chunk({1, 1, 8000, 8})}, {"data", Bytes(101, 0)}}, false), true},
      {"fewer than 8 trailing bytes", trailing, true},
      {"chunk size 2^32-1", huge_chunk(0xFFFFFFFFu), false},
      {"chunk size 2^32-8", huge_chunk(0xFFFFFFF8u), false},
      {"chunk size 2^32-9 (odd, padded)", huge_chunk(0xFFFFFFF7u), false},
      {"data size 2^32-1", huge_data, false},
      {"fmt size near 2^32", huge_fmt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.bytes), c.ok ? "ok" : kFormatText) << c.name;
  }
  // Given the bytes directly, the validator answers an oversized sound with the general format
  // text; the shorter text about 4 MiB comes from the player.
  Bytes over = Bytes(kMaxSoundBytes + 1, 0);
  EXPECT_EQ(check(over), kFormatText);
}

// What the injected playback function saw; it can hold a sound "playing" until released.
struct Playback {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> played;  // byte counts
  bool hold = false;
  bool started = false;
  base::Status outcome;

  // The function keeps a pointer to this object, so the object must outlive the player. The tests
  // declare it first, which destroys it last.
  PlayFunction function() {
    return [this](const Bytes& bytes) {
      std::unique_lock<std::mutex> lock(mutex);
      played.push_back(bytes.size());
      started = true;
      changed.notify_all();
      // Waiting releases the mutex, so release() and count() can get in while a sound is held.
      // Without a hold this returns at once.
      changed.wait(lock, [&] { return !hold; });
      return outcome;
    };
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // The time limit turns a sound that never starts into a failure and not a hang. The flag is
  // never reset, so this only waits for the first sound of a test.
  void wait_started() {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return started; }));
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return played.size();
  }
};

class SoundPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process ID and the test name keep parallel runs apart; clearing the folder first removes
    // what an earlier run with the same ID may have left.
    root_ = fs::temp_directory_path() / ("tovan-sounds-" + std::to_string(::getpid()) + "-" + info->name());
    sounds_ = root_ / "sounds";
    config_ = root_ / "config";
    fs::remove_all(root_);
    fs::create_directories(sounds_);
    fs::create_directories(config_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::unique_ptr<SoundPlayer> make(Playback& playback) {
    return std::make_unique<SoundPlayer>(sounds_, config_, playback.function());
  }
  // Reports a failed status and goes on with an empty object, since ASSERT cannot be used in a
  // function that returns a value.
  json::object status(SoundPlayer& player) {
    auto s = player.sound_settings_status();
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? s->as_object() : json::object();
  }
  // Waits until the playback thread has finished the sound it has.
  void wait_idle(SoundPlayer& player) {
    // Polls 500 times at 10 ms, about five seconds, and then returns without failing; the checks
    // after the call have to notice a sound that is still playing.
    for (int i = 0; i < 500 && status(player).at("playing").as_bool(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  fs::path root_;
  fs::path sounds_;
  fs::path config_;
};

TEST_F(SoundPlayerTest, ListsPlainWavFilesSortedWithoutCase) {
  write(sounds_ / "b.wav", wav());
  write(sounds_ / "A.WAV", wav());
  write(sounds_ / "c.Wav", wav());
  // A bare extension without a name is not listed, and neither are the other extension, the folder
  // and the symbolic link below, even though the link points to a valid file in the same folder.
  write(sounds_ / ".wav", wav());
  write(sounds_ / "notes.txt", {});
  write(sounds_ / "x.wave", wav());
  fs::create_directory(sounds_ / "folder.wav");
  fs::create_symlink(sounds_ / "b.wav", sounds_ / "link.wav");
  Playback playback;
  auto player = make(playback);
  const json::object s = status(*player);
  EXPECT_EQ(base::write_compact(s.at("files")), R"(["A.WAV","b.wav","c.Wav"])");
  // Calm.wav is the default and is absent here.
  EXPECT_EQ(s.at("selected"), json::value(nullptr));
  EXPECT_EQ(s.at("error"), json::value("Selected sound is missing"));
  // Nine characters are just the opening brace and the first key, so this fixes error as the first
  // member in stored order.
  EXPECT_EQ(base::write_compact_in_stored_order(json::value(s)).substr(0, 9), R"({"error":)");
}

TEST_F(SoundPlayerTest, PreviewPlaysOnceAndDropsASecondDuringPlayback) {
  const Bytes calm = wav();
  write(sounds_ / "Calm.wav", calm);
  Playback playback;
  // Holding the first sound makes the overlap certain: the second request below arrives while it
  // is still playing and is dropped, not queued.
  playback.hold = true;
  auto player = make(playback);
  EXPECT_EQ(status(*player).at("selected"), json::value("Calm.wav"));
  player->play_notification_sound();
  playback.wait_started();
  EXPECT_TRUE(status(*player).at("playing").as_bool());
  player->play_notification_sound();
  playback.release();
  wait_idle(*player);
  // One entry of 2044 bytes: the file was handed over whole, headers included, and only once.
  EXPECT_EQ(playback.played, std::vector<std::size_t>{calm.size()});
  player->play_notification_sound();
  // This works only if the player reports itself as playing before the request returns; otherwise
  // the wait could end before the sound had begun.
  wait_idle(*player);
  EXPECT_EQ(playback.count(), 2u);
}

TEST_F(SoundPlayerTest, PlaybackFailureIsTheStatusError) {
  write(sounds_ / "Calm.wav", wav());
  Playback playback;
  // The text returned by the playback function must appear in the status unchanged.
  playback.outcome = base::fail("No audio output: Connection refused");
  auto player = make(playback);
  player->play_notification_sound();
  playback.wait_started();
  wait_idle(*player);
  EXPECT_EQ(status(*player).at("error"), json::value("No audio output: Connection refused"));
}

TEST_F(SoundPlayerTest, SelectionIsStoredAndABadOneChangesNothing) {
  write(sounds_ / "Calm.wav", wav());
  // Twice the data of the other sound, so the byte count seen by the playback function tells which
  // file was played.
  write(sounds_ / "Chime.wav", wav({}, 4000));
  Playback playback;
  auto player = make(playback);
  auto chosen = player->select_sound(std::string("Chime.wav"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->at("selected"), json::value("Chime.wav"));
  // The stored file is compared exactly, with its two-space indentation and no newline at the end.
  EXPECT_EQ(*base::read_file(config_ / "notification-sound.json"), "{\n  \"fileName\": \"Chime.wav\"\n}");

  struct Case {
    std::string file;
    std::string text;
  };
  // The name is acceptable and the target lies outside the folder, so the refusal has to come from
  // where the link leads.
  fs::create_symlink("/etc/hostname", sounds_ / "out.wav");
  write(sounds_ / "bad.wav", Bytes(100, 0));
  // The first four names are refused by their form alone. None of those files exists, yet the
  // answer is not that the sound is missing, so the name is checked before the disk.
  for (const auto& c : std::vector<Case>{{"../x.wav", "Choose a WAV filename from the sounds folder"},
                                         {"a/b.wav", "Choose a WAV filename from the sounds folder"},
                                         {"C:x.wav", "Choose a WAV filename from the sounds folder"},
                                         {"Calm.mp3", "Choose a WAV filename from the sounds folder"},
                                         {"gone.wav", "Selected sound is missing"},
                                         {"out.wav", "Sound must be inside the sounds folder"},
                                         {"bad.wav", kFormatText}}) {
    auto refused = player->select_sound(c.file);
    ASSERT_FALSE(refused) << c.file;
    EXPECT_EQ(refused.error(), c.text) << c.file;
  }
  // None of the seven refusals may have replaced the earlier choice, and the sound played next
  // confirms it.
  EXPECT_EQ(status(*player).at("selected"), json::value("Chime.wav"));
  player->play_notification_sound();
  playback.wait_started();
  wait_idle(*player);
  EXPECT_EQ(playback.played, std::vector<std::size_t>{wav({}, 4000).size()});

  // No name means silence, which is a choice of its own and is stored as null.
  auto silent = player->select_sound(std::nullopt);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->at("selected"), json::value(nullptr));
  EXPECT_EQ(*base::read_file(config_ / "notification-sound.json"), "{\n  \"fileName\": null\n}");
  player->play_notification_sound();
  // There is no event to wait for when nothing should happen, so the test gives a wrongly started
  // sound 50 ms to show itself. The count of 1 is the earlier sound.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(playback.count(), 1u);
}

TEST_F(SoundPlayerTest, HostileFilesAreRefusedWithoutPlaying) {
  // Sizes over the limit are refused from the opened file's size, before reading: a 4 GiB sparse
  // file answers at once.
  {
    std::ofstream big(sounds_ / "big.wav", std::ios::binary);
    // Writing one byte at the last position makes the file exactly 2^32 bytes long without filling
    // the disk. Cut down to 32 bits, that size would read as 0.
    big.seekp((std::int64_t{4} << 30) - 1);
    big.put('\0');
  }
  Bytes five(5 * 1024 * 1024, 0);
  write(sounds_ / "five.wav", five);
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo((sounds_ / "pipe.wav").c_str(), 0600), 0);
  Bytes wrapping = wav();
  // Offset 16 is the fmt size. Adding the 8 header bytes to it in 32 bits would wrap to 4.
  set32(wrapping, 16, 0xFFFFFFFCu);
  write(sounds_ / "wrap.wav", wrapping);

  Playback playback;
  auto player = make(playback);
  struct Case {
    std::string file;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"big.wav", "WAV files must be at most 4 MiB"},
                                         {"five.wav", "WAV files must be at most 4 MiB"},
                                         {"pipe.wav", "Selected sound is not a regular file"},
                                         {"wrap.wav", kFormatText}}) {
    // Runs on another thread so that a selection blocked on the FIFO is reported after five
    // seconds.
    auto answer = std::async(std::launch::async, [&] { return player->select_sound(c.file); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.file;
    auto refused = answer.get();
    ASSERT_FALSE(refused) << c.file;
    EXPECT_EQ(refused.error(), c.text) << c.file;
  }
  player->play_notification_sound();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(playback.count(), 0u);
}

TEST_F(SoundPlayerTest, StoredChoiceIsCheckedAtStart) {
  ASSERT_EQ(::mkfifo((sounds_ / "pipe.wav").c_str(), 0600), 0);
  // The default sound is present and valid, so a null selection below is a result of the stored
  // choice and not of a missing file.
  write(sounds_ / "Calm.wav", wav());
  struct Case {
    std::string stored;
    json::value selected;
    json::value error;
  };
  // A null, a number or an array in place of the expected object all mean silence without an
  // error. Only a name that was given and refused leaves an error text.
  for (const auto& c : std::vector<Case>{
           {R"({"fileName":"../x.wav"})", nullptr, "Choose a WAV filename from the sounds folder"},
           {R"({"fileName":"pipe.wav"})", nullptr, "Selected sound is not a regular file"},
           {R"({"fileName":null})", nullptr, nullptr},
           {R"({"fileName":3})", nullptr, nullptr},
           {R"(["Calm.wav"])", nullptr, nullptr},
           {R"({"fileName":"Calm.wav"})", "Calm.wav", nullptr}}) {
    // Written before the player is made, because the stored choice is read during construction.
    write(config_ / "notification-sound.json", Bytes(c.stored.begin(), c.stored.end()));
    Playback playback;
    auto made = std::async(std::launch::async, [&] { return make(playback); });
    ASSERT_EQ(made.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.stored;
    auto player = made.get();
    const json::object s = status(*player);
    EXPECT_EQ(s.at("selected"), c.selected) << c.stored;
    EXPECT_EQ(s.at("error"), c.error) << c.stored;
    player->play_notification_sound();
    if (c.selected.is_null()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(playback.count(), 0u) << c.stored;
    }
    // Lets the valid choice finish playing before the player and its playback record are
    // destroyed.
    wait_idle(*player);
  }
}

TEST_F(SoundPlayerTest, ShippedSoundsAreValid) {
  const fs::path shipped = fs::path(TOVAN_SOURCE_DIR) / "resources" / "sounds";
  std::size_t count = 0;
  // Every file in the folder must be a valid sound, so anything else placed there fails this test.
  for (const auto& entry : fs::directory_iterator(shipped)) {
    auto bytes = base::read_file(entry.path());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(check(Bytes(bytes->begin(), bytes->end())), "ok") << entry.path();
    ++count;
  }
  // This is the sound used when no choice is stored. The count below also guards against a folder
  // so empty that the loop checks next to nothing.
  EXPECT_TRUE(fs::exists(shipped / "Calm.wav"));
  EXPECT_GT(count, 1u);
}

}  // namespace
}  // namespace tovan::core
