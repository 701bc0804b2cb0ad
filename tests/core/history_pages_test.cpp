// The core's "historyPage" over real vault files and a scripted bridge: what each page does to
// the room's cursor, the complete rooms, history.bin and the snapshot's coverage.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "core/account_commands.h"
#include "core/history.h"
#include "tests/core/core_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// Sends "historyPage" commands with scripted bridge answers and compares the state before and
// after. The result is read from three sides: the command's own answer, the coverage in a
// snapshot, and the vault's files and memory. The first test is one long sequence in which a row
// starts from the state the row before it left; the other two cover an account change or a broken
// lock during a page, and edits that arrive together with their messages.
constexpr std::string_view kObsolete = "The active account changed; obsolete operation discarded";

class HistoryPages : public InstalledAccount {
 protected:
  std::filesystem::path history_path() {
    // The folder is read under the vault's lock, and value() throws if the lock cannot be had, so
    // this helper and those built on it need a working lock.
    return account->vault.with([](core::AccountVault& vault) { return vault.folder / "history.bin"; }).value();
  }
  // The file's bytes, or "<none>" before it was first written.
  std::string history_bytes() {
    std::ifstream in(history_path(), std::ios::binary);
    if (!in) return "<none>";
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // A missing file reads as an empty string here, so a vault.bin that exists neither before nor
  // after a page counts as unchanged.
  std::string vault_bytes() {
    std::ifstream in(history_path().parent_path() / "vault.bin", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  json::value coverage() {
    auto snapshot = command("snapshot", json::object());
    // EXPECT is used because ASSERT works only in functions that return void. After a failure the
    // caller gets null, and its at() then throws.
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? snapshot->at("coverage") : json::value(nullptr);
  }
  // Changes only the history in memory and saves nothing, so history.bin keeps its earlier content
  // until something else writes it.
  void set_history_member(std::string_view key, json::value value) {
    ASSERT_TRUE(account->vault.with([&](core::AccountVault& vault) { vault.history.as_object()[key] = value; }));
  }
};

// The arguments are pasted into the JSON text unescaped, so they must not contain quotes or
// backslashes, and extra has to begin with a comma because it follows the last member.
std::string record(std::string_view room, std::string_view id, std::string_view extra = "") {
  return R"({"roomId":")" + std::string(room) + R"(","eventId":")" + std::string(id) +
         R"(","senderId":"@bob:h","timestampUnixMs":1,"kind":"message","body":"text","encrypted":false)" +
         std::string(extra) + "}";
}

TEST_F(HistoryPages, EachPageMovesTheCursorAndTheCoverage) {
  const std::string a1 = record("!a:h", "$1");
  const std::string a2 = record("!a:h", "$2");
  // An event that is still encrypted; its page reports one missing key, which is what puts !b:h
  // among the rooms that need keys at the end of the test.
  const std::string sealed = R"({"roomId":"!b:h","eventId":"$s","kind":"encrypted","body":"","encrypted":true})";
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // none: the bridge fails
    std::string payload;
    std::string outcome;  // "<ok>" or the error text
    std::string cursors;  // the snapshot's coverage after the page
    std::string complete_rooms;
    std::size_t indexed;
    bool written;  // history.bin changed
    std::function<void()> prepare = [] {};
  };
  // The order of the rows matters. The cursor of !a:h goes to t1, then t2, stays at t2 through
  // four failures, becomes null when the room is complete, and turns into t3 when a later page
  // brings a token, while the room stays listed as complete. An absent next counts as null and
  // does not list the room twice. In the last row the null cursor of !d:h is set before the bad
  // list is noticed, so memory shows it although the command fails and the file is not written.
  const std::vector<Case> cases = {
      {"a token", R"({"events":[)" + a1 + R"(],"next":"t1","missingKeys":0})", R"({"roomId":"!a:h","from":null})",
       "<ok>", R"({"!a:h":"t1"})", "[]", 1, true},
      {"an empty page with a token", R"({"events":[],"next":"t2","missingKeys":0})",
       R"({"roomId":"!a:h","from":"t1"})", "<ok>", R"({"!a:h":"t2"})", "[]", 1, true},
      {"events missing", R"({"next":"t9","missingKeys":0})", R"({"roomId":"!a:h"})", "Invalid history response",
       R"({"!a:h":"t2"})", "[]", 1, false},
      {"events an object", R"({"events":{},"next":"t9"})", R"({"roomId":"!a:h"})", "Invalid history response",
       R"({"!a:h":"t2"})", "[]", 1, false},
      {"a result that is no object", "[]", R"({"roomId":"!a:h"})", "Invalid history response", R"({"!a:h":"t2"})",
       "[]", 1, false},
      {"the bridge fails", std::nullopt, R"({"roomId":"!a:h"})", "History page timed out; resume indexing to retry",
       R"({"!a:h":"t2"})", "[]", 1, false},
      {"next null", R"({"events":[)" + a2 + R"(],"next":null,"missingKeys":0})", R"({"roomId":"!a:h","from":"t2"})",
       "<ok>", R"({"!a:h":null})", R"(["!a:h"])", 2, true},
      {"next absent, the room once", R"({"events":[]})", R"({"roomId":"!a:h"})", "<ok>", R"({"!a:h":null})",
       R"(["!a:h"])", 2, true},
      {"a token for a complete room", R"({"events":[],"next":"t3"})", R"({"roomId":"!a:h"})", "<ok>",
       R"({"!a:h":"t3"})", R"(["!a:h"])", 2, true},
      {"keys missing in another room", R"({"events":[)" + sealed + R"(],"next":"u1","missingKeys":1})",
       R"({"roomId":"!b:h"})", "<ok>", R"({"!a:h":"t3","!b:h":"u1"})", R"(["!a:h"])", 3, true},
      // Stored in memory, written with the next history save.
      {"no room in the payload", R"({"events":[)" + record("!c:h", "$c") + R"(],"next":"v1"})", R"({"from":"x"})",
       "roomId is required", R"({"!a:h":"t3","!b:h":"u1"})", R"(["!a:h"])", 4, false},
      {"complete rooms that are no list", R"({"events":[],"next":null})", R"({"roomId":"!d:h"})", "Invalid coverage",
       R"({"!a:h":"t3","!b:h":"u1","!d:h":null})", "{}", 4, false,
       [this] { set_history_member("completeRooms", json::object()); }},
  };
  for (const auto& c : cases) {
    // Runs before the bytes are read, so that whatever it changes belongs to the starting state
    // and not to the page.
    c.prepare();
    const std::string before = history_bytes();
    const std::string vault_before = vault_bytes();
    if (c.answer) {
      bridge->answer("historyPage", json::parse(*c.answer));
    } else {
      bridge->fail("historyPage", "History page timed out; resume indexing to retry");
    }
    // Drops the calls left from earlier rows and their snapshots, so that the count below covers
    // this command alone.
    bridge->clear_calls();
    auto result = command("historyPage", json::parse(c.payload));
    EXPECT_EQ(text_of(result), c.outcome) << c.name;
    // The bridge's answer comes back exactly as it was, and the bridge got the payload as sent.
    if (result) {
      EXPECT_EQ(*result, json::parse(*c.answer)) << c.name;
    }
    // An ASSERT, because the next lines read calls()[0]. The calls are checked before coverage()
    // runs, which sends a command of its own.
    ASSERT_EQ(bridge->calls().size(), 1u) << c.name;
    EXPECT_EQ(bridge->calls()[0].name, "historyPage");
    EXPECT_EQ(bridge->calls()[0].payload, json::parse(c.payload)) << c.name;

    const json::value shown = coverage();
    EXPECT_EQ(shown.at("cursors"), json::parse(c.cursors)) << c.name;
    EXPECT_EQ(shown.at("completeRooms"), json::parse(c.complete_rooms)) << c.name;
    EXPECT_EQ(shown.at("indexed").to_number<std::uint64_t>(), c.indexed) << c.name;
    // Compared in both directions: a page that should be saved but is not fails, and so does a
    // failed page that still writes the file.
    EXPECT_EQ(history_bytes() != before, c.written) << c.name;
    // No row may change vault.bin: cursors, complete rooms and records go to history.bin only.
    EXPECT_EQ(vault_bytes(), vault_before) << c.name;
    if (c.written) {
      // The file holds what memory holds.
      EXPECT_EQ(history_file_of(), history_of(*account)) << c.name;
    }
  }
  EXPECT_EQ(coverage().at("needsKeyRooms"), json::parse(R"(["!b:h"])"));
}

TEST_F(HistoryPages, AnAccountChangedDuringThePageStoresNothing) {
  bridge->answer("historyPage", json::parse(R"({"events":[],"next":"t1"})"));
  // A first page that succeeds, so that there is a stored cursor and a written file which the
  // discarded page could damage.
  ASSERT_TRUE(command("historyPage", json::parse(R"({"roomId":"!a:h"})")));
  const std::string before = history_bytes();
  const json::value memory = history_of(*account);
  // The callback runs while the command waits for its page, so raising the epoch here acts as an
  // account change in mid-flight. The answer holds both a new record and a null next, so storing
  // any part of it would show as a record, a cursor or a complete room.
  bridge->on("historyPage", [&](const json::value&) -> base::Result<json::value> {
    app->epoch.fetch_add(1);
    return json::parse(R"({"events":[)" + record("!a:h", "$late") + R"(],"next":null})");
  });
  EXPECT_EQ(text_of(command("historyPage", json::parse(R"({"roomId":"!a:h"})"))), kObsolete);
  EXPECT_EQ(history_bytes(), before);
  EXPECT_EQ(history_of(*account), memory);

  // A broken vault lock: its own text, nothing stored.
  app->epoch.fetch_sub(1);
  // The path is fetched before the lock is broken, because history_path() goes through that lock.
  // For the same reason the file is read directly below and not with history_bytes().
  const std::filesystem::path file = history_path();
  break_lock(account->vault);
  bridge->answer("historyPage", json::parse(R"({"events":[],"next":null})"));
  EXPECT_EQ(text_of(command("historyPage", json::parse(R"({"roomId":"!a:h"})"))), "Account vault unavailable");
  std::ifstream in(file, std::ios::binary);
  std::stringstream after;
  after << in.rdbuf();
  EXPECT_EQ(after.str(), before);
}

TEST_F(HistoryPages, AnAttachedEditFromAnotherSenderIsKeptButNeverApplied) {
  // As the bridge builds a page: each message followed by the edit the server attached to it.
  bridge->answer("historyPage", json::parse(R"({"events":[
      {"roomId":"!a:h","eventId":"$m","senderId":"@bob:h","timestampUnixMs":1,"kind":"message","body":"hello","messageType":"m.text","encrypted":false},
      {"roomId":"!a:h","eventId":"$x","senderId":"@mallory:h","timestampUnixMs":2,"kind":"edit","targetId":"$m","body":"forged","messageType":"m.text","encrypted":false},
      {"roomId":"!a:h","eventId":"$n","senderId":"@bob:h","timestampUnixMs":3,"kind":"message","body":"first","messageType":"m.text","encrypted":false},
      {"roomId":"!a:h","eventId":"$y","senderId":"@bob:h","timestampUnixMs":4,"kind":"edit","targetId":"$n","body":"second","messageType":"m.text","encrypted":false}
    ],"next":"t1","missingKeys":0})"));
  ASSERT_TRUE(command("historyPage", json::parse(R"({"roomId":"!a:h"})")));
  const json::value stored = history_file_of();
  // The key is the room, a zero byte and the event id. The length is given because a plain C
  // string would end at the zero byte: 4 + 1 + 2 = 7.
  EXPECT_TRUE(stored.at("relations").as_object().contains(std::string("!a:h\0$x", 7)));
  std::map<std::string, std::string> shown;
  for (const auto& message : core::history_with_relations(stored))
    shown[std::string(message.at("eventId").as_string())] = std::string(message.at("body").as_string());
  // $x has another sender than $m, so "hello" stays, while $y and $n share a sender and "second"
  // replaces "first". Comparing the whole map also shows that the two edits are not listed as
  // messages of their own.
  EXPECT_EQ(shown, (std::map<std::string, std::string>{{"$m", "hello"}, {"$n", "second"}}));
}

}  // namespace
}  // namespace tovan::testing
