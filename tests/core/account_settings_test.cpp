// "personalSettings", "readiness", "diagnostics" and "emojiUsage" over real vault files and a
// scripted bridge: what each stores in vault.bin, what the snapshot's features show, and that a
// refusal leaves vault.bin's bytes as they were.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "base/json.h"
#include "core/account_commands.h"
#include "core/command_dispatch.h"
#include "core/account_settings.h"
#include "tests/core/core_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// Compared below with the error of four operations run for an account whose epoch the application
// has moved past.
constexpr std::string_view kObsolete = "The active account changed; obsolete operation discarded";

// Pastes `start` into the JSON as raw text, so a caller can pass `6e2`, `null` or a quoted `"600"`
// and have the parser choose the kind. `extra` goes in just before the closing brace and so must
// begin with a comma. The defaults, 1320 to 420, are 22:00 to 07:00, a valid span that crosses
// midnight.
json::value settings(std::string_view start = "1320", std::string_view extra = "") {
  return json_of(R"({"quietEnabled":true,"quietStartMinutes":)" + std::string(start) +
                 R"(,"quietEndMinutes":420,"sendTyping":true,"publicReceipts":false)" + std::string(extra) + "}");
}

// Gives the tests three views of the same state: the raw bytes of vault.bin, its content through
// `vault_file()`, and what the snapshot shows from the running application. Comparing them tells a
// change in memory from one that reached the disk.
class AccountSettings : public InstalledAccount {
 protected:
  std::string vault_bytes() {
    auto folder = account->vault.with([](core::AccountVault& vault) { return vault.folder; }).value();
    std::ifstream in(folder / "vault.bin", std::ios::binary);
    if (!in) return "<none>";
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // A failed snapshot is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The null returned then makes a following `at()` throw.
  json::value features() {
    auto snapshot = command("snapshot", json::object());
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? snapshot->at("features") : json::value();
  }
  // `stored` must stay in a local because `entry` points into it; the return copies the entry out.
  // The `<absent>` text keeps a missing entry apart from a stored null.
  json::value usage_of(std::string_view key) {
    const json::value stored = vault_file();
    const json::value* entry = base::member(base::member(stored, "emojiUsage"), key);
    return entry != nullptr ? *entry : json::value("<absent>");
  }
  // Counts by name, so bridge calls made for other reasons do not disturb the result. Each
  // comparison adds 0 or 1.
  std::size_t calls_of(std::string_view name) {
    std::size_t count = 0;
    for (const auto& call : bridge->calls()) count += call.name == name;
    return count;
  }
};

TEST_F(AccountSettings, SettingsGoToTheMetadataRoomThenTheVault) {
  bridge->answer("metadataWrite", json_of(R"({"roomId":"!m:example.org","eventId":"$w"})"));
  // 1439 is the last minute of a day and the largest start accepted; the next test has 1440
  // refused. The unknown member `note` must come through unchanged in the answer, the room, the
  // vault and the snapshot.
  const json::value sent = settings("1439", R"(,"note":"extra members travel too")");
  auto stored = command("personalSettings", json::object{{"settings", sent}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, sent);
  const auto calls = bridge->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.name, "metadataWrite");
  const json::string& transaction = call.payload.at("transactionId").as_string();
  // The id must be 32 lowercase hex digits, which is 128 bits. Only its form is checked, not its
  // value.
  EXPECT_EQ(transaction.size(), 32u);
  EXPECT_EQ(std::string(transaction).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(call.payload.at("data"), (json::object{{"kind", "settings"}, {"settings", sent}}));
  EXPECT_EQ(vault_file().at("settings"), sent);
  EXPECT_EQ(features().at("settings"), sent);
}

TEST_F(AccountSettings, SettingsThatFailTheirChecksOrTheMetadataWriteStoreNothing) {
  bridge->answer("metadataWrite", json::object());
  // Stores a good set first, so that `before` holds known settings and a refusal has something it
  // could wrongly overwrite.
  ASSERT_TRUE(command("personalSettings", json::object{{"settings", settings()}}));
  const std::string before = vault_bytes();
  // Drops the write made for the baseline; the count of zero further down then speaks for the
  // refused payloads alone.
  bridge->clear_calls();
  struct Case {
    json::value payload;
    std::string expected;
  };
  std::vector<Case> cases;
  // 1440 and -1 lie just outside the range of 0 to 1439. `6e2` and `600.0` equal 600 in value, but
  // Boost.JSON parses them as doubles, so they are refused for their kind.
  for (std::string_view start : {"1440", "-1", "10.5", "6e2", "600.0", R"("600")", "null", "true"}) {
    cases.push_back({json::object{{"settings", settings(start)}}, "Invalid quiet hours"});
  }
  // A missing end, settings that are an array and a payload without settings share one text. The
  // array also lacks the three bools, yet the quiet hours are what gets reported, so that check
  // comes before the one for the bools.
  json::value missing_end = settings();
  missing_end.as_object().erase("quietEndMinutes");
  cases.push_back({json::object{{"settings", missing_end}}, "Invalid quiet hours"});
  cases.push_back({json::object{{"settings", json::array()}}, "Invalid quiet hours"});
  cases.push_back({json::object(), "Invalid quiet hours"});
  for (std::string_view key : {"quietEnabled", "sendTyping", "publicReceipts"}) {
    // The number 1 does not pass for true, and a missing bool gets no default: both are refused
    // with the same text.
    json::value wrong = settings();
    wrong.as_object()[key] = 1;
    cases.push_back({json::object{{"settings", wrong}}, "Invalid personal setting"});
    json::value absent = settings();
    absent.as_object().erase(key);
    cases.push_back({json::object{{"settings", absent}}, "Invalid personal setting"});
  }
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(text_of(command("personalSettings", payload)), expected) << json::serialize(payload);
  }
  // All 17 payloads are turned down before the bridge is asked, so invalid settings never reach
  // the room.
  EXPECT_EQ(calls_of("metadataWrite"), 0u);

  // A start of 0 is valid and differs from the stored 1320, so this attempt gets as far as the
  // bridge. The bridge's error must come back word for word, with both the file and the settings
  // in memory still the old ones.
  bridge->fail("metadataWrite", "the server returned an error: [502] Bad Gateway");
  EXPECT_EQ(text_of(command("personalSettings", json::object{{"settings", settings("0")}})),
            "the server returned an error: [502] Bad Gateway");
  EXPECT_EQ(vault_bytes(), before);
  EXPECT_EQ(features().at("settings"), settings());

  // Comes last because the lock stays broken for the rest of the test.
  break_lock(app->metadata);
  EXPECT_EQ(text_of(command("personalSettings", json::object{{"settings", settings("0")}})), "Metadata unavailable");
}

// Follows settings that reach the room and memory but not the disk, and shows that a later write
// of any kind brings the file up to date.
TEST_F(AccountSettings, AFailedVaultWriteKeepsTheSettingsForTheNextWrite) {
  bridge->answer("metadataWrite", json::object());
  const auto folder = account->vault.with([](core::AccountVault& vault) { return vault.folder; }).value();
  // An empty `readiness` still writes, which makes sure there is a vault.bin to move aside.
  ASSERT_TRUE(command("readiness", json::object()));
  // vault.bin cannot be replaced while a folder with something in it stands in its place.
  std::filesystem::rename(folder / "vault.bin", folder / "vault.keep");
  std::filesystem::create_directories(folder / "vault.bin" / "blocker");
  const json::value sent = settings("600");
  // Only the failure is checked, not its text, which comes from the failed file operation.
  EXPECT_NE(text_of(command("personalSettings", json::object{{"settings", sent}})), "<ok>");
  EXPECT_EQ(calls_of("metadataWrite"), 1u) << "the room holds the settings first";
  EXPECT_EQ(features().at("settings"), sent) << "kept in memory";

  std::filesystem::remove_all(folder / "vault.bin");
  std::filesystem::rename(folder / "vault.keep", folder / "vault.bin");
  // The restored file still has its earlier settings. Without this check, the match after the next
  // write would not prove that the write brought the new ones.
  EXPECT_NE(vault_file().at("settings"), sent);
  ASSERT_TRUE(command("readiness", json::object()));
  EXPECT_EQ(vault_file().at("settings"), sent) << "the next write takes them along";
}

// The rows run in order on one vault, so each expected value builds on the rows before. The true
// from the first row outlives the second, whose values are not bools, and the third, which is not
// an object; the fourth replaces it with false. A false mark is stored and shown, not removed.
TEST_F(AccountSettings, ReadinessSetsOnlyTheBoolsGivenAndAlwaysWrites) {
  struct Case {
    std::string payload;
    std::string expected;  // the three marks after the command, absent ones left out
  };
  for (const auto& [payload, expected] : std::vector<Case>{
           {R"({"recoveryKeyStoredSafely":true})", R"({"recoveryKeyStoredSafely":true})"},
           {R"({"notificationTestConfirmed":"yes","readinessDismissed":1})", R"({"recoveryKeyStoredSafely":true})"},
           {R"([true])", R"({"recoveryKeyStoredSafely":true})"},
           {R"({"readinessDismissed":false,"notificationTestConfirmed":true,"recoveryKeyStoredSafely":false})",
            R"({"readinessDismissed":false,"recoveryKeyStoredSafely":false,"notificationTestConfirmed":true})"}}) {
    const std::string before = vault_bytes();
    auto result = command("readiness", json_of(payload));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_null());
    // The second and third rows change no mark and the bytes still differ. This is why the other
    // tests can take equal bytes as a sign that nothing was written.
    EXPECT_NE(vault_bytes(), before) << payload << ": vault.bin is written even when nothing changed";
    const json::value shown = features();
    json::object marks;
    for (std::string_view key : {"readinessDismissed", "recoveryKeyStoredSafely", "notificationTestConfirmed"}) {
      if (const json::value* mark = base::member(shown, key)) marks[key] = *mark;
    }
    EXPECT_EQ(json::value(marks), json_of(expected)) << payload;
  }
}

TEST_F(AccountSettings, DiagnosticsCountsWithoutNamingTheAccount) {
  // Only the entry with state `sent` is left out of `pendingDeliveries`. The failed one, the
  // queued one and the one with no state at all count, which makes 3 of 4.
  set_vault_member("outbox", json_of(R"({
      "a":{"state":"sent","roomId":"!r:example.org"},"b":{"state":"failed"},"c":{"state":"queued"},"d":{}})"));
  ASSERT_TRUE(core::record_timeline_page(*app, *account, json_of(R"([
      {"roomId":"!r:example.org","eventId":"$1","senderId":"@bob:example.org","timestampUnixMs":1,"kind":"message","body":"a"},
      {"roomId":"!r:example.org","eventId":"$2","senderId":"@bob:example.org","timestampUnixMs":2,"kind":"message","body":"b"}])")
                                                                     .as_array()));
  ASSERT_TRUE(account->vault.with([](core::AccountVault& vault) {
    vault.history.as_object()["completeRooms"] = json_of(R"(["!r:example.org"])");
  }));
  auto report = command("diagnostics", json_of(R"({"ignored":true})"));
  ASSERT_TRUE(report) << report.error();
  // Comparing the whole text fixes the order of the members and would also catch an added one,
  // which checks of single members would miss.
  EXPECT_EQ(base::write_compact_in_stored_order(*report),
            R"({"applicationVersion":"2.1.1","architecture":"x86_64","completeRooms":1,"historySavePending":true,)"
            R"("indexedMessages":2,"pendingDeliveries":3,"platform":"linux"})");
  const std::string text = json::serialize(*report);
  // Matrix ids start with these characters: `@` for users, `!` for rooms, `$` for events. The data
  // above contains all three kinds, so an id copied into the report would be found here.
  for (char c : {'@', '!', '$'}) EXPECT_EQ(text.find(c), std::string::npos) << c;
}

TEST_F(AccountSettings, DiagnosticsOfAnEmptyAccount) {
  // An outbox that is an array and a `completeRooms` that is a number are of the wrong kind. Both
  // must count as 0 and not make the report fail.
  set_vault_member("outbox", json::array());
  ASSERT_TRUE(account->vault.with([](core::AccountVault& vault) { vault.history.as_object()["completeRooms"] = 3; }));
  app->history_save_pending.store(false);
  auto report = command("diagnostics", json::object());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->at("indexedMessages"), json::value(0));
  EXPECT_EQ(report->at("completeRooms"), json::value(0));
  EXPECT_EQ(report->at("pendingDeliveries"), json::value(0));
  EXPECT_EQ(report->at("historySavePending"), json::value(false));
}

TEST_F(AccountSettings, EmojiUseCountsAndKeepsItsImage) {
  ASSERT_TRUE(command("emojiUsage", json::object{{"emoji", "🙂"}}));
  clock.set_now_ms(1'800'000'000'500);
  ASSERT_TRUE(command("emojiUsage", json::object{{"emoji", "🙂"}, {"image", nullptr}}));
  // The whole entry is compared, so a null image must add neither an `image` nor a `pack` member.
  // `lastUsed` is the clock's time at the second use.
  EXPECT_EQ(usage_of("🙂"), json_of(R"({"count":2,"lastUsed":1800000000500})"));

  const json::value image = json_of(R"({"mxcUri":"mxc://example.org/cat","shortcode":"cat"})");
  ASSERT_TRUE(command("emojiUsage", json::object{{"emoji", "mxc://example.org/cat"}, {"image", image}}));
  // An image sent without a pack is stored with an explicit null pack, which the next use replaces
  // with a real one.
  EXPECT_EQ(usage_of("mxc://example.org/cat").at("pack"), json::value(nullptr));
  ASSERT_TRUE(command("emojiUsage", json::object{{"emoji", "mxc://example.org/cat"},
                                                  {"image", image},
                                                  {"pack", json_of(R"({"roomId":"!p:example.org"})")}}));
  // Without an image object the stored one stays, with its pack.
  ASSERT_TRUE(command("emojiUsage", json::object{{"emoji", "mxc://example.org/cat"}, {"image", nullptr}}));
  // An image that is a string is treated like a null one: the use counts and the stored image
  // stays. It is not refused as a bad reference.
  ASSERT_TRUE(command("emojiUsage", json::object{{"emoji", "mxc://example.org/cat"}, {"image", "mxc://x/y"}}));
  const json::value cat = usage_of("mxc://example.org/cat");
  // Four uses: two with the image object, one with null and one with a string.
  EXPECT_EQ(cat.at("count"), json::value(4));
  EXPECT_EQ(cat.at("image"), image);
  EXPECT_EQ(cat.at("pack"), json_of(R"({"roomId":"!p:example.org"})"));
  EXPECT_EQ(features().at("emojiUsage").at("🙂").at("count"), json::value(2));
}

// A count that is not a whole number of zero or more is dropped and the use counts as the first,
// so 2.5, -1, `"7"` and null all give 1. A valid count goes up by one, 41 to 42, and the largest
// 64-bit value stays put where adding would wrap it to 0.
TEST_F(AccountSettings, StoredCountsRestartOrSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    json::value stored;
    json::value expected;
  };
  for (const auto& [stored, expected] : std::vector<Case>{{2.5, 1u},
                                                          {-1, 1u},
                                                          {"7", 1u},
                                                          {nullptr, 1u},
                                                          {0, 1u},
                                                          {41, 42u},
                                                          {kMax - 1, kMax},
                                                          {kMax, kMax}}) {
    // `kept` is a member the command does not know. It must survive even when the count beside it
    // starts again.
    set_vault_member("emojiUsage", json::object{{"x", json::object{{"count", stored}, {"kept", "yes"}}}});
    ASSERT_TRUE(command("emojiUsage", json::object{{"emoji", "x"}}));
    EXPECT_EQ(usage_of("x").at("count"), expected) << json::serialize(stored);
    EXPECT_EQ(usage_of("x").at("kept"), json::value("yes"));
  }
  // An entry of another kind starts over.
  set_vault_member("emojiUsage", json::object{{"x", 5}});
  ASSERT_TRUE(command("emojiUsage", json::object{{"emoji", "x"}}));
  EXPECT_EQ(usage_of("x").at("count"), json::value(1));
}

TEST_F(AccountSettings, RefusedEmojiUsesLeaveVaultBinAsItWas) {
  // A key of exactly the limit is accepted, and the same key with one more character is refused
  // below, which fixes the boundary from both sides.
  const std::string exact(core::kEmojiKeyLimit, 'e');
  ASSERT_TRUE(command("emojiUsage", json::object{{"emoji", exact}}));
  EXPECT_EQ(usage_of(exact).at("count"), json::value(1));
  // An empty emoji is accepted. It is sent before the bytes are taken, so whatever it does cannot
  // be mistaken for the effect of a refusal.
  ASSERT_TRUE(command("emojiUsage", json::object{{"emoji", ""}}));
  const std::string before = vault_bytes();
  struct Case {
    json::value payload;
    std::string expected;
  };
  for (const auto& [payload, expected] : std::vector<Case>{
           {json::object{{"emoji", exact + "e"}}, "Invalid emoji"},
           {json::object{{"emoji", 5}}, "emoji is required"},
           {json::object(), "emoji is required"},
           {json::object{{"emoji", "k"}, {"image", json_of(R"({"mxcUri":"https://example.org/cat.png"})")}},
            "Invalid custom emoji reference"},
           {json::object{{"emoji", "k"}, {"image", json::object()}}, "Invalid custom emoji reference"},
           {json::object{{"emoji", "k"}, {"image", json_of(R"({"mxcUri":"mxc://example.org/../x"})")}},
            "Invalid custom emoji reference"}}) {
    EXPECT_EQ(text_of(command("emojiUsage", payload)), expected) << json::serialize(payload);
  }
  // One comparison after all six refusals is enough, as a write by any of them would have changed
  // the bytes.
  EXPECT_EQ(vault_bytes(), before);
  EXPECT_EQ(usage_of("k"), json::value("<absent>"));
}

TEST_F(AccountSettings, AnAccountChangedAfterCaptureStoresNothing) {
  const std::string before = vault_bytes();
  // Moves the epoch while the room write is under way, after the command has picked its account
  // and before it stores anything in the vault. The write succeeds, yet the command must still
  // report the change.
  bridge->on("metadataWrite", [&](const json::value&) -> base::Result<json::value> {
    app->epoch.fetch_add(1);
    return json::value(json::object());
  });
  EXPECT_EQ(text_of(command("personalSettings", json::object{{"settings", settings()}})), kObsolete);
  // These three are called directly with the fixture's account, which is now one epoch behind the
  // application.
  EXPECT_EQ(text_of(core::readiness_flags(*app, *account, json::object{{"readinessDismissed", true}})), kObsolete);
  EXPECT_EQ(text_of(core::record_emoji_usage(*app, *account, json::object{{"emoji", "x"}})), kObsolete);
  EXPECT_EQ(text_of(core::collect_diagnostics(*app, *account)), kObsolete);
  EXPECT_EQ(vault_bytes(), before);
}

TEST_F(AccountSettings, ABrokenVaultLockIsReported) {
  break_lock(account->vault);
  for (const std::string name : {"readiness", "diagnostics", "emojiUsage"}) {
    // The emoji is needed by `emojiUsage` alone; the other two ignore it, so one payload serves
    // all three.
    EXPECT_EQ(text_of(command(name, json::object{{"emoji", "x"}})), "Account vault unavailable") << name;
  }
}

}  // namespace
}  // namespace tovan::testing
