// "resetHistoryCursor", "search" and "library" over real vault files and a scripted bridge: what a
// reset forgets, what a search pages through, which rooms may be browsed, and that a changed
// account stops each of them before anything is read or written.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "core/account_commands.h"
#include "core/command_dispatch.h"
#include "core/history_commands.h"
#include "tests/core/core_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// Must match the core's text exactly, since the tests compare the whole error.
constexpr std::string_view kObsolete = "The active account changed; obsolete operation discarded";
constexpr std::string_view kRoom = "!lounge:example.org";

// Pastes room, body and extra into the JSON unescaped, so they must not hold quotes or backslashes
// that would break it, and extra has to begin with a comma. The number sets both id and time: 204
// gives "$204" at 1204, so a higher number is a newer message.
json::value message(std::string_view room, int n, std::string_view body, std::string_view extra = "") {
  return json_of(R"({"roomId":")" + std::string(room) + R"(","eventId":"$)" + std::to_string(n) +
                 R"(","senderId":"@bob:example.org","timestampUnixMs":)" + std::to_string(1000 + n) +
                 R"(,"kind":"message","messageType":"m.text","body":")" + std::string(body) +
                 R"(","encrypted":false)" + std::string(extra) + "}");
}

// The lounge and the other room are the joined ones here; a library case uses a room that is not
// in this list to be refused.
class HistoryCommands : public InstalledAccount {
 protected:
  void SetUp() override {
    InstalledAccount::SetUp();
    bridge->answer("rooms", json_of(R"([{"id":"!lounge:example.org","name":"Lounge"},{"id":"!other:example.org"}])"));
  }
  std::filesystem::path folder_path() {
    return account->vault.with([](core::AccountVault& vault) { return vault.folder; }).value();
  }
  // The file's bytes, or "<none>" before it was first written.
  std::string bytes_of(std::string_view name) {
    // Binary mode, so that comparing two reads compares the stored bytes without newline
    // translation.
    std::ifstream in(folder_path() / name, std::ios::binary);
    if (!in) return "<none>";
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // Changes the history in memory alone. The file keeps its old content until some command saves,
  // which several tests rely on to notice an unwanted write.
  void set_history_member(std::string_view key, json::value value) {
    ASSERT_TRUE(account->vault.with([&](core::AccountVault& vault) { vault.history.as_object()[key] = value; }));
  }
  // An ASSERT in a helper leaves the helper and not the test, so a failed merge is recorded and
  // the test body runs on.
  void merge(const json::array& records) {
    ASSERT_TRUE(core::record_timeline_page(*app, *account, records));
  }
};

TEST_F(HistoryCommands, ResetForgetsThePositionAndEveryCompleteMarkOfTheRoom) {
  struct Case {
    std::string name;
    json::value cursors;
    json::value complete;
    json::value expected_cursors;
    json::value expected_complete;
  };
  // A reset stores null under the room's id instead of removing the key, even for a room that had
  // no cursor. Other rooms keep theirs, such as "t2". In the last case both lounge entries go,
  // while the remaining entries, including 5 and null, keep their order.
  for (const auto& [name, cursors, complete, expected_cursors, expected_complete] : std::vector<Case>{
           {"never indexed", json::object(), json::array(), json_of(R"({"!lounge:example.org":null})"), json::array()},
           {"in progress", json_of(R"({"!lounge:example.org":"t9","!other:example.org":"t2"})"), json::array(),
            json_of(R"({"!lounge:example.org":null,"!other:example.org":"t2"})"), json::array()},
           {"complete, listed twice among others",
            json_of(R"({"!lounge:example.org":null})"),
            json_of(R"(["!lounge:example.org","!a:example.org",5,"!lounge:example.org",null,"!b:example.org"])"),
            json_of(R"({"!lounge:example.org":null})"), json_of(R"(["!a:example.org",5,null,"!b:example.org"])")}}) {
    SCOPED_TRACE(name);
    // Both members are replaced for each case, so the cases can share one account.
    set_history_member("cursors", cursors);
    set_history_member("completeRooms", complete);
    auto result = command("resetHistoryCursor", json::object{{"roomId", kRoom}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_null());
    const json::value stored = history_file_of();
    EXPECT_EQ(stored.at("cursors"), expected_cursors);
    EXPECT_EQ(stored.at("completeRooms"), expected_complete);
    auto snapshot = command("snapshot", json::object());
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The snapshot has to report the same null cursor that was just read back from the file.
    EXPECT_EQ(snapshot->at("coverage").at("cursors"), expected_cursors);
  }
}

TEST_F(HistoryCommands, ResetKeepsTheIndexedRecordsOfTheRoom) {
  merge(json::array{message(kRoom, 1, "anemone")});
  set_history_member("completeRooms", json::array{kRoom});
  ASSERT_TRUE(command("resetHistoryCursor", json::object{{"roomId", kRoom}}));
  EXPECT_EQ(history_file_of().at("history").as_object().size(), 1u);
  // The record must still be findable as well as stored: a reset concerns the indexing position,
  // not the messages already indexed.
  auto found = command("search", json::object{{"query", "anemone"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->as_array().size(), 1u);
}

TEST_F(HistoryCommands, ResetRefusalsWriteNothing) {
  ASSERT_TRUE(command("resetHistoryCursor", json::object{{"roomId", "!other:example.org"}}));
  const std::string before = bytes_of("history.bin");
  // A number as the id and a payload that is no object get the same refusal.
  EXPECT_EQ(text_of(command("resetHistoryCursor", json::object{{"roomId", 5}})), "roomId is required");
  EXPECT_EQ(text_of(command("resetHistoryCursor", json::array())), "roomId is required");
  EXPECT_EQ(bytes_of("history.bin"), before);

  // The cursor moves in memory before the coverage is found damaged; the file waits for the next write.
  for (const json::value& complete : {json::value(json::object()), json::value("!lounge:example.org"), json::value()}) {
    // The mark list must be an array: an object, null and even a string equal to the room's id are
    // refused.
    set_history_member("completeRooms", complete);
    EXPECT_EQ(text_of(command("resetHistoryCursor", json::object{{"roomId", kRoom}})), "Invalid history coverage")
        << json::serialize(complete);
    EXPECT_EQ(bytes_of("history.bin"), before);
  }
}

TEST_F(HistoryCommands, SearchPagesThroughTheMatchesNewestFirst) {
  json::array records;
  // Numbers 0 to 204: the 103 even ones mention the anemone, the 102 odd ones do not.
  for (int n = 0; n < 205; ++n) records.push_back(message(kRoom, n, n % 2 == 0 ? "Anemone garden" : "tulip"));
  merge(records);
  struct Case {
    json::value payload;
    std::size_t count;
    std::string first_event;  // of the answer, empty when none
  };
  // Matches run 204, 202, 200 and so on, so offset 100 skips down to 6 and leaves 4, 2 and 0. An
  // offset at or past the end gives an empty page, not an error. The empty query matches all 205
  // records, but a page stops at 200. From 1200 on, the matches are 200, 202 and 204: the lower
  // bound is inclusive, and the capitals in the query make no difference.
  for (const auto& [payload, count, first_event] : std::vector<Case>{
           {json_of(R"({"query":"anemone"})"), 103, "$204"},
           {json_of(R"({"query":"anemone","offset":100})"), 3, "$4"},
           {json_of(R"({"query":"anemone","offset":103})"), 0, ""},
           {json_of(R"({"query":"anemone","offset":5000})"), 0, ""},
           {json_of(R"({"query":""})"), 200, "$204"},
           {json_of(R"({"query":"anemone","roomId":"!other:example.org"})"), 0, ""},
           {json_of(R"({"query":"ANEMONE","senderId":"@bob:example.org","from":1200})"), 3, "$204"}}) {
    auto found = command("search", payload);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->is_array());
    EXPECT_EQ(found->as_array().size(), count) << json::serialize(payload);
    // An empty page has no front element to look at.
    if (!first_event.empty()) {
      EXPECT_EQ(found->as_array().front().at("eventId"), json::value(first_event)) << json::serialize(payload);
    }
    // The page as the window receives it: the same answer, written as text.
    auto text = core::dispatch_command_text(*app, "search", payload, account->epoch);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, base::write_compact(*found)) << json::serialize(payload);
  }
}

TEST_F(HistoryCommands, LibraryOnlyForJoinedRoomsAndWithTheCatalogsDateCheck) {
  // message() builds a text message; the type is changed here so that the record counts as a
  // picture.
  json::value picture = message(kRoom, 2, "picture.png");
  picture.as_object()["messageType"] = "m.image";
  merge(json::array{message(kRoom, 1, "see https://example.org/a"), picture, message("!other:example.org", 3, "x.png")});
  auto page = command("library", json::object{{"roomId", kRoom}, {"kind", "all"}});
  ASSERT_TRUE(page) << page.error();
  // The link and the picture make two items. The third record belongs to the other room and must
  // not be counted.
  ASSERT_EQ(page->at("items").as_array().size(), 2u);
  EXPECT_EQ(page->at("total"), json::value(2));
  EXPECT_EQ(page->at("offset"), json::value(0));
  EXPECT_EQ(page->at("hasMore"), json::value(false));
  // Joined rooms are asked from the bridge once for the request, with an empty object as payload.
  EXPECT_EQ(bridge->names(), (std::vector<std::string>{"rooms"}));
  EXPECT_EQ(bridge->calls()[0].payload, json::object());

  struct Case {
    json::value payload;
    std::string rooms;  // the bridge's answer to "rooms", empty: the usual list
    std::string expected;
  };
  // Room ids are compared with their case, so "!LOUNGE" is not the lounge. A rooms answer that is
  // a single object, or an array of plain strings, counts as no joined room instead of raising an
  // error of its own. The last case has a joined room and still fails, on its dates.
  for (const auto& [payload, rooms, expected] : std::vector<Case>{
           {json_of(R"({"roomId":"!left:example.org"})"), "", "Only joined rooms can be browsed"},
           {json_of(R"({"roomId":"!LOUNGE:example.org"})"), "", "Only joined rooms can be browsed"},
           {json_of(R"({"roomId":"!lounge:example.org"})"), R"({"id":"!lounge:example.org"})",
            "Only joined rooms can be browsed"},
           {json_of(R"({"roomId":"!lounge:example.org"})"), R"(["!lounge:example.org"])",
            "Only joined rooms can be browsed"},
           {json_of(R"({"kind":"all"})"), "", "roomId is required"},
           {json_of(R"({"roomId":"!lounge:example.org","from":2000,"until":1000})"), "",
            "The end date must be on or after the start date"}}) {
    if (!rooms.empty()) bridge->answer("rooms", json_of(rooms));
    EXPECT_EQ(text_of(command("library", payload)), expected) << json::serialize(payload);
    // Restores a usable list, so that a malformed answer stays within its case.
    bridge->answer("rooms", json_of(R"([{"id":"!lounge:example.org"}])"));
  }
  // The bridge's own error text reaches the caller unchanged, so a failed lookup can be told from
  // a room that is not joined.
  bridge->fail("rooms", "Sign in before using the Matrix bridge.");
  EXPECT_EQ(text_of(command("library", json::object{{"roomId", kRoom}})), "Sign in before using the Matrix bridge.");
}

TEST_F(HistoryCommands, AnAccountChangedAfterCaptureStopsEachCommandAndWritesNothing) {
  merge(json::array{message(kRoom, 1, "anemone")});
  ASSERT_TRUE(command("resetHistoryCursor", json::object{{"roomId", "!other:example.org"}}));
  // Set after the last save, so this mark exists only in memory; an unwanted save of the history
  // would carry it into the file and change the bytes.
  set_history_member("completeRooms", json::array{kRoom});
  const std::string history_before = bytes_of("history.bin");
  const std::string vault_before = bytes_of("vault.bin");

  // The library's room list arrives after a sign-out.
  bridge->on("rooms", [&](const json::value&) -> base::Result<json::value> {
    // Moves the epoch while the command is waiting for its rooms, so the check has to come after
    // the answer and not just at the start.
    app->epoch.fetch_add(1);
    return json_of(R"([{"id":"!lounge:example.org"}])");
  });
  EXPECT_EQ(text_of(command("library", json::object{{"roomId", kRoom}})), kObsolete);
  // The others: the account was captured, then the epoch moved before the handler ran.
  const json::value room = json::object{{"roomId", kRoom}};
  // The account still carries the epoch it was installed with, while the app's has moved on by
  // one. Calling the handlers directly passes them this outdated account.
  EXPECT_EQ(text_of(core::reset_history_cursor(*app, *account, room)), kObsolete);
  EXPECT_EQ(text_of(core::search_messages(*app, *account, json::object{{"query", "anemone"}})), kObsolete);
  EXPECT_EQ(text_of(core::search_messages_text(*app, *account, json::object{{"query", "anemone"}})), kObsolete);
  EXPECT_EQ(text_of(core::list_room_library(*app, *account, room)), kObsolete);
  EXPECT_EQ(bytes_of("history.bin"), history_before);
  EXPECT_EQ(bytes_of("vault.bin"), vault_before);
  // The lounge's mark is still there, so the refused reset did not touch the history in memory
  // either.
  EXPECT_EQ(history_of(*account).at("completeRooms"), json::array{kRoom});
}

TEST_F(HistoryCommands, ABrokenVaultLockIsReported) {
  break_lock(account->vault);
  // Runs each command through both the value and the text path, as both must report the broken
  // lock with the same words.
  for (const std::string name : {"resetHistoryCursor", "search", "library"}) {
    EXPECT_EQ(text_of(command(name, json::object{{"roomId", kRoom}})), "Account vault unavailable") << name;
    EXPECT_EQ(text_of(core::dispatch_command_text(*app, name, json::object{{"roomId", kRoom}}, account->epoch)),
              "Account vault unavailable")
        << name << " (text)";
  }
}

}  // namespace
}  // namespace tovan::testing
