/*
 * Runs the notification rules on hand-made records and compares the items that come back. A record
 * starts from a baseline that would notify, a test changes one thing, and the result shows which
 * rule stopped it. The tracker carries the state between calls: the message keys already
 * considered, the time of the own join, and the invitations now pending. Table tests therefore
 * build a new tracker for each case, while the tests of memory reuse one, and there the order of
 * the calls is part of what they check.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "core/notifications.h"
#include "tests/core/core_fixture.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;
using core::NotificationTracker;
using core::ViewState;

// Serves both as the tracker's creation time and as the default message timestamp, so an offset
// such as kNow - 6000 reads as six seconds before the tracker existed.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::string_view kMe = "@me:example.org";

// The clock is a local that ends with this call, so the time must have been read by the return; a
// tracker that kept a reference to it would dangle.
NotificationTracker fresh_tracker() {
  base::TestClock clock(kNow);
  return NotificationTracker::fresh(clock);
}

// One room for each notification mode, one with neither name nor mode, and one with a name but no
// mode. The last is silent only when its ID is passed as the metadata room.
json::value rooms() {
  return json_of(R"([{"id":"!all:h","name":"All room","notificationMode":"all"},
                     {"id":"!mentions:h","name":"Mention room","notificationMode":"mentions"},
                     {"id":"!mute:h","name":"Muted room","notificationMode":"mute"},
                     {"id":"!nameless:h"},
                     {"id":"!meta:h","name":"Metadata"}])");
}

// The baseline passes the rules in the "all" room: it comes from someone else, is of kind
// "message" and is as old as the tracker. A test that expects silence must therefore change
// something.
json::object message(std::string room, std::string event) {
  return json::object{{"roomId", room},         {"eventId", event},     {"kind", "message"},
                      {"timestampUnixMs", kNow}, {"senderId", "@bob:h"}, {"body", "hello"}};
}

TEST(MessageNotifications, RulesDecideWhichRecordsNotify) {
  // With no start or end given, the default window applies. The cases below place 23:00 and 06:59
  // inside it and 07:00 outside, so the end minute is exclusive.
  const json::value quiet_defaults = json_of(R"({"quietEnabled":true})");
  // Equal start and end mean the whole day, not an empty window: with 600 to 600, minute 420 is
  // still quiet.
  const json::value quiet_all_day = json_of(R"({"quietEnabled":true,"quietStartMinutes":600,"quietEndMinutes":600})");
  const json::value no_settings = nullptr;
  // The third member is "at the bottom" and the fourth is "focused". Silence needs the record's
  // own room together with both of them; the cases turn off one at a time and the item returns.
  ViewState looking{"!all:h", true, true, true};
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
    json::value settings;
    ViewState view;
    // Minutes since midnight, so 23 * 60 = 1380 stands for 23:00.
    std::int64_t minute;
    std::string expected_title;  // empty: no item
  };
  // The age limit lies between 4 and 6 seconds before the tracker's creation. A timestamp of 1.5
  // or -1 would be far older than that, yet it notifies: a value that is not a non-negative
  // integer skips the age rule instead of failing it.
  const std::vector<Case> cases = {
      {"plain message in an all room", [](json::object&) {}, no_settings, {}, 600, "All room"},
      {"own message", [](json::object& r) { r["senderId"] = kMe; }, no_settings, {}, 600, ""},
      {"edit", [](json::object& r) { r["kind"] = "edit"; }, no_settings, {}, 600, ""},
      {"undecryptable", [](json::object& r) { r["kind"] = "encrypted"; }, no_settings, {}, 600, ""},
      {"missing kind", [](json::object& r) { r.erase("kind"); }, no_settings, {}, 600, ""},
      {"empty event id", [](json::object& r) { r["eventId"] = ""; }, no_settings, {}, 600, ""},
      {"room id not text", [](json::object& r) { r["roomId"] = 5; }, no_settings, {}, 600, ""},
      {"6 s before the tracker was made", [](json::object& r) { r["timestampUnixMs"] = kNow - 6000; }, no_settings, {}, 600, ""},
      {"4 s before the tracker was made", [](json::object& r) { r["timestampUnixMs"] = kNow - 4000; }, no_settings, {}, 600,
       "All room"},
      {"timestamp as fraction", [](json::object& r) { r["timestampUnixMs"] = 1.5; }, no_settings, {}, 600, "All room"},
      {"negative timestamp", [](json::object& r) { r["timestampUnixMs"] = -1; }, no_settings, {}, 600, "All room"},
      {"metadata room", [](json::object& r) { r["roomId"] = "!meta:h"; }, no_settings, {}, 600, ""},
      {"room not in the list", [](json::object& r) { r["roomId"] = "!gone:h"; }, no_settings, {}, 600, ""},
      {"open, at bottom, focused", [](json::object&) {}, no_settings, looking, 600, ""},
      {"open, at bottom, unfocused", [](json::object&) {}, no_settings, ViewState{"!all:h", true, true, false}, 600,
       "All room"},
      {"open, not at bottom", [](json::object&) {}, no_settings, ViewState{"!all:h", true, false, true}, 600,
       "All room"},
      {"other room open", [](json::object&) {}, no_settings, ViewState{"!mute:h", true, true, true}, 600, "All room"},
      {"mentions room, no mention", [](json::object& r) { r["roomId"] = "!mentions:h"; }, no_settings, {}, 600, ""},
      {"mentions room, listed",
       [](json::object& r) {
         r["roomId"] = "!mentions:h";
         // The own ID stands second, so a check of the first entry alone would miss it.
         r["mentionedUserIds"] = json::array{"@x:h", kMe};
       },
       no_settings, {}, 600, "Mention room"},
      {"mentions room, room mention",
       [](json::object& r) {
         r["roomId"] = "!mentions:h";
         r["roomMention"] = true;
       },
       no_settings, {}, 600, "Mention room"},
      {"mentions room, id in body",
       [](json::object& r) {
         r["roomId"] = "!mentions:h";
         // The "!" right after the ID does not prevent the match. The next case shows that letter
         // case does.
         r["body"] = "ping @me:example.org!";
       },
       no_settings, {}, 600, "Mention room"},
      {"mentions room, id in other case",
       [](json::object& r) {
         r["roomId"] = "!mentions:h";
         r["body"] = "ping @ME:example.org";
       },
       no_settings, {}, 600, ""},
      {"mute room, mentioned",
       [](json::object& r) {
         r["roomId"] = "!mute:h";
         // A room mention is enough in the mentions room, but mute outranks it.
         r["roomMention"] = true;
       },
       no_settings, {}, 600, ""},
      {"room without mode or name", [](json::object& r) { r["roomId"] = "!nameless:h"; }, no_settings, {}, 600,
       "New message"},
      {"quiet hours at 23:00", [](json::object&) {}, quiet_defaults, {}, 23 * 60, ""},
      {"quiet hours at 06:59", [](json::object&) {}, quiet_defaults, {}, 6 * 60 + 59, ""},
      {"quiet hours end at 07:00", [](json::object&) {}, quiet_defaults, {}, 7 * 60, "All room"},
      {"quiet all day", [](json::object&) {}, quiet_all_day, {}, 7 * 60, ""},
  };
  for (const auto& c : cases) {
    // Most cases reuse the same room and event ID, so a shared tracker would silence every case
    // after the first as already seen.
    NotificationTracker tracker = fresh_tracker();
    json::object record = message("!all:h", "$e");
    c.change(record);
    // The metadata room is named in each call but matters for one case. A room without a mode does
    // notify, as "!nameless:h" shows, so the silence of "!meta:h" comes from this argument.
    auto items = core::message_notifications(tracker, json::array{record}, rooms(), kMe, std::string("!meta:h"),
                                             c.settings, c.view, c.minute);
    if (c.expected_title.empty()) {
      EXPECT_TRUE(items.empty()) << c.name << ": " << json::serialize(items);
    } else {
      // Stops here on a wrong count, since the next lines read items[0].
      ASSERT_EQ(items.size(), 1u) << c.name;
      EXPECT_EQ(items[0].at("title"), json::value(c.expected_title)) << c.name;
      // Message items carry no "kind"; invitation items do, with the value "invite", which lets a
      // reader tell them apart.
      EXPECT_FALSE(items[0].as_object().contains("kind")) << c.name;
    }
  }
}

// The record would notify if its room were listed. An empty list leaves no room to look it up in,
// so it stays silent.
TEST(MessageNotifications, NoRoomListMeansNoItems) {
  NotificationTracker tracker = fresh_tracker();
  EXPECT_TRUE(core::message_notifications(tracker, json::array{message("!all:h", "$e")}, json::array(), kMe,
                                          std::nullopt, nullptr, {}, 0)
                  .empty());
}

TEST(MessageNotifications, ItemTextAndTruncation) {
  NotificationTracker tracker = fresh_tracker();
  std::string long_body;
  // The 200 characters take 300 bytes, because each é is two bytes long. A cut that counted bytes
  // would end after 120 characters, and the comparison below would show it.
  for (int i = 0; i < 200; ++i) long_body += i % 2 == 0 ? "\xC3\xA9" : "x";  // é and x: 200 scalar values
  json::object full = message("!all:h", "$long");
  full["body"] = long_body;
  json::object attachment = message("!all:h", "$file");
  attachment.erase("body");
  // Without a body the text becomes "New attachment", and without a sender the name becomes
  // "Someone".
  attachment.erase("senderId");
  auto items = core::message_notifications(tracker, json::array{full, attachment}, rooms(), kMe, std::nullopt,
                                           nullptr, {}, 600);
  ASSERT_EQ(items.size(), 2u);
  std::string first_180;
  // The first 180 characters, 270 bytes in all. The "@bob:h: " prefix is added afterwards and does
  // not count towards the 180.
  for (int i = 0; i < 180; ++i) first_180 += i % 2 == 0 ? "\xC3\xA9" : "x";
  EXPECT_TRUE(base::json_equal(items[0], json::object{{"roomId", "!all:h"},
                                                      {"eventId", "$long"},
                                                      {"title", "All room"},
                                                      {"body", "@bob:h: " + first_180}}));
  EXPECT_EQ(items[1].at("body"), json::value("Someone: New attachment"));
}

// The memory is a set for lookup plus a list in order of arrival for eviction, and the two must
// keep the same size. A key is the room ID, a NUL and the event ID.
TEST(MessageNotifications, EachRecordIsConsideredOnceAndTheMemoryHoldsFiveThousand) {
  NotificationTracker tracker = fresh_tracker();
  const auto first = json::array{message("!all:h", "$0")};
  EXPECT_EQ(core::message_notifications(tracker, first, rooms(), kMe, std::nullopt, nullptr, {}, 600).size(), 1u);
  EXPECT_TRUE(core::message_notifications(tracker, first, rooms(), kMe, std::nullopt, nullptr, {}, 600).empty());

  // A record stopped by a later rule is still remembered: it never notifies afterwards.
  json::object mine = message("!all:h", "$mine");
  mine["senderId"] = kMe;
  EXPECT_TRUE(core::message_notifications(tracker, json::array{mine}, rooms(), kMe, std::nullopt, nullptr, {}, 600)
                  .empty());
  // The same event now looks like Bob's and would pass the rules, so only the remembered key can
  // keep it silent.
  mine["senderId"] = "@bob:h";
  EXPECT_TRUE(core::message_notifications(tracker, json::array{mine}, rooms(), kMe, std::nullopt, nullptr, {}, 600)
                  .empty());

  // $0 and $mine are known; 4999 more keys push $0 out.
  json::array many;
  // These go to the muted room: none notifies, but each takes a place in the memory. With the two
  // known keys that makes 5001, one over the limit, so the oldest leaves.
  for (int i = 1; i < 5000; ++i) many.push_back(message("!mute:h", "$m" + std::to_string(i)));
  (void)core::message_notifications(tracker, many, rooms(), kMe, std::nullopt, nullptr, {}, 600);
  EXPECT_EQ(tracker.seen.size(), 5000u);
  EXPECT_EQ(tracker.seen_order.size(), 5000u);
  // $0 has been forgotten, so it notifies a second time.
  EXPECT_EQ(core::message_notifications(tracker, first, rooms(), kMe, std::nullopt, nullptr, {}, 600).size(), 1u);
  EXPECT_EQ(tracker.seen.size(), 5000u);
  // Adding $0 again pushed out the next oldest, $mine; the rest stays.
  EXPECT_FALSE(tracker.seen.contains(std::string("!all:h\0$mine", 12)));
  // The length is given because the key contains a NUL, at which a plain C string would end: 7
  // characters of room ID, the NUL and 3 of event ID make 11.
  EXPECT_TRUE(tracker.seen.contains(std::string("!mute:h\0$m1", 11)));
  // The front of the list is the next key to be evicted.
  EXPECT_EQ(tracker.seen_order.front(), std::string("!mute:h\0$m1", 11));
}

TEST(MessageNotifications, WhatARoomHeldBeforeTheOwnJoinNeverNotifies) {
  auto at = [](std::string event, std::int64_t ms) {
    json::object record = message("!all:h", std::move(event));
    record["timestampUnixMs"] = ms;
    return record;
  };
  // The join has kind "other", so it raises no item itself. What counts is senderJoined together
  // with the sender, the room and the time.
  auto join = [](std::string room, std::string sender, std::int64_t ms) {
    return json::object{{"roomId", std::move(room)}, {"eventId", "$join-" + sender}, {"kind", "other"},
                        {"timestampUnixMs", ms},     {"senderId", sender},          {"senderJoined", true}};
  };
  struct Case {
    std::string name;
    json::array batch;
    std::vector<std::string> notified;
  };
  // In the first case $old stands before the join in the batch, so joins must be collected before
  // messages are judged. A join counts only for its own room and only when the user is the sender.
  const std::vector<Case> cases = {
      // The join's batch carries the messages written before it (after the app started), then newer ones.
      {"own join after older messages", {at("$old", kNow + 1000), join("!all:h", std::string(kMe), kNow + 2000), at("$new", kNow + 3000)},
       {"$new"}},
      {"older message listed after the join", {join("!all:h", std::string(kMe), kNow + 2000), at("$old", kNow + 1000)}, {}},
      {"someone else joined", {at("$old", kNow + 1000), join("!all:h", "@bob:h", kNow + 2000)}, {"$old"}},
      {"own join of another room", {at("$old", kNow + 1000), join("!mute:h", std::string(kMe), kNow + 2000)}, {"$old"}},
      {"no join", {at("$a", kNow + 1000), at("$b", kNow + 3000)}, {"$a", "$b"}},
  };
  for (const auto& c : cases) {
    NotificationTracker tracker = fresh_tracker();
    std::vector<std::string> notified;
    for (const auto& item : core::message_notifications(tracker, c.batch, rooms(), kMe, std::nullopt, nullptr, {}, 600))
      notified.emplace_back(item.at("eventId").as_string());
    // Compares the order too, so items must follow the order of the batch.
    EXPECT_EQ(notified, c.notified) << c.name;
  }

  // The join is remembered: older history that a later batch brings stays quiet, newer messages alert.
  NotificationTracker tracker = fresh_tracker();
  (void)core::message_notifications(tracker, json::array{join("!all:h", std::string(kMe), kNow + 2000)}, rooms(), kMe,
                                    std::nullopt, nullptr, {}, 600);
  // At kNow + 1500 the message is newer than the tracker, so the age rule would let it through.
  // The join remembered at kNow + 2000 is what silences it.
  EXPECT_TRUE(core::message_notifications(tracker, json::array{at("$late-old", kNow + 1500)}, rooms(), kMe,
                                          std::nullopt, nullptr, {}, 600)
                  .empty());
  EXPECT_EQ(core::message_notifications(tracker, json::array{at("$later", kNow + 2500)}, rooms(), kMe, std::nullopt,
                                        nullptr, {}, 600)
                .size(),
            1u);
}

TEST(InvitationNotifications, AnnouncesFirstSightingsOutsideQuietHours) {
  NotificationTracker tracker = fresh_tracker();
  const json::value quiet = json_of(R"({"quietEnabled":true})");
  // All calls share one tracker, so each result depends on the lists passed before it. Comparing
  // serialized text also fixes the order of the members.
  auto invite = [&](std::string_view list, const json::value& settings, std::int64_t minute) {
    return json::serialize(core::invitation_notifications(tracker, json_of(list), settings, minute));
  };
  // Entries without a text ID are skipped. An empty ID is still text and is announced, and an
  // empty name is used as it is; only a missing name gives "A new conversation".
  EXPECT_EQ(invite(R"([{"id":"!a:h","name":"Team"},{"id":"!b:h"},{"id":7},"x",{"id":"","name":""}])", nullptr, 600),
            R"([{"kind":"invite","roomId":"!a:h","eventId":null,"title":"Room invitation","body":"Team"},)"
            R"({"kind":"invite","roomId":"!b:h","eventId":null,"title":"Room invitation","body":"A new conversation"},)"
            R"({"kind":"invite","roomId":"","eventId":null,"title":"Room invitation","body":""}])");
  // Still pending: nothing new.
  EXPECT_EQ(invite(R"([{"id":"!a:h"},{"id":"!b:h"}])", nullptr, 600), "[]");
  // The known set is replaced by the IDs of the latest list, so the empty ID from the first call
  // is gone.
  EXPECT_EQ(tracker.known_invitations, (std::set<std::string>{"!a:h", "!b:h"}));
  // Seen first in quiet hours: remembered, never announced later.
  EXPECT_EQ(invite(R"([{"id":"!a:h"},{"id":"!q:h"}])", quiet, 23 * 60), "[]");
  // Quiet hours are over, but !q:h is already known. This list also omits !b:h, which is what
  // allows its return to be announced next.
  EXPECT_EQ(invite(R"([{"id":"!a:h"},{"id":"!q:h"}])", nullptr, 600), "[]");
  // !b:h left the list; when it comes back it is announced again.
  EXPECT_EQ(invite(R"([{"id":"!b:h","name":"Back"}])", nullptr, 600),
            R"([{"kind":"invite","roomId":"!b:h","eventId":null,"title":"Room invitation","body":"Back"}])");
  // A value that is not a list counts as an empty one: it announces nothing and clears the known
  // set.
  EXPECT_EQ(invite(R"({"not":"a list"})", nullptr, 600), "[]");
  EXPECT_TRUE(tracker.known_invitations.empty());
}

TEST(CollectHistoryUpdates, ConcatenatesInBatchOrder) {
  // The entries between the two deltas have no usable list: one lacks it, one is plain text and
  // one holds a string. They are passed over without ending the walk.
  auto batch = event_list(R"([{"kind":"syncDelta","historyUpdates":[{"eventId":"$1"},{"eventId":"$2"}]},
                              {"kind":"syncOk"},"text",{"historyUpdates":"no"},
                              {"kind":"syncDelta","historyUpdates":[{"eventId":"$3"}]}])");
  EXPECT_EQ(json::serialize(core::collect_history_updates(batch)), R"([{"eventId":"$1"},{"eventId":"$2"},{"eventId":"$3"}])");
}

}  // namespace
}  // namespace tovan::testing
