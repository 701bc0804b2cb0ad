// Popups against python3-dbusmock's notification daemon on this test's private session bus: what
// reaches the server, clicks and closes coming back as its signals, and a missing or mute server.

#include "desktop/platform/desktop_notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/sounds.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/support/desktop_services.h"

namespace tovan::desktop::platform {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeCore;
using testing::FakeShell;

// Runs the default main context until the check passes or the time is up.
bool pump_until(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The check runs before the deadline is looked at, so a condition that already holds returns at
  // once, whatever the limit. A check that can't pass turns the call into a fixed wait that keeps
  // serving the loop, which the tests use to give an unwanted event time to show up.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Doesn't block when no source is ready: some checks depend on the playback thread or on a
    // fresh question to the bus, and neither has to wake this context.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Connects at the first call and keeps that one connection for the rest of the process, so callers
// must not unref it.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Asks the bus anew each time, so it can serve as the check for a server appearing as well as for
// one going away.
bool name_owned() { return tovan::test::notification_server_present(session_bus()); }

// python3-dbusmock serving org.freedesktop.Notifications; every call is recorded by the mock.
class MockServer {
 public:
  // Returns once the name has an owner, so a test may create its notifications right after this
  // line. A server that doesn't appear is recorded as a failure, but the test goes on.
  explicit MockServer(std::vector<std::string> command) : pid_(test::start_quietly(std::move(command))) {
    EXPECT_TRUE(pump_until(name_owned)) << "the mock server did not appear";
  }
  static MockServer daemon(const std::string& capabilities) {
    return MockServer(test::notification_mock_command(capabilities));
  }
  // The source is left with -1, which its destructor skips, so the process is stopped by just one
  // owner.
  MockServer(MockServer&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ~MockServer() {
    if (pid_ <= 0) return;
    test::stop_process(pid_);
    // The name is released some time after the process is told to stop. Waiting here keeps the
    // next MockServer from taking the old owner for its own, and lets the test without a server
    // start with a free name.
    pump_until([] { return !name_owned(); }, std::chrono::seconds(5));
  }

  // The caller owns the returned value and must unref it.
  GVariant* mock_call(const char* method, GVariant* parameters) {
    return test::notification_mock_call(session_bus(), method, parameters);
  }
  std::vector<test::NotifyCall> notified() { return test::notify_calls(session_bus()); }

  // `default` is the action key the popups are sent with, so this stands for a click on the popup
  // itself. The id is the one the server gave in its reply to Notify.
  void click(std::uint32_t id) {
    EXPECT_TRUE(test::emit_notification_signal(session_bus(), "ActionInvoked", "us",
                                               {g_variant_new_uint32(id), g_variant_new_string("default")}));
  }
  void close(std::uint32_t id) {
    EXPECT_TRUE(test::emit_notification_signal(session_bus(), "NotificationClosed", "uu",
                                               {g_variant_new_uint32(id), g_variant_new_uint32(2)}));
  }

 private:
  pid_t pid_ = -1;
};

// Builds the smallest useful sound: a 44-byte header for 8-bit mono at 8000 samples a second, then
// 100 samples of 0x80, the silent midpoint of unsigned 8-bit audio. That lasts 12.5 ms, so waits
// for the end of playback stay short. The data length in the header is the same 100 as in the
// resize; change both together.
std::vector<std::uint8_t> short_wav() {
  std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                 1,   0,   1,   0,   0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 'd', 'a', 't', 'a',
                                 100, 0,   0,   0};
  b.resize(b.size() + 100, 0x80);
  // The RIFF size leaves out the first 8 bytes: 144 - 8 = 136, stored little-endian as 0x88, 0, 0,
  // 0.
  const auto size = static_cast<std::uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return b;
}

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  // Both variables must be set before the first use of GLib's user folders or settings, because
  // GLib looks them up once and keeps the result for the process.
  static void SetUpTestSuite() {
    // The desktop entry for the identity goes into the user's data folder: this run's own.
    xdg_ = fs::temp_directory_path() / ("tovan-popups-xdg-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", xdg_.c_str(), 1);
    // Desktop settings live in memory for this run, never in the user's own.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  // The folder is shared by the whole suite, so a desktop entry written in one test is still there
  // in the next.
  static void TearDownTestSuite() { fs::remove_all(xdg_); }

  // The process id and the test name keep parallel runs apart, and the folder is cleared first in
  // case an earlier process left one with the same name.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("tovan-popups-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sounds");
    fs::create_directories(root_ / "config");
    const auto wav = short_wav();
    std::ofstream(root_ / "sounds" / "Calm.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    // The player gets a callback that counts in place of real audio output. It reports success, so
    // a sound that reaches this point counts as played.
    sounds_ = std::make_shared<core::SoundPlayer>(root_ / "sounds", root_ / "config",
                                                  [this](const std::vector<std::uint8_t>&) -> base::Status {
                                                    // The callback runs on the playback thread while the
                                                    // test reads the count on the main one.
                                                    std::lock_guard lock(mutex_);
                                                    ++played_;
                                                    return {};
                                                  });
  }
  void TearDown() override {
    // The order matters: the notifications go first so that they start no further sound, then the
    // player once it is idle, because its callback uses `mutex_` and `played_`, and last the
    // folder it reads its sounds from.
    notifications_.reset();
    // The playback thread may still be finishing a sound that refers to this fixture.
    pump_until([&] { return !sounds_->sound_settings_status()->at("playing").as_bool(); });
    sounds_.reset();
    fs::remove_all(root_);
  }

  // Creates the object under test and drops the one before it, so an earlier returned reference is
  // dead after a second call. Tests that need a server start it first. The `data` folder is not
  // made by SetUp.
  Notifications& make() {
    notifications_ = create_desktop_notifications({shell_, core_, sounds_, root_ / "data", "/usr/bin/tovan-chat"});
    return *notifications_;
  }
  int played() {
    std::lock_guard lock(mutex_);
    return played_;
  }
  // The answer comes through a callback that may run later from the main loop, hence the pumping.
  // A failed or absent answer gives an empty object, on which a caller's `at` throws.
  json::object status() {
    std::optional<base::Result<json::value>> answer;
    notifications_->notification_status([&](base::Result<json::value> a) { answer = std::move(a); });
    EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
    return answer && *answer ? (**answer).as_object() : json::object();
  }
  // The outer optional is empty when no answer came in time; the Result inside tells whether the
  // popup was accepted. Callers therefore test both, as in `answer && *answer`.
  std::optional<base::Result<json::value>> test_popup() {
    std::optional<base::Result<json::value>> answer;
    notifications_->test_notification([&](base::Result<json::value> a) { answer = std::move(a); });
    EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
    return answer;
  }

  static inline fs::path xdg_;
  fs::path root_;
  FakeShell shell_;
  std::shared_ptr<FakeCore> core_ = std::make_shared<FakeCore>(fs::temp_directory_path());
  std::shared_ptr<core::SoundPlayer> sounds_;
  std::shared_ptr<Notifications> notifications_;
  // Guards `played_`, which the playback thread changes.
  std::mutex mutex_;
  int played_ = 0;
};

TEST_F(DesktopNotificationsTest, TextReachesTheServerAsPlainTextOrEscapedForMarkup) {
  // Title and body are JSON values so that a row can hold something other than a string; a null
  // body means the key is left out of the item.
  struct Case {
    std::string capabilities;
    json::value title, body;
    std::string summary, shown_body;
  };
  const std::string big(1'000'000, 'x');
  // The first two rows send the same text: the body is escaped only if the server announces
  // `body-markup`, while the summary stays plain in both. Later rows show that tags arrive as
  // visible text, that control characters and the noncharacters U+FFFE and U+FFFF are dropped but
  // a tab is kept, that a numeric title and an absent body get default texts, and that direction
  // marks and a body of a million characters pass unchanged.
  const std::vector<Case> cases = {
      {"body body-markup", "a<b & 'c'", "a<b & 'c'", "a<b & 'c'", "a&lt;b &amp; &#39;c&#39;"},
      {"body", "a<b & 'c'", "a<b & 'c'", "a<b & 'c'", "a<b & 'c'"},
      {"body body-markup", "<b>x</b>", "<b>x</b><a href=\"https://x.test\">y</a><img src=\"file:///etc/passwd\">",
       "<b>x</b>",
       "&lt;b&gt;x&lt;/b&gt;&lt;a href=&quot;https://x.test&quot;&gt;y&lt;/a&gt;&lt;img src=&quot;file:///etc/passwd&quot;&gt;"},
      {"body", "bell\x07 and \xEF\xBF\xBF", "tab\tkept\x07\xEF\xBF\xBE", "bell and ", "tab\tkept"},
      {"body", 5, nullptr, "Tovan Chat", "New message"},
      {"body body-markup", "\u202Eevil\u202C <i>Mallory</i>", json::value(std::string_view(big)),
       "\u202Eevil\u202C <i>Mallory</i>", big},
  };
  for (const auto& c : cases) {
    // One server for each row, since the capabilities are fixed when the mock starts.
    MockServer server = MockServer::daemon(c.capabilities);
    auto& notifications = make();
    json::object item{{"roomId", "!r:x"}, {"eventId", "$e"}, {"title", c.title}};
    if (!c.body.is_null()) item["body"] = c.body;
    notifications.show_message_notification(json::array{item}, core_->epoch());
    std::vector<test::NotifyCall> seen;
    // The list is assigned inside the check, so the assertions below look at the very answer that
    // ended the wait.
    ASSERT_TRUE(pump_until([&] { return !(seen = server.notified()).empty(); })) << c.summary;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].summary, c.summary);
    EXPECT_EQ(seen[0].body, c.shown_body) << c.summary;
    EXPECT_EQ(seen[0].desktop_entry, "io.tovanchat.desktop");
    // The server is asked to stay silent because the program plays the chosen sound itself,
    // through `sounds_`.
    EXPECT_TRUE(seen[0].suppress_sound);
    EXPECT_EQ(seen[0].actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(seen[0].icon, (root_ / "data" / "notification-icon.png").string());
    // The popup icon: a 1024 × 1024 PNG with an alpha channel.
    std::ifstream png(seen[0].icon, std::ios::binary);
    // 26 bytes reach just far enough: an 8-byte signature, the 8-byte start of the IHDR chunk,
    // width at 16, height at 20, bit depth at 24 and colour type at 25, where 6 means RGB with
    // alpha.
    std::string head(26, '\0');
    png.read(head.data(), 26);
    // PNG stores its numbers with the highest byte first.
    auto be32 = [&](int at) {
      return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
             (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
    };
    EXPECT_TRUE(png.good() && head.substr(1, 3) == "PNG" && be32(16) == 1024 && be32(20) == 1024 && head[25] == 6)
        << seen[0].icon;
    ASSERT_TRUE(pump_until([&] { return played() > 0; }));
    pump_until([&] { return !sounds_->sound_settings_status()->at("playing").as_bool(); });
    // Dropped while this row's server is still running; the next row then starts with a new object
    // that has to ask the new server for its capabilities.
    notifications_.reset();
  }
}

// Popup ids follow the order of the items: id 1 belongs to `!r0:x` and id 2 to `!r1:x`. With 65
// sent, id 1 does nothing and id 2 still opens its room, so the latest 64 are remembered.
TEST_F(DesktopNotificationsTest, ClickOfTheCurrentEpochOpensTheItemAndOldOnesDoNothing) {
  MockServer server = MockServer::daemon("body");
  auto& notifications = make();
  // 65 popups inside 120 s: the first is forgotten.
  json::array items;
  for (int i = 0; i < 65; ++i) items.push_back(json::object{{"roomId", "!r" + std::to_string(i) + ":x"}, {"title", "t"}, {"body", "b"}});
  notifications.show_message_notification(items, core_->epoch());
  ASSERT_TRUE(pump_until([&] { return server.notified().size() == 65; }));
  // The server having the calls is not enough: the program must have counted them as submitted too
  // before a click can be expected to match.
  ASSERT_TRUE(pump_until([&] { return status().at("submitted") == json::value(65); }));

  server.click(1);  // the mock numbers its popups from 1
  server.click(2);
  ASSERT_TRUE(pump_until([&] { return shell_.events_named("notification-open").size() == 1; }));
  // Gives a second event, wrongly caused by the click on popup 1, 200 ms to arrive before the
  // count is checked.
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  auto opened = shell_.events_named("notification-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].payload.at("roomId"), json::value("!r1:x"));
  EXPECT_EQ(opened[0].payload.at("epoch"), json::value(core_->epoch()));
  // One click brings the window up once, by a single call that both restores and focuses it.
  EXPECT_EQ(shell_.shows(), (std::vector<std::string>{"unminimize,focus"}));

  // A closed popup is forgotten; a popup of an older account epoch does nothing.
  server.close(3);
  // Lets the close signal be handled before the click on the same id follows.
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  server.click(3);
  // Popup 4 is neither closed nor clicked so far, so the changed epoch is the one thing that can
  // stop it from opening.
  core_->epoch_value = core_->epoch() + 1;
  server.click(4);
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(shell_.events_named("notification-open").size(), 1u);
  EXPECT_EQ(shell_.shows().size(), 1u);
}

TEST_F(DesktopNotificationsTest, WithoutAServerTheTestFailsAndMessagesStillPlay) {
  // Holds because each MockServer waits in its destructor for the name to be released.
  ASSERT_FALSE(name_owned());
  auto& notifications = make();
  const json::object before = status();
  // Null stands for a setting that can't be known without a server. `blockedReason` is absent
  // here, whereas with a server the key is there and null when nothing blocks.
  EXPECT_EQ(before.at("setting"), json::value(nullptr));
  EXPECT_EQ(before.at("availabilityError"), json::value("No notification service is running on this desktop"));
  EXPECT_EQ(before.at("platform"), json::value("linux"));
  EXPECT_FALSE(before.contains("blockedReason"));

  auto answer = test_popup();
  ASSERT_TRUE(answer && !*answer);
  // `rfind` with position 0 tests for a prefix; the rest of the text is the reason and is not
  // fixed here.
  EXPECT_EQ(answer->error().rfind("The desktop refused a popup notification: ", 0), 0u) << answer->error();
  const json::object after = status();
  EXPECT_EQ(after.at("failed"), json::value(1));
  EXPECT_EQ(after.at("lastError"), json::value(answer->error()));
  ASSERT_EQ(shell_.events_named("notification-error").size(), 1u);
  EXPECT_EQ(shell_.events_named("notification-error")[0].payload, json::value(answer->error()));
  // A sound would start on another thread, so the zero count only means something after a short
  // wait.
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(played(), 0);

  // Unlike the test popup, a message plays its sound even when the popup fails. The failure is
  // still reported, which makes the second error event.
  notifications.show_message_notification(json::array{json::object{{"title", "t"}, {"body", "b"}}}, core_->epoch());
  ASSERT_TRUE(pump_until([&] { return played() == 1; }));
  ASSERT_TRUE(pump_until([&] { return shell_.events_named("notification-error").size() == 2; }));
}

TEST_F(DesktopNotificationsTest, ServerAnswersGiveTheStatusAndTheTestPopup) {
  MockServer server = MockServer::daemon("body");
  // A stale icon is replaced; the desktop entry for the identity is written once, hidden and marked as ours.
  const fs::path icon = root_ / "data" / "notification-icon.png";
  // The folder is made here because the stale file has to exist before make() runs.
  fs::create_directories(icon.parent_path());
  std::ofstream(icon) << "stale";
  make();
  // `stale` is 5 bytes long, so more than 100 means that the file was written anew, and already by
  // the time make() returned.
  EXPECT_GT(fs::file_size(icon), 100u);
  // The file name is the identity `io.tovanchat.desktop` plus the usual `.desktop` ending, hence
  // the doubled word.
  std::ifstream entry(xdg_ / "applications" / "io.tovanchat.desktop.desktop");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string entry_text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  // The newlines on both sides make the search match a whole line, not part of a longer one.
  EXPECT_NE(entry_text.find("\nNoDisplay=true\n"), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("\nX-TovanChat-Generated=true\n"), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("\nExec=\"/usr/bin/tovan-chat\"\n"), std::string::npos) << entry_text;
  const json::object s = status();
  EXPECT_EQ(s.at("setting"), json::value(0));
  EXPECT_EQ(s.at("blockedReason"), json::value(nullptr));
  EXPECT_EQ(s.at("registered"), json::value(true));
  // Only the type is checked, as the value depends on the desktop the test runs on.
  EXPECT_TRUE(s.at("settingsPanel").is_bool());
  auto answer = test_popup();
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error() : "");
  EXPECT_EQ(**answer, json::value(nullptr));
  auto seen = server.notified();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].summary, "Tovan Chat notification test");
  EXPECT_EQ(seen[0].body, "Check for this popup and your chosen sound.");
  ASSERT_TRUE(pump_until([&] { return played() == 1; }));
  EXPECT_EQ(status().at("submitted"), json::value(1));
}

TEST_F(DesktopNotificationsTest, GnomesSwitchForTheProgramBlocksItsPopups) {
  MockServer server = MockServer::daemon("body");
  make();
  GSettings* settings = test::gnome_notification_switch();
  ASSERT_NE(settings, nullptr) << "gsettings-desktop-schemas is missing";
  const std::string blocked = "Notifications are turned off for Tovan Chat in your desktop settings.";
  // The switch is read at every popup: off, on, and off again. `sent` counts every Notify so far.
  struct Case {
    bool enabled;
    json::value setting, reason;
    std::size_t sent;
  };
  // `sent` is a running total: the blocked first row leaves it at 0, the allowed one raises it to
  // 1, and the blocked third leaves it at 1. All rows share one notifications object, so a switch
  // value read once and kept would fail here.
  for (const auto& c : std::vector<Case>{{false, 1, json::value(blocked), 0}, {true, 0, nullptr, 1},
                                         {false, 1, json::value(blocked), 1}}) {
    g_settings_set_boolean(settings, "enable", c.enabled ? TRUE : FALSE);
    const json::object s = status();
    EXPECT_EQ(s.at("setting"), c.setting) << c.enabled;
    EXPECT_EQ(s.at("blockedReason"), c.reason) << c.enabled;
    auto answer = test_popup();
    ASSERT_TRUE(answer) << c.enabled;
    // Folds success and failure into one string, so that a single comparison covers both outcomes.
    EXPECT_EQ(*answer ? std::string("shown") : answer->error(), c.enabled ? "shown" : blocked);
    EXPECT_EQ(server.notified().size(), c.sent) << c.enabled;
  }
  g_object_unref(settings);
}

// Follows a blocked popup through the counters, the error events, the sound and the server, for a
// test popup and then for a message.
TEST_F(DesktopNotificationsTest, APopupTheDesktopBlocksIsNotSentAndCountsAsFailed) {
  MockServer server = MockServer::daemon("body");
  auto& notifications = make();
  GSettings* settings = test::gnome_notification_switch();
  ASSERT_NE(settings, nullptr) << "gsettings-desktop-schemas is missing";
  // Set explicitly, because a value in the memory backend outlives the GSettings object it was
  // written through.
  g_settings_set_boolean(settings, "enable", FALSE);
  const std::string blocked = "Notifications are turned off for Tovan Chat in your desktop settings.";

  // The test popup: refused with the reason, counted, told to the page, and without its sound.
  auto answer = test_popup();
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), blocked);
  json::object s = status();
  EXPECT_EQ(s.at("failed"), json::value(1));
  EXPECT_EQ(s.at("submitted"), json::value(0));
  EXPECT_EQ(s.at("lastError"), json::value(blocked));
  ASSERT_EQ(shell_.events_named("notification-error").size(), 1u);
  EXPECT_EQ(shell_.events_named("notification-error")[0].payload, json::value(blocked));
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(played(), 0);

  // A message popup: not sent either, but its sound still plays.
  notifications.show_message_notification(json::array{json::object{{"title", "t"}, {"body", "b"}}}, core_->epoch());
  ASSERT_TRUE(pump_until([&] { return played() == 1; }));
  ASSERT_TRUE(pump_until([&] { return shell_.events_named("notification-error").size() == 2; }));
  // Both kinds of blocked popup count as failed, and neither reached the mock.
  EXPECT_EQ(status().at("failed"), json::value(2));
  EXPECT_TRUE(server.notified().empty());

  // Switched on again, the next popup goes out.
  g_settings_set_boolean(settings, "enable", TRUE);
  auto shown = test_popup();
  ASSERT_TRUE(shown && *shown) << (shown && !*shown ? shown->error() : "");
  EXPECT_EQ(server.notified().size(), 1u);
  // Only the popup sent after the switch came back on counts as submitted.
  EXPECT_EQ(status().at("submitted"), json::value(1));
  g_object_unref(settings);
}

TEST_F(DesktopNotificationsTest, AServerThatNeverAnswersLeavesTheLoopRunning) {
  // A bare mock object that owns the name but has no notification methods of its own; the one it
  // needs is added below.
  MockServer server({"/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.Notifications",
                     "/org/freedesktop/Notifications", "org.freedesktop.Notifications"});
  // The added method sleeps 8 s before it returns an empty list, longer than the program is
  // expected to wait for an answer.
  GVariant* added = server.mock_call(
      "AddMethod", g_variant_new("(sssss)", "", "GetCapabilities", "", "as", "__import__('time').sleep(8); ret = []"));
  ASSERT_NE(added, nullptr);
  g_variant_unref(added);
  make();
  std::optional<base::Result<json::value>> answer;
  const auto started = std::chrono::steady_clock::now();
  notifications_->test_notification([&](base::Result<json::value> a) { answer = std::move(a); });
  // The call must return before it has an outcome; an answer here would mean that it had blocked.
  EXPECT_FALSE(answer.has_value());
  // The loop goes on serving other sources while the call waits for its time-out.
  int ticks = 0;
  const guint timer = g_timeout_add(50, [](gpointer data) -> gboolean { return ++*static_cast<int*>(data), G_SOURCE_CONTINUE; }, &ticks);
  // The limit lies above the 8 s sleep, so an answer that came only after the sleep would still be
  // seen.
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }, std::chrono::seconds(9)));
  // The source writes through the address of the local `ticks`, so it is stopped once the wait is
  // over.
  g_source_remove(timer);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the failure came from a time-out and not from an immediate refusal.
  // In 4.5 s a 50 ms timer can fire about 90 times; asking for more than 40 leaves room for a slow
  // machine but fails if the loop stood still.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_GT(ticks, 40);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().rfind("The desktop refused a popup notification: ", 0), 0u);
  EXPECT_EQ(played(), 0);
}

}  // namespace
}  // namespace tovan::desktop::platform
