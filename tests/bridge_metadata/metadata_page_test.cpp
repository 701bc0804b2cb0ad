// Which events of a page of the personal metadata room become records: only what one of the
// account's devices wrote, encrypted, with the record's version as the JSON integer 1.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/metadata/metadata_room.h"

namespace json = boost::json;
using namespace tovan::bridge;

namespace {

// Hands made-up events to the functions that judge a page of metadata history and compares their
// results, with no server or store involved. metadata_page_result turns events, an end token and
// the user's own ID into entries, a count of events without a key and the next token.
// metadata_page_readable decides whether the page can be used at all. The flags after each event's
// JSON say in order whether it was sent encrypted, could not be decrypted, and met a damaged
// store.
constexpr std::string_view kMe = "@me:example.org";

// Gives an event that passes every check when the sender is kMe and the record is valid, so each
// case can spoil exactly one thing.
json::value metadata_event(std::string_view id, std::string_view sender, json::value record) {
  return json::object{{"type", "m.room.message"},
                      {"event_id", id},
                      {"sender", sender},
                      {"origin_server_ts", 1700},
                      {"content", json::object{{"msgtype", "m.text"},
                                               {"body", "Tovan Chat personal metadata"},
                                               {"io.tovanchat.metadata", std::move(record)}}}};
}

TEST(MetadataPage, OnlyDecryptedOwnRecordsOfVersionOneBecomeEntries) {
  struct Case {
    std::string_view what;
    MetadataPageEvent event;
    bool entry;
    int missing;
  };
  const json::object record{{"kind", "saved"}, {"version", 1}};
  json::object float_version = record, text_version = record, other_version = record;
  // Boost.JSON keeps 1.0 as a double and 1 as an integer, so the two differ by kind although their
  // numeric value is the same.
  float_version["version"] = 1.0;
  text_version["version"] = "1";
  other_version["version"] = 2;
  // The record is found by its key in the content, so a changed event type must not keep it out.
  json::value other_type = metadata_event("$t:x", kMe, record);
  other_type.as_object()["type"] = "org.example.custom";
  json::value no_stamp = metadata_event("$n:x", kMe, record);
  no_stamp.as_object().erase("origin_server_ts");
  // Only the undecryptable row raises the missing count, even with a foreign sender. Rows that are
  // readable but rejected give neither an entry nor a missing key.
  for (const Case& c : std::vector<Case>{
           {"own, decrypted", {metadata_event("$a:x", kMe, record), true, false}, true, 0},
           {"any event type", {other_type, true, false}, true, 0},
           {"no timestamp", {no_stamp, true, false}, true, 0},
           {"another sender", {metadata_event("$b:x", "@other:example.org", record), true, false}, false, 0},
           {"sender differs in case", {metadata_event("$b:x", "@Me:example.org", record), true, false}, false, 0},
           {"version 1.0", {metadata_event("$c:x", kMe, float_version), true, false}, false, 0},
           {"version \"1\"", {metadata_event("$d:x", kMe, text_version), true, false}, false, 0},
           {"version 2", {metadata_event("$e:x", kMe, other_version), true, false}, false, 0},
           {"no version", {metadata_event("$f:x", kMe, json::object{{"kind", "saved"}}), true, false}, false, 0},
           {"record not an object", {metadata_event("$g:x", kMe, json::array{1}), true, false}, false, 0},
           {"sent in plaintext", {metadata_event("$h:x", kMe, record), false, false}, false, 0},
           {"undecryptable", {json::object{{"type", "m.room.encrypted"}, {"sender", "@other:x"}}, true, true}, false, 1},
           {"unreadable", {json::value(nullptr), true, false}, false, 0},
       }) {
    // Each page holds a single event, so the number of entries is 0 or 1 and a wrong count points
    // at that one case.
    const json::object page = metadata_page_result({c.event}, std::string("t9"), kMe);
    EXPECT_EQ(page.at("entries").as_array().size(), c.entry ? 1u : 0u) << c.what;
    EXPECT_EQ(page.at("missingKeys"), c.missing) << c.what;
    EXPECT_EQ(page.at("next"), "t9") << c.what << ": a page that held events goes on";
  }
}

TEST(MetadataPage, EntryCopiesIdTimestampAndTheRecordUnchanged) {
  const json::object record{{"kind", "saved"}, {"version", 1}, {"item", json::object{{"roomId", "!r:x"}}}};
  // An event without ID and timestamp still becomes an entry, with null in both places. The record
  // decides, not the fields around it.
  json::value no_stamp = metadata_event("$n:x", kMe, record);
  no_stamp.as_object().erase("origin_server_ts");
  no_stamp.as_object().erase("event_id");
  const json::object page =
      metadata_page_result({{metadata_event("$a:x", kMe, record), true, false}, {no_stamp, true, false}}, "t", kMe);
  EXPECT_EQ(page.at("entries"), (json::array{json::object{{"id", "$a:x"}, {"timestamp", 1700}, {"data", record}},
                                             json::object{{"id", nullptr}, {"timestamp", nullptr}, {"data", record}}}));
}

TEST(MetadataPage, AnEventTheDamagedStoreCouldNotCheckFailsThePage) {
  constexpr std::string_view kDamaged =
      "This device's encryption store is damaged, so some messages cannot be decrypted. Restore keys from the "
      "key backup in Security settings, or sign out and sign in again.";
  const MetadataPageEvent decrypted{metadata_event("$a:x", kMe, json::object{{"version", 1}}), true, false};
  const MetadataPageEvent sealed{json::object{{"type", "m.room.encrypted"}}, true, true};
  // The fourth flag is left out of the other events here and is then false. It alone separates an
  // event that merely lacks a key from one that fails the whole page.
  const MetadataPageEvent damaged{json::object{{"type", "m.room.encrypted"}}, true, true, true};
  struct Case {
    std::string_view what;
    std::vector<MetadataPageEvent> events;
    std::string_view failure;  // empty: readable
  };
  // The damaged event stands between two harmless ones, so a check of only the first or the last
  // event would miss it.
  for (const Case& c : std::vector<Case>{
           {"no event", {}, ""},
           {"decrypted and sealed", {decrypted, sealed}, ""},
           {"one damaged among them", {decrypted, damaged, sealed}, kDamaged},
       }) {
    const auto readable = metadata_page_readable(c.events);
    EXPECT_EQ(readable ? std::string() : readable.error(), c.failure) << c.what;
  }
}

TEST(MetadataPage, NextIsNullForAnEmptyChunkOrWithoutAnEndToken) {
  const MetadataPageEvent undecryptable{json::object{{"type", "m.room.encrypted"}}, true, true};
  // The end token is dropped for an empty page, since a caller that pages until next is null would
  // otherwise go on asking.
  EXPECT_EQ(metadata_page_result({}, std::string("end"), kMe),
            (json::object{{"entries", json::array()}, {"next", nullptr}, {"missingKeys", 0}}));
  EXPECT_EQ(metadata_page_result({undecryptable, undecryptable}, std::nullopt, kMe),
            (json::object{{"entries", json::array()}, {"next", nullptr}, {"missingKeys", 2}}));
  // An undecryptable event gives no entry but still counts as an event of the page, so older
  // records behind it stay reachable.
  EXPECT_EQ(metadata_page_result({undecryptable}, std::string("end"), kMe).at("next"), "end");
}

}  // namespace
