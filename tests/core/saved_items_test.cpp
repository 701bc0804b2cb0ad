// The personal metadata synchronisation and saved items through the command channel, on a bridge
// that keeps the metadata room's records as the real one hands them back (newest first, with their
// event IDs and times), so that every replay order, limit and failure can be set up exactly.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/account_commands.h"
#include "base/json.h"
#include "core/personal_metadata.h"
#include "core/saved_items.h"
#include "tests/core/core_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// Two different rooms: the first holds the synchronised records, the second is where the saved
// messages themselves live.
constexpr std::string_view kMetadataRoom = "!metadata:example.org";
constexpr std::string_view kRoom = "!room:example.org";

// Leaves out savedAt, which the save command fills in. A test that compares a stored item has to
// add the expected time itself.
json::object item(std::string_view event_id, std::string_view description = "") {
  return json::object{{"roomId", kRoom}, {"eventId", event_id}, {"description", description}, {"roomName", "Lounge"}};
}

// One entry as a metadata page delivers it. The ID and the timestamp are JSON values and not typed
// arguments, so that a case can pass null or 1.5 as a time.
json::value saved_record(json::value entry_id, json::value timestamp, const json::object& saved_item, bool removed) {
  return json::object{{"id", std::move(entry_id)},
                      {"timestamp", std::move(timestamp)},
                      {"data", json::object{{"kind", "saved"}, {"item", saved_item}, {"removed", removed}, {"version", 1}}}};
}

// A null argument leaves the settings member out of the record altogether, which is the case of a
// settings record that carries no settings.
json::value settings_record(std::string_view entry_id, std::int64_t timestamp, json::value settings) {
  json::object data{{"kind", "settings"}, {"version", 1}};
  if (!settings.is_null()) data["settings"] = std::move(settings);
  return json::object{{"id", entry_id}, {"timestamp", timestamp}, {"data", std::move(data)}};
}

// Reads in binary mode so that two results can be compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An installed account whose bridge plays the metadata room. By default, written records come back
// on the next synchronisation, so saving and replay can be tested together. A test that needs
// exact pages calls script_pages, which replaces the page handler; writes are then still recorded
// but no longer read back.
class SavedItems : public InstalledAccount {
 protected:
  void SetUp() override {
    InstalledAccount::SetUp();
    bridge->answer("metadataRoom", json::object{{"roomId", kMetadataRoom}});
    // The room: every written record is kept and read back in one page, newest first.
    bridge->on("metadataWrite", [this](const json::value& payload) -> base::Result<json::value> {
      // Both handlers and tests that add a record directly use the list, so each access to it
      // takes this lock.
      std::lock_guard lock(room_mutex);
      json::object data = payload.at("data").as_object();
      // The command sends its data without a version, and the records read back carry one, so it
      // is added here.
      data["version"] = 1;
      // ID and time both come from the number of records before the insertion: the first write is
      // $w100 at time 1000, the second $w101 at 1001. A later write therefore wins the replay over
      // an earlier one.
      const std::string id = "$w" + std::to_string(100 + records.size()) + ":example.org";
      records.push_back(json::object{{"id", id}, {"timestamp", 1000 + std::int64_t(records.size())}, {"data", data}});
      return json::value(json::object{{"roomId", kMetadataRoom}, {"eventId", id}});
    });
    bridge->on("metadataPage", [this](const json::value&) -> base::Result<json::value> {
      std::lock_guard lock(room_mutex);
      // The list grows oldest first, so it is copied in reverse to give the newest-first order of
      // a page. The null cursor below ends the paging after this one page.
      json::array entries(records.rbegin(), records.rend());
      return json::value(json::object{{"entries", std::move(entries)}, {"next", nullptr}, {"missingKeys", 0}});
    });
  }

  // Pages by their `from` (as compact JSON): what the bridge answers for each.
  void script_pages(std::map<std::string, json::value> pages) {
    bridge->on("metadataPage", [pages = std::move(pages)](const json::value& payload) -> base::Result<json::value> {
      // Serialising the cursor keeps its type in the key: the first request looks up null, the
      // number 5 looks up 5, and the text 5 looks up the same digit in quotes. A cursor without a
      // page is answered with a failure, so an empty map makes the very first request fail.
      auto found = pages.find(json::serialize(payload.at("from")));
      if (found == pages.end()) return base::fail("no such page");
      return found->second;
    });
  }
  // The count of missing keys is a JSON value so that tests can also send a negative number or a
  // text.
  static json::value page(json::array entries, json::value next, json::value missing = 0) {
    return json::object{{"entries", std::move(entries)}, {"next", std::move(next)}, {"missingKeys", std::move(missing)}};
  }

  std::filesystem::path vault_path() {
    return account->vault.with([](core::AccountVault& vault) { return vault.folder / "vault.bin"; }).value();
  }
  // Reads the vault held in memory. Tests compare it apart from the file, because a failed command
  // must leave both unchanged.
  json::value memory_member(std::string_view key) {
    return account->vault.with([&](core::AccountVault& vault) { return base::member_or_null(vault.features, key); }).value();
  }
  // Counts since the last clear_calls, so a test that cares about one command clears the list just
  // before it.
  std::size_t calls_of(std::string_view name) {
    std::size_t count = 0;
    for (const auto& call : bridge->calls()) count += call.name == name;
    return count;
  }

  std::mutex room_mutex;
  // Oldest first, and kept for the whole test, so each synchronisation replays everything written
  // so far.
  std::vector<json::value> records;
};

// For each item the record with the greatest timestamp decides, and a tie goes to the greater
// event ID. With a removal at 7 and an addition at 5 the item is gone, whichever page each of them
// arrives on.
TEST_F(SavedItems, ReplayLetTheLatestRecordOfEachItemDecideWhateverThePageOrder) {
  const json::object a = item("$a:x"), b = item("$b:x");
  const json::value add5 = saved_record("$1:x", 5, a, false), remove7 = saved_record("$2:x", 7, a, true);
  const json::value add7 = saved_record("$3:x", 7, a, false), remove5 = saved_record("$4:x", 5, a, true);
  struct Case {
    std::string what;
    std::vector<json::array> pages;  // newest page first, as the bridge hands them out
    json::array saved;
  };
  // In the row on missing and float times, the addition at 0 has the smallest ID of the three. It
  // can only win because a time that is not an integer ranks below every integer before IDs are
  // compared.
  for (const Case& c : std::vector<Case>{
           {"removal at 7 after the addition at 5, one page", {{remove7, add5}}, {}},
           {"the same, the addition on the newer page", {{add5}, {remove7}}, {}},
           {"the same, the removal on the newer page", {{remove7}, {add5}}, {}},
           {"timestamps swapped", {{remove5}, {add7}}, {a}},
           {"equal times: the greater event ID wins",
            {{saved_record("$b:x", 6, a, false), saved_record("$a:x", 6, a, true)}}, {a}},
           {"equal times, the other way",
            {{saved_record("$a:x", 6, a, false), saved_record("$b:x", 6, a, true)}}, {}},
           {"no timestamp or a float one loses to any integer",
            {{saved_record("$z:x", nullptr, a, true), saved_record("$y:x", 1.5, a, true), saved_record("$1:x", 0, a, false)}},
            {a}},
           {"items ordered by their key", {{saved_record("$1:x", 1, b, false), saved_record("$2:x", 2, a, false)}}, {a, b}},
           {"another kind is skipped",
            {{json::object{{"id", "$9:x"}, {"timestamp", 9}, {"data", json::object{{"kind", "other"}, {"item", a}}}}}},
            {}},
       }) {
    // All cases run on the same vault, so each expected list also shows that the result of the
    // case before was replaced and not merged.
    SCOPED_TRACE(c.what);
    std::map<std::string, json::value> pages;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      // Links the pages into a chain. Two pages become null leading to p1, and p1 leading to null,
      // which ends the replay.
      const json::value from = i == 0 ? json::value(nullptr) : json::value("p" + std::to_string(i));
      const json::value next = i + 1 < c.pages.size() ? json::value("p" + std::to_string(i + 1)) : json::value(nullptr);
      pages[json::serialize(from)] = page(c.pages[i], next);
    }
    script_pages(std::move(pages));
    auto snapshot = command("syncMetadata", json::object());
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The list is checked in the answer to the command and again in the file, since the two must
    // agree.
    EXPECT_EQ(snapshot->at("features").at("saved"), c.saved) << json::serialize(*snapshot);
    EXPECT_EQ(vault_file().at("saved"), c.saved);
  }
}

TEST_F(SavedItems, SuccessWritesSavedSettingsAndTheRoomIntoVaultBin) {
  // Seeds the vault with an item and settings that the room knows nothing about. An empty room
  // then clears the saved list but leaves the settings alone, because only a settings record may
  // change them.
  set_vault_member("settings", json::object{{"theme", "dark"}});
  set_vault_member("saved", json::array{item("$only-here:x")});
  script_pages({{"null", page({}, nullptr)}});
  ASSERT_TRUE(command("syncMetadata", json::object()));
  json::value file = vault_file();
  EXPECT_EQ(file.at("saved"), json::array()) << "the room is authoritative";
  EXPECT_EQ(file.at("settings"), (json::object{{"theme", "dark"}})) << "no settings record: unchanged";
  EXPECT_EQ(file.at("metadataRoomId"), json::value(std::string(kMetadataRoom)));

  // Two settings records compete here, and the one at time 2 replaces the one at time 1.
  script_pages({{"null", page({settings_record("$2:x", 2, json::object{{"theme", "light"}}),
                               settings_record("$1:x", 1, json::object{{"theme", "old"}}),
                               saved_record("$3:x", 3, item("$e:x", "kept"), false)},
                              nullptr)}});
  ASSERT_TRUE(command("syncMetadata", json::object()));
  file = vault_file();
  EXPECT_EQ(file.at("settings"), (json::object{{"theme", "light"}}));
  EXPECT_EQ(file.at("saved"), (json::array{item("$e:x", "kept")}));

  // A settings record without settings is not the same as no record: it stores null over the light
  // theme, where the empty room above left the settings as they were.
  script_pages({{"null", page({settings_record("$4:x", 4, nullptr)}, nullptr)}});
  ASSERT_TRUE(command("syncMetadata", json::object()));
  EXPECT_EQ(vault_file().at("settings"), nullptr) << "a settings record without settings";
}

// Records are applied only after the last page has arrived and passed its checks. A failure at any
// point before that must leave both the file and the memory as the last good synchronisation left
// them.
TEST_F(SavedItems, FailuresLeaveVaultBinByteIdentical) {
  script_pages({{"null", page({saved_record("$1:x", 1, item("$e:x", "before"), false)}, nullptr)}});
  ASSERT_TRUE(command("syncMetadata", json::object()));
  // The baseline holds one saved item, so a list that was wrongly cleared would show as well as
  // one that was wrongly extended.
  const std::string before = file_bytes(vault_path());
  const json::value saved_before = memory_member("saved");
  // Sent on the first page of the cases that fail on a later one. Were pages applied as they
  // arrive, this item would turn up in the vault.
  const json::value other = saved_record("$2:x", 2, item("$f:x"), false);

  json::array many;
  // One entry more than the limit. The null data means that none of them yields an item, so only
  // their number matters.
  for (int i = 0; i < 100'001; ++i) many.push_back(json::object{{"id", "$m:x"}, {"timestamp", i}, {"data", nullptr}});
  struct Case {
    std::string what;
    std::map<std::string, json::value> pages;
    std::string text;
  };
  // The oversized page names a next cursor that is not scripted. If the limit were not applied
  // before the next request, the answer would be the bridge failure and not the text about
  // excessive history.
  for (const Case& c : std::vector<Case>{
           {"missing keys on a later page",
            {{"null", page({other}, "a")}, {"\"a\"", page({}, nullptr, 1)}},
            std::string(core::kMetadataNeedsKeys)},
           {"a repeated cursor", {{"null", page({other}, "a")}, {"\"a\"", page({}, "a")}},
            std::string(core::kExcessiveMetadataHistory)},
           {"the number 5 and then the text 5 are two cursors, then 5 again",
            {{"null", page({}, 5)}, {"5", page({}, "5")}, {"\"5\"", page({}, 5)}},
            std::string(core::kExcessiveMetadataHistory)},
           {"more than 100,000 entries with a page pending", {{"null", page(many, "more")}},
            std::string(core::kExcessiveMetadataHistory)},
           {"entries not an array", {{"null", json::object{{"entries", nullptr}, {"next", nullptr}}}},
            std::string(core::kInvalidMetadataPage)},
           {"a page that is no object", {{"null", json::array()}}, std::string(core::kInvalidMetadataPage)},
           {"a bridge failure", {}, "no such page"},
       }) {
    SCOPED_TRACE(c.what);
    script_pages(c.pages);
    EXPECT_EQ(text_of(command("syncMetadata", json::object())), c.text);
    EXPECT_EQ(file_bytes(vault_path()), before);
    EXPECT_EQ(memory_member("saved"), saved_before);
  }

  // The same entries on a last page are accepted; a negative or non-integer missingKeys lets a page through.
  script_pages({{"null", page({}, "last", -1)}, {"\"last\"", page(many, nullptr, "3")}});
  // The limit of 100,000 matters only while another page is pending, so the same 100,001 entries
  // pass when they end the replay.
  EXPECT_EQ(text_of(command("syncMetadata", json::object())), "<ok>");
  // The empty list shows that this synchronisation was really stored, since the vault still held
  // an item until now.
  EXPECT_EQ(vault_file().at("saved"), json::array());
}

// The vault first gets an item, so that the empty page delivered below would visibly clear it if
// it were applied.
TEST_F(SavedItems, AnAccountChangeDuringThePagesWritesNothing) {
  script_pages({{"null", page({saved_record("$1:x", 1, item("$e:x"), false)}, nullptr)}});
  ASSERT_TRUE(command("syncMetadata", json::object()));
  const std::string before = file_bytes(vault_path());
  // Raises the epoch while a page request is under way, as an account change would. The page
  // itself is valid, so only the comparison of epochs can stop the result from being stored.
  bridge->on("metadataPage", [this](const json::value&) -> base::Result<json::value> {
    app->epoch.fetch_add(1);
    return page({}, nullptr);
  });
  EXPECT_EQ(text_of(core::sync_metadata(*app, *account)), "The active account changed; obsolete operation discarded");
  EXPECT_EQ(file_bytes(vault_path()), before);
}

TEST_F(SavedItems, SavingTwiceKeepsOneItemAtTheFrontWithTheFirstSaveTime) {
  // The clock moves before each save, so every savedAt value can be traced to one command: $a at
  // 5000, $b at 6000, and $a again at 7000.
  clock.set_now_ms(5'000);
  ASSERT_TRUE(command("bookmark", json::object{{"item", item("$a:x", "first")}}));
  clock.set_now_ms(6'000);
  ASSERT_TRUE(command("bookmark", json::object{{"item", item("$b:x", "other")}}));
  clock.set_now_ms(7'000);
  auto saved = command("bookmark", json::object{{"item", item("$a:x", "second")}});
  ASSERT_TRUE(saved) << saved.error();
  // The second save of $a brings the new description and the front place but keeps 5000, the time
  // of its first save.
  json::object a = item("$a:x", "second"), b = item("$b:x", "other");
  a["savedAt"] = 5'000;
  b["savedAt"] = 6'000;
  EXPECT_EQ(*saved, (json::array{a, b}));
  EXPECT_EQ(vault_file().at("saved"), (json::array{a, b}));
  // What went to the room is the item as stored, under a fresh transaction ID each time.
  const auto calls = bridge->calls();
  std::vector<std::string> transactions;
  for (const auto& call : calls) {
    if (call.name != "metadataWrite") continue;
    transactions.emplace_back(call.payload.at("transactionId").as_string());
    EXPECT_EQ(transactions.back().size(), 32u);
  }
  ASSERT_EQ(transactions.size(), 3u);
  // These are the two saves of $a. A Matrix server treats a repeated transaction ID as the same
  // request sent again, so a reused one would lose the second save.
  EXPECT_NE(transactions[0], transactions[2]);
  // The write is the last bridge call of a save: the room is not read again afterwards.
  EXPECT_EQ(calls.back().payload.at("data"), (json::object{{"kind", "saved"}, {"item", a}, {"removed", false}}));
  // Every save synchronised first.
  EXPECT_EQ(calls_of("metadataRoom"), 3u);

  auto listed = command("bookmarks", json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (json::array{a, b}));
}

TEST_F(SavedItems, AnEditNeverTakesTheSaveTimeItSends) {
  // What the item already holds wins over whatever the edit carries; a new item keeps a time it brings.
  struct Case {
    std::string_view event_id;
    json::value sent_saved_at;
    std::int64_t stored;
  };
  clock.set_now_ms(5'000);
  ASSERT_TRUE(command("bookmark", json::object{{"item", item("$kept:x", "first")}}));
  clock.set_now_ms(7'000);
  // The rows run in order on one vault. $kept was saved at 5000 and keeps that time whatever is
  // sent, $new has no earlier time and keeps its 9000, and $fresh sends null and gets 7000 from
  // the clock.
  for (const Case& c : std::vector<Case>{{"$kept:x", 9'000, 5'000},
                                          {"$kept:x", 1, 5'000},
                                          {"$kept:x", nullptr, 5'000},
                                          {"$kept:x", "later", 5'000},
                                          {"$new:x", 9'000, 9'000},
                                          {"$fresh:x", nullptr, 7'000}}) {
    json::object sent = item(c.event_id, "edited");
    sent["savedAt"] = c.sent_saved_at;
    auto saved = command("bookmark", json::object{{"item", sent}});
    ASSERT_TRUE(saved) << saved.error();
    // An edit moves the item to the front, so index 0 is the one just sent.
    const json::value& front = saved->as_array().at(0);
    EXPECT_EQ(front.at("eventId"), json::value(json::string(c.event_id)));
    EXPECT_EQ(front.at("savedAt"), c.stored) << c.event_id << " " << json::serialize(c.sent_saved_at);
    EXPECT_EQ(front.at("description"), "edited");
    EXPECT_EQ(bridge->calls().back().payload.at("data").at("item").at("savedAt"), c.stored) << "the room gets it too";
  }
}

TEST_F(SavedItems, DescriptionsCountCharactersNotBytes) {
  // 280 characters of two bytes each in UTF-8 make 560 bytes. That this is accepted shows that
  // bytes are not what is counted; one more character is refused.
  std::string longest;
  for (int i = 0; i < 280; ++i) longest += "é";
  ASSERT_TRUE(command("bookmark", json::object{{"item", item("$a:x", longest)}}));
  // Forgets the write of the accepted save, so the count below covers only the refused one.
  bridge->clear_calls();
  EXPECT_EQ(text_of(command("bookmark", json::object{{"item", item("$b:x", longest + "e")}})),
            "Bookmark descriptions can have at most 280 characters");
  EXPECT_EQ(calls_of("metadataWrite"), 0u) << "nothing is sent";
  EXPECT_EQ(vault_file().at("saved").as_array().size(), 1u);

  struct Case {
    json::value payload;
    std::string text;
  };
  // roomId is checked before eventId, and a missing item reads like an item without a roomId. A
  // member of the wrong type, such as the number 5, counts as missing.
  for (const Case& c : std::vector<Case>{
           {json::object{}, "roomId is required"},
           {json::object{{"item", json::object{{"eventId", "$e:x"}}}}, "roomId is required"},
           {json::object{{"item", json::object{{"roomId", kRoom}, {"eventId", 5}}}}, "eventId is required"},
       }) {
    EXPECT_EQ(text_of(command("bookmark", c.payload)), c.text) << json::serialize(c.payload);
  }
}

// The removal goes to the room even though the list here does not contain the item. The answer is
// then simply the unchanged list.
TEST_F(SavedItems, RemovingAnUnsavedItemStillWritesARemovalRecord) {
  ASSERT_TRUE(command("bookmark", json::object{{"item", item("$a:x", "kept")}}));
  const json::value before = vault_file().at("saved");
  bridge->clear_calls();
  auto answer = command("bookmark", json::object{{"item", item("$never:x")}, {"removed", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, before);
  ASSERT_EQ(calls_of("metadataWrite"), 1u);
  EXPECT_EQ(bridge->calls().back().payload.at("data").at("removed"), true);
  // `removed` counts only as the boolean true.
  ASSERT_TRUE(command("bookmark", json::object{{"item", item("$b:x")}, {"removed", "yes"}}));
  // The text "yes" is no removal, so the command saved $b and the list grew from one to two.
  EXPECT_EQ(vault_file().at("saved").as_array().size(), 2u);
}

// The room is written before the vault, so a save that the server refuses appears neither in the
// file nor in memory, and the server's text reaches the caller unchanged.
TEST_F(SavedItems, AFailedWriteOrSynchronisationChangesNothingHere) {
  ASSERT_TRUE(command("bookmark", json::object{{"item", item("$a:x", "kept")}}));
  const json::value saved = vault_file().at("saved");
  bridge->fail("metadataWrite", "the server returned an error: [502] Bad Gateway");
  EXPECT_EQ(text_of(command("bookmark", json::object{{"item", item("$b:x")}})),
            "the server returned an error: [502] Bad Gateway");
  EXPECT_EQ(vault_file().at("saved"), saved);
  EXPECT_EQ(memory_member("saved"), saved);
  // Without the server the synchronisation fails first and the file is not touched at all.
  const std::string before = file_bytes(vault_path());
  bridge->fail("metadataRoom", "Couldn't connect to server");
  EXPECT_EQ(text_of(command("bookmark", json::object{{"item", item("$c:x")}})), "Couldn't connect to server");
  EXPECT_EQ(file_bytes(vault_path()), before);

}

TEST_F(SavedItems, ListingAVaultWithoutSavedGivesNull) {
  // Removes the member from memory only. Listing reads that copy without synchronising, so it
  // answers null and not an empty list.
  ASSERT_TRUE(account->vault.with([](core::AccountVault& vault) { vault.features.as_object().erase("saved"); }));
  auto listed = command("bookmarks", json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, nullptr);
  EXPECT_EQ(text_of(command("bookmark", json::object{{"item", item("$a:x")}})), "<ok>")
      << "the synchronisation gives the vault its list again";
}

TEST_F(SavedItems, PreviewNeedsTheItemStillSavedAndPutsTheRecordIntoTheHistory) {
  ASSERT_TRUE(command("bookmark", json::object{{"item", item("$a:x", "look")}}));
  ASSERT_TRUE(command("bookmark", json::object{{"item", item("$b:x", "gone soon")}}));
  // A complete record, since the command must hand it back unchanged and the history must be able
  // to index it.
  const json::object record{{"roomId", kRoom},       {"eventId", "$a:x"},   {"senderId", "@bob:example.org"},
                            {"timestampUnixMs", 42}, {"body", "anemones"},  {"kind", "message"},
                            {"targetId", nullptr},   {"messageType", "m.text"}, {"encrypted", false},
                            {"fileName", nullptr},   {"formattedBody", nullptr}, {"mentionedUserIds", json::array()},
                            {"roomMention", false}};
  bridge->answer("eventPreview", record);

  // Another device removes the second item; this one learns of it at its next synchronisation.
  {
    std::lock_guard lock(room_mutex);
    // The time 99,999 is far above the 1001 that the fixture gave the save of $b, so the removal
    // wins the replay.
    records.push_back(saved_record("$other-device:x", 99'999, item("$b:x"), true));
  }
  // The preview checks the local list and not the room, so the removal has no effect until this
  // synchronisation.
  ASSERT_TRUE(command("syncMetadata", json::object()));
  bridge->clear_calls();
  EXPECT_EQ(text_of(command("bookmarkPreview", json::object{{"roomId", kRoom}, {"eventId", "$b:x"}})),
            "Bookmark no longer exists");
  EXPECT_EQ(text_of(command("bookmarkPreview", json::object{{"roomId", kRoom}})), "eventId is required");
  EXPECT_EQ(calls_of("eventPreview"), 0u) << "the bridge is not asked";

  // Searching before the preview finds nothing, which proves that the later hit comes from the
  // previewed record.
  EXPECT_EQ(command("bookmarkSearch", json::object{{"query", "anemones"}})->as_array().size(), 0u);
  auto previewed = command("bookmarkPreview", json::object{{"roomId", kRoom}, {"eventId", "$a:x"}});
  ASSERT_TRUE(previewed) << previewed.error();
  EXPECT_EQ(*previewed, record);
  ASSERT_EQ(calls_of("eventPreview"), 1u);
  EXPECT_EQ(bridge->calls().back().payload, (json::object{{"roomId", kRoom}, {"eventId", "$a:x"}}));
  // The preview marks the history as waiting to be saved.
  EXPECT_TRUE(app->history_save_pending.load());
  auto found = command("bookmarkSearch", json::object{{"query", "anemones"}});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->as_array().size(), 1u);
  EXPECT_EQ(found->as_array()[0].at("body"), "anemones");
}

TEST_F(SavedItems, TheMetadataLockKeepsSaveAndSynchronisationApart) {
  // Makes the lock unusable. Both commands then fail with the same text, which shows that they
  // depend on the same lock, and the zero calls below show that they take it before asking the
  // bridge.
  break_lock(app->metadata);
  EXPECT_EQ(text_of(command("bookmark", json::object{{"item", item("$a:x")}})), "Metadata unavailable");
  EXPECT_EQ(text_of(command("syncMetadata", json::object())), "Metadata unavailable");
  EXPECT_EQ(calls_of("metadataRoom"), 0u);
}

TEST_F(SavedItems, ASaveTimeBefore1970IsZero) {
  // A clock before the epoch gives a negative time, here -5, which is stored as 0.
  clock.set_now_ms(-5);
  auto saved = command("bookmark", json::object{{"item", item("$a:x")}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->at(0).at("savedAt"), 0);
}

}  // namespace
}  // namespace tovan::testing
