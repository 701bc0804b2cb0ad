// The event queue: merging of change sets, batches of at most 512, the wait's
// time-out, and events of a replaced account dropped on reading.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "bridge/event_queue.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// For texts that hold a JSON object. EXPECT_TRUE notes a parse failure but does not leave the
// function, as the fatal ASSERT forms cannot be used where a value is returned; the text is
// printed to find the row.
json::object parse_object(std::string_view text) {
  auto value = base::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value->as_object();
}

// Makes arrays comparable without regard to element order, while duplicates stay and count.
// Elements are compared as JSON text, so a string keeps its quotes ("!a" is four characters) and
// the members of an object must come in the expected order.
std::vector<std::string> sorted_strings(const json::value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.push_back(base::write_compact(v));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The rules the rows pin down: a flag once true stays true; a later typing entry replaces the one
// of its room, and a later presence entry that of its user; a message already queued wins over its
// repeat; room ids form a set; receipts are simply appended, so {"n":1} on both sides appears
// twice. A queued list that is no array, such as "broken", gives way to the incoming one.
TEST(SyncDeltaMerge, MergesEachKeyByItsRule) {
  struct Case {
    std::string_view queued, incoming;
    std::string_view key;
    std::vector<std::string> expected;  // sorted compact JSON of the elements, or the value
  };
  // Odd elements differ by key: the typing list drops the 7 but keeps {"roomId":1}, while presence
  // entries without a string userId vanish. In the messages row five incoming elements add two:
  // "$1" is known already and keeps its form without a body, "$2" comes twice and is taken once,
  // and the two empty objects count as one.
  const Case cases[] = {
      {R"({"kind":"syncDelta"})", R"({"kind":"syncDelta"})", "roomListChanged", {"false"}},
      {R"({"kind":"syncDelta"})", R"({"kind":"syncDelta"})", "notificationRulesChanged", {"false"}},
      {R"({"kind":"syncDelta","roomListChanged":true})", R"({"kind":"syncDelta","roomListChanged":false})",
       "roomListChanged", {"true"}},
      {R"({"kind":"syncDelta","notificationRulesChanged":"yes"})", R"({"kind":"syncDelta","notificationRulesChanged":true})",
       "notificationRulesChanged", {"true"}},
      {R"({"kind":"syncDelta","typingUpdates":[{"roomId":"!a","userIds":["@x"]}]})",
       R"({"kind":"syncDelta","typingUpdates":[{"roomId":"!a","userIds":[]},{"roomId":"!b","userIds":null}]})",
       "typingUpdates", {R"({"roomId":"!a","userIds":[]})", R"({"roomId":"!b","userIds":null})"}},
      {R"({"kind":"syncDelta","typingUpdates":[7,{"roomId":1}]})", R"({"kind":"syncDelta"})", "typingUpdates",
       {R"({"roomId":1})"}},
      {R"({"kind":"syncDelta","presenceUpdates":[{"userId":"@a","presence":"online"},{"presence":"x"}]})",
       R"({"kind":"syncDelta","presenceUpdates":[{"userId":"@a","presence":"offline"},{"userId":3}]})",
       "presenceUpdates", {R"({"presence":"offline","userId":"@a"})"}},
      {R"({"kind":"syncDelta","messages":[{"roomId":"!a","eventId":"$1"}]})",
       R"({"kind":"syncDelta","messages":[{"roomId":"!a","eventId":"$1","body":"again"},{"roomId":"!a","eventId":"$2"},{"roomId":"!a","eventId":"$2"},{},{}]})",
       "messages", {R"({"eventId":"$1","roomId":"!a"})", R"({"eventId":"$2","roomId":"!a"})", "{}"}},
      {R"({"kind":"syncDelta","timelineRoomIds":["!a","!b"]})", R"({"kind":"syncDelta","timelineRoomIds":["!b",7]})",
       "timelineRoomIds", {R"("!a")", R"("!b")"}},
      {R"({"kind":"syncDelta","receiptUpdates":[{"n":1}]})", R"({"kind":"syncDelta","receiptUpdates":[{"n":1},{"n":2}]})",
       "receiptUpdates", {R"({"n":1})", R"({"n":1})", R"({"n":2})"}},
      {R"({"kind":"syncDelta","historyUpdates":"broken"})", R"({"kind":"syncDelta","historyUpdates":[{"h":1}]})",
       "historyUpdates", {R"({"h":1})"}},
      {R"({"kind":"syncDelta"})", R"({"kind":"syncDelta","cosmeticUpdates":[1],"customImageUpdates":[2]})",
       "cosmeticUpdates", {"1"}},
  };
  for (const auto& c : cases) {
    json::object queued = parse_object(c.queued);
    merge_sync_delta(queued, parse_object(c.incoming));
    // A merge leaves all thirteen keys in place, even those neither side had, so a reader of a
    // merged delta can count on them. Two bare deltas thus end with both flags false.
    for (std::string_view key : {"timelineRoomIds", "roomSummaryRoomIds", "membershipRoomIds", "roomListChanged",
                                 "notificationRulesChanged", "messages", "presenceUpdates", "typingUpdates",
                                 "receiptUpdates", "historyUpdates", "readerProfileUpdates", "customImageUpdates",
                                 "cosmeticUpdates"})
      EXPECT_TRUE(queued.contains(key)) << key;
    EXPECT_EQ(queued.at("kind"), "syncDelta");
    const json::value& got = queued.at(c.key);
    // A flag is no array, so its text becomes a list of one and both kinds compare against the
    // same expected column.
    std::vector<std::string> actual = got.is_array() ? sorted_strings(got) : std::vector<std::string>{base::write_compact(got)};
    EXPECT_EQ(actual, c.expected) << c.queued << " + " << c.incoming << " -> " << c.key;
  }
}

// The second delta goes into the one still waiting, which keeps its place in the queue. Values
// that are no object, or have no "kind", are queued like other events.
TEST(EventQueue, OneSyncDeltaWaitsAndAbsorbsLaterOnes) {
  EventQueue queue;
  queue.push_event(json::object{{"kind", "syncOk"}});
  queue.push_event(json::object{{"kind", "syncDelta"}, {"timelineRoomIds", json::array{"!a"}}});
  queue.push_event(json::object{{"kind", "syncError"}, {"error", "down"}});
  queue.push_event(json::object{{"kind", "syncDelta"}, {"timelineRoomIds", json::array{"!b"}}});
  queue.push_event(json::value("not an object"));
  queue.push_event(json::object{{"no", "kind"}});
  auto batch = queue.wait_bridge_events(0, 0);
  ASSERT_TRUE(batch);
  // Six pushes, less the one delta that was absorbed.
  ASSERT_EQ(batch->size(), 5u);
  EXPECT_EQ((*batch)[0].at("kind"), "syncOk");
  // "!b" was pushed after "syncError" but is handed out before it, within the first delta.
  EXPECT_EQ(sorted_strings((*batch)[1].at("timelineRoomIds")), (std::vector<std::string>{R"("!a")", R"("!b")"}));
  EXPECT_EQ((*batch)[2].at("kind"), "syncError");
  EXPECT_EQ((*batch)[3], json::value("not an object"));
  // Once taken, the next delta is queued afresh, unmerged.
  queue.push_event(json::object{{"kind", "syncDelta"}, {"presenceUpdates", json::array{json::object{{"bad", 1}}}}});
  auto next = queue.wait_bridge_events(0, 0);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  // A delta that met no other is handed out as it was pushed: no missing keys are added, and the
  // presence entry without a userId stays, though a merge would have dropped it.
  EXPECT_EQ(base::write_compact((*next)[0]), R"({"kind":"syncDelta","presenceUpdates":[{"bad":1}]})");
}

TEST(EventQueue, HandsOutAtMost512PerCall) {
  EventQueue queue;
  // The kind is not "syncDelta", so nothing merges and 600 events stay 600: 512 in the first
  // batch, 88 in the second, none in the third. The numbers in "i" show that order carries on
  // across the cut, from 511 to 512.
  for (int i = 0; i < 600; ++i) queue.push_event(json::object{{"kind", "n"}, {"i", i}});
  auto first = queue.wait_bridge_events(0, 0);
  auto second = queue.wait_bridge_events(0, 0);
  auto third = queue.wait_bridge_events(0, 0);
  ASSERT_TRUE(first && second && third);
  ASSERT_EQ(first->size(), 512u);
  ASSERT_EQ(second->size(), 88u);
  EXPECT_TRUE(third->empty());
  EXPECT_EQ((*first)[0].at("i"), 0);
  EXPECT_EQ((*first)[511].at("i"), 511);
  EXPECT_EQ((*second)[0].at("i"), 512);
  EXPECT_EQ((*second)[87].at("i"), 599);
}

TEST(EventQueue, WaitsUpToTheTimeOutOrUntilAPush) {
  EventQueue queue;
  auto start = std::chrono::steady_clock::now();
  auto none = queue.wait_bridge_events(0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);

  start = std::chrono::steady_clock::now();
  // The arguments are seconds and nanoseconds, so this waits half a second. Running out of time is
  // a success with an empty batch, not an error.
  auto timed_out = queue.wait_bridge_events(0, 500'000'000);
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->empty());
  // Ten milliseconds of slack for clock and timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 490ms);

  // The delay gives the main thread time to be waiting when the event comes. The lambda holds the
  // queue by reference, so the thread must end before the queue does.
  std::thread pusher([&] {
    std::this_thread::sleep_for(100ms);
    queue.push_event(json::object{{"kind", "syncOk"}});
  });
  start = std::chrono::steady_clock::now();
  auto woken = queue.wait_bridge_events(10, 0);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  pusher.join();
  ASSERT_TRUE(woken);
  ASSERT_EQ(woken->size(), 1u);
  // Well above the 100 ms delay and well below the 10 s time-out, so only a wait cut short by the
  // push passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(EventQueue, EventsOfAReplacedAccountAreDroppedOnReading) {
  EventQueue queue;
  // Taken while the account is still current; it then marks the late push as the old account's.
  const std::uint64_t old_account = queue.current_account();
  queue.push_event(json::object{{"kind", "syncDelta"}, {"timelineRoomIds", json::array{"!old"}}}, old_account);
  const std::uint64_t new_account = queue.begin_account();
  // A stopping task of the old account pushes late; the new account's delta is not merged into it.
  queue.push_event(json::object{{"kind", "syncDelta"}, {"timelineRoomIds", json::array{"!late"}}}, old_account);
  queue.push_event(json::object{{"kind", "syncDelta"}, {"timelineRoomIds", json::array{"!new"}}}, new_account);
  auto batch = queue.wait_bridge_events(0, 0);
  ASSERT_TRUE(batch);
  // Of three deltas one is left. The first was queued while its account was current, the second
  // came after the change, and neither is handed out or mixed into the third.
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(sorted_strings((*batch)[0].at("timelineRoomIds")), std::vector<std::string>{R"("!new")"});
}

TEST(EventQueue, ClearDropsEverything) {
  EventQueue queue;
  queue.push_event(json::object{{"kind", "syncOk"}});
  // The result is checked too, as clearing can report a failure.
  ASSERT_TRUE(queue.clear());
  auto batch = queue.wait_bridge_events(0, 0);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
}
