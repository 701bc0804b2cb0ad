// "pinEvent" against the run's homeserver (the room role checked first, the list read from the
// server, a change landing between the read and the send kept), and what a hostile homeserver or
// room can put in the state the commands read: each gives its reader's text and nothing is sent.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "management_scene.h"

namespace json = boost::json;
using namespace tovan;

namespace {

// Bob's messages, the room's pinned list as the server holds it, and the pin command's answer.
class PinScene : public tovan::bridge::testing::ManagementScene {
 protected:
  // Null means the room has no list. A redacted list is still an object but lacks `pinned`, where
  // at() throws, so tests on redacted lists compare event IDs instead.
  json::value pinned(const std::string& room) {
    json::value content = state_content(bob, room, "m.room.pinned_events");
    return content.is_object() ? content.at("pinned") : json::value(nullptr);
  }
  // A failed send is recorded and gives an empty ID, so the calling test goes on.
  std::string message(const std::string& room, std::string_view text) {
    auto sent = test::send_text(server, bob, room, text);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent ? *sent : std::string();
  }
  // Success comes back as "<ok: {}>", so one helper serves cases that expect a refusal and cases
  // that expect a pin.
  std::string pin_error(const std::string& room, const std::string& event_id) {
    return error("pinEvent", json::object{{"roomId", room}, {"eventId", event_id}});
  }
};

class Pins : public PinScene {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_signed_in("pins", "pins passphrase")); }
};

TEST_F(Pins, PinsAreReadFromTheServerAndNeverLost) {
  // Alice and Bob at 100: either may pin.
  const std::string room = room_with(alice, {&bob});
  // A state event replaces its whole content, so the levels are read, changed in one entry and
  // written back. Writing Bob's entry alone would drop Alice's.
  json::value levels = state_content(alice, room, "m.room.power_levels");
  levels.at("users").as_object()[bob.user_id] = 100;
  put_state(alice, room, "m.room.power_levels", levels);
  const std::string first = message(room, "first"), second = message(room, "second"), third = message(room, "third");

  // No list yet: a list of one.
  EXPECT_EQ(ok("pinEvent", json::object{{"roomId", room}, {"eventId", first}}), json::object());
  EXPECT_EQ(pinned(room), (json::array{json::value(first)}));
  // Already pinned: nothing is sent.
  const std::string list_event = state_event_id(bob, room, "m.room.pinned_events");
  // An unchanged event ID shows more than an unchanged list: a rewrite with equal content would
  // not pass for silence if it made a new event.
  EXPECT_EQ(ok("pinEvent", json::object{{"roomId", room}, {"eventId", first}}), json::object());
  EXPECT_EQ(state_event_id(bob, room, "m.room.pinned_events"), list_event);

  // Bob pins over the API; the bridge has not synced that, and still keeps his pin.
  put_state(bob, room, "m.room.pinned_events", json::object{{"pinned", json::array{json::value(first), json::value(second)}}});
  // And Bob pins again between the bridge's read and its send.
  bridge::room_management_test_hooks().after_pin_list_read = [&] {
    // The bridge has read [first, second] when this runs. Sending that list plus `third` would
    // erase the late pin, so the command has to notice the change and keep it.
    put_state(bob, room, "m.room.pinned_events",
              json::object{{"pinned", json::array{json::value(first), json::value(second), json::value("$bobs-late-pin")}}});
  };
  EXPECT_EQ(ok("pinEvent", json::object{{"roomId", room}, {"eventId", third}}), json::object());
  // unused
  EXPECT_EQ(pinned(room), (json::array{json::value(first), json::value(second), json::value("$bobs-late-pin"),
                                       json::value(third)}));
}

// The last row has two faults, an unknown room and a malformed event ID, and the room's text wins.
TEST_F(Pins, RefusalsSendNothing) {
  const std::string room = room_with(alice, {&bob});
  const std::string event = message(room, "pin me");
  struct Case { json::value payload; std::string outcome; };
  // "$abc:" has the right sigil, but the colon announces a server name and none follows, so it
  // fails at a later step than "abc".
  for (const auto& [payload, outcome] : std::vector<Case>{
           {json::object{{"roomId", room}}, "missing field `eventId`"},
           {json::object{{"roomId", room}, {"eventId", "abc"}}, "leading sigil is incorrect or missing"},
           {json::object{{"roomId", room}, {"eventId", ""}}, "leading sigil is incorrect or missing"},
           {json::object{{"roomId", room}, {"eventId", "$abc:"}}, "server name is not a valid IP address or domain name"},
           {json::object{{"roomId", "!unknown:x.org"}, {"eventId", "bad"}},
            "Room is not joined or is unavailable: !unknown:x.org"},
       }) {
    EXPECT_EQ(error("pinEvent", payload), outcome) << json::serialize(payload);
  }
  // Still no list at all, so none of the rows wrote one.
  EXPECT_TRUE(pinned(room).is_null());

  // A redacted list has no `pinned`: the decoder's text, and the list stays redacted.
  const std::string list = put_state(alice, room, "m.room.pinned_events", json::object{{"pinned", json::array{json::value(event)}}});
  // Redaction strips the content but leaves the event in place as the room's current state, so the
  // list exists and has no `pinned`.
  ASSERT_TRUE(test::client_call(server, alice, "PUT",
                                room_path(room) + "/redact/" + test::encode_path_segment(list) + "/" +
                                    test::unique_transaction_id(),
                                json::object{}));
  EXPECT_EQ(pin_error(room, event), "missing field `pinned`");
  // The command must not treat the stripped list as empty and write a new one over it.
  EXPECT_EQ(state_event_id(bob, room, "m.room.pinned_events"), list);
}

TEST_F(Pins, ARoleWithoutTheRightToPinIsRefusedBeforeAnythingIsSent) {
  // Bob's room; Alice joins at level 0.
  const std::string room = room_with(bob, {&alice});
  const std::string event = message(room, "pin me");
  struct Case { std::string label; json::value pinned_level; json::value list; std::string outcome; };
  // The rows share one room and depend on their order: the first needs a room without a list, and
  // the later ones set a list first.
  for (const Case& c : std::vector<Case>{
           {"no list, default level", nullptr, nullptr, "Your room role does not permit this change."},
           {"a list, default level", nullptr, json::array{json::value("$other")},
            "Your room role does not permit this change."},
           {"the list's level above Alice's", 1, json::array{json::value("$other")},
            "Your room role does not permit this change."},
           {"the list's level at Alice's", 0, json::array{json::value("$other")}, "<ok: {}>"},
       }) {
    // Levels are read again for each row, because the previous one wrote them.
    json::value levels = state_content(bob, room, "m.room.power_levels");
    json::object& events = levels.as_object()["events"].as_object();
    // Without its own entry the pinned list falls under the room's general level for state events,
    // 50 by default, which is above Alice's 0.
    if (c.pinned_level.is_null()) events.erase("m.room.pinned_events");
    else events["m.room.pinned_events"] = c.pinned_level;
    put_state(bob, room, "m.room.power_levels", levels);
    if (!c.list.is_null()) put_state(bob, room, "m.room.pinned_events", json::object{{"pinned", c.list}});
    // In the first row there is no list, so equality afterwards also shows that none was created.
    const std::string before = state_event_id(bob, room, "m.room.pinned_events");
    EXPECT_EQ(pin_error(room, event), c.outcome) << c.label;
    if (c.outcome == "<ok: {}>") {
      // The new pin goes to the end and the existing entry keeps its place.
      EXPECT_EQ(pinned(room), (json::array{json::value("$other"), json::value(event)})) << c.label;
    } else {
      EXPECT_EQ(state_event_id(bob, room, "m.room.pinned_events"), before) << c.label;
    }
  }
}

// There is no shared SetUp: each test builds its own front first and then signs in behind it.
class HostileState : public PinScene {};

// A front that answers for the events it is asked for without `unsigned.replaces_state`, giving
// the replaced content as `unsigned.prev_content` or nothing at all, as another homeserver may:
// the pin that was written still counts. (With neither, a change that landed between the read
// and the send cannot be seen, so no case puts one there.)
TEST_F(HostileState, AWrittenPinCountsWhenTheAnswerDoesNotSayWhatItReplaced) {
  // Guards `room` and `keep_previous`, which the test thread writes while the front's handler
  // reads them.
  std::mutex mutex;
  std::string room;
  bool keep_previous = false;
  tovan::testing::StubServer front([&](const tovan::testing::StubRequest& request) {
    std::lock_guard lock(mutex);
    // Until the room is known, the placeholder matches no request path and everything is
    // forwarded.
    const std::string events = room.empty() ? "<none>" : room_path(room) + "/event/";
    if (request.method != "GET" || request.target.rfind(events, 0) != 0) return tovan::testing::forward();
    auto real = test::client_request(server, bob, "GET", request.target);
    // An event that cannot be fetched is left to the real server, so its own refusal reaches the
    // bridge.
    if (!real || real->status != 200) return tovan::testing::forward();
    json::value event = json::parse(real->body);
    // `unsigned` may be absent or not an object; the pointer is then null and the event passes
    // unaltered.
    json::object* extra = event.as_object().if_contains("unsigned") ? event.at("unsigned").if_object() : nullptr;
    if (extra && extra->contains("replaces_state")) {
      // The run's server names the replaced event; this front gives its content instead, or nothing.
      const std::string replaced(extra->at("replaces_state").as_string());
      // The ID was copied into `replaced` beforehand, because erasing the member destroys the
      // string it came from.
      extra->erase("replaces_state");
      auto previous = test::client_call(server, bob, "GET", events + test::encode_path_segment(replaced));
      // If the replaced event cannot be read, the answer says nothing of it, just as when
      // `keep_previous` is false.
      if (keep_previous && previous) (*extra)["prev_content"] = previous->at("content");
    }
    return tovan::testing::respond_json(200, json::serialize(event));
  });
  ASSERT_NO_FATAL_FAILURE(set_up_behind(front, "unsaid"));
  {
    // The room is made before the lock is taken. Holding the lock meanwhile would block the
    // handler for any request that reaches the front.
    std::string made = room_with(alice, {&bob});
    std::lock_guard lock(mutex);
    room = made;
  }
  json::value levels = state_content(alice, room, "m.room.power_levels");
  levels.at("users").as_object()[bob.user_id] = 100;
  put_state(alice, room, "m.room.power_levels", levels);

  struct Case { std::string label; bool keep_previous; bool bob_pins_between; };
  for (const Case& c : std::vector<Case>{
           {"prev_content alone", true, false},
           {"neither", false, false},
           {"prev_content alone, Bob pins in between", true, true},
       }) {
    {
      std::lock_guard lock(mutex);
      keep_previous = c.keep_previous;
    }
    const std::string first = message(room, "first"), mine = message(room, "mine");
    // Resets the list for each row, so pins from the row before do not enter the expected result.
    put_state(bob, room, "m.room.pinned_events", json::object{{"pinned", json::array{json::value(first)}}});
    json::array expected{json::value(first)};
    if (c.bob_pins_between) {
      const std::string late = message(room, "late");
      // The late pin stands before `mine`, as it reached the server first: the result is [first,
      // late, mine].
      expected.emplace_back(late);
      // `late` is captured by value because it goes out of scope with this block, before the
      // command runs the hook. The other captures live until the end of the pass.
      bridge::room_management_test_hooks().after_pin_list_read = [&, late] {
        put_state(bob, room, "m.room.pinned_events",
                  json::object{{"pinned", json::array{json::value(first), json::value(late)}}});
      };
    } else {
      // These rows must have no write in between, so any hook still set is dropped.
      bridge::room_management_test_hooks().after_pin_list_read = nullptr;
    }
    expected.emplace_back(mine);
    EXPECT_EQ(pin_error(room, mine), "<ok: {}>") << c.label;
    EXPECT_EQ(pinned(room), json::value(expected)) << c.label;
  }
}



// A front that answers the room's full-state request with what `edit` makes of the real answer,
// and a bare 404 to the pinned list's request.
TEST_F(HostileState, EachFaultGivesItsReadersTextAndSendsNothing) {
  std::mutex mutex;
  std::string room;
  // An empty `edit` and an empty `oversized` together mean that the full-state request is
  // forwarded, which setup needs.
  std::function<void(json::array&)> edit;
  std::string oversized;
  tovan::testing::StubServer front([&](const tovan::testing::StubRequest& request) {
    std::lock_guard lock(mutex);
    const std::string state = room.empty() ? "<none>" : room_path(room) + "/state";
    if (request.method == "GET" && request.target == state && (edit || !oversized.empty())) {
      // The oversized body takes precedence and is sent as it is, without asking the real server.
      if (!oversized.empty()) return tovan::testing::respond_json(200, oversized);
      auto real = test::client_call(server, bob, "GET", state);
      json::array events = real ? real->as_array() : json::array();
      edit(events);
      return tovan::testing::respond_json(200, json::serialize(events));
    }
    // The prefix match covers the list's request throughout the test, not just in its last part,
    // but it has no effect until `room` is set.
    if (request.target.rfind(state + "/m.room.pinned_events/", 0) == 0)
      return tovan::testing::respond_json(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
    return tovan::testing::forward();
  });
  ASSERT_NO_FATAL_FAILURE(set_up_behind(front, "hostile"));
  {
    std::string made = room_with(alice, {&bob});
    std::lock_guard lock(mutex);
    room = made;
  }
  const std::string event = message(room, "pin me");
  // Taken while the front still forwards the real state, so the member action below carries a
  // genuine revision.
  const std::string power_revision(view(room).at("powerRevision").as_string());

  // `change` is captured by value, since the returned function outlives this call and is kept in
  // the case table.
  auto set_power = [](std::function<void(json::object&)> change) {
    return [change](json::array& events) {
      for (auto& e : events)
        if (e.at("type") == "m.room.power_levels") change(e.at("content").as_object());
    };
  };
  struct Case { std::string label; std::function<void(json::array&)> edit; std::string outcome; };
  // Each row puts in a single fault. The first four spoil the power levels, the last two append an
  // event to the list. A float is refused even when its value is whole, as 50.0 is.
  const std::vector<Case> cases = {
      {"float level", set_power([](json::object& c) { c["ban"] = 50.0; }), "invalid type: floating point `50.0`, expected i64"},
      {"string level", set_power([](json::object& c) { c["kick"] = "50"; }), "invalid type: string \"50\", expected i64"},
      {"users not an object", set_power([](json::object& c) { c["users"] = json::array{}; }),
       "invalid type: sequence, expected a map"},
      {"users key not a user ID", set_power([](json::object& c) { c["users"].as_object()["bob"] = 100; }),
       "leading sigil is incorrect or missing"},
      {"member key not a user ID",
       [](json::array& events) {
         events.push_back(json::object{{"type", "m.room.member"}, {"state_key", "bob"}, {"content", {{"membership", "join"}}}});
       },
       "leading sigil is incorrect or missing"},
      {"event without type", [](json::array& events) { events.push_back(json::object{{"state_key", ""}}); },
       "Room state event type is missing"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mutex);
      // The edit works on a newly fetched answer each time, so faults do not add up from row to
      // row.
      edit = c.edit;
    }
    EXPECT_EQ(error("roomManagement", json::object{{"roomId", room}}), c.outcome) << c.label;
    // The payload is complete and confirmed, so the text can come from reading the state and not
    // from a missing field. Both commands must report the same fault.
    EXPECT_EQ(error("roomMemberAction", json::object{{"roomId", room}, {"userId", bob.user_id}, {"action", "role"},
                                                     {"level", 50}, {"confirmed", true},
                                                     {"expectedPowerRevision", power_revision},
                                                     {"expectedMembership", "join"}}),
              c.outcome)
        << c.label;
  }
  {
    std::lock_guard lock(mutex);
    edit = nullptr;
    // The body is 16777217 spaces within brackets, 16777219 bytes in all. Spaces in an empty array
    // are valid JSON, so the refusal is due to size and not to syntax.
    oversized = "[" + std::string((16u << 20) + 1, ' ') + "]";
  }
  EXPECT_EQ(error("roomManagement", json::object{{"roomId", room}}), "the server's response exceeds the size limit");
  {
    std::lock_guard lock(mutex);
    // The pin command checks the role from the full state first. That must be readable again, or
    // the pinned list's request would never be reached.
    oversized.clear();
  }
  // The pinned list's request answered 404 without M_NOT_FOUND: not "no list yet".
  EXPECT_EQ(error("pinEvent", json::object{{"roomId", room}, {"eventId", event}}),
            "the server returned an error: [404 / M_UNRECOGNIZED] Unrecognized request");
  // The front's record spans every command above, so a single check at the end shows that no fault
  // led to a write.
  EXPECT_EQ(tovan::bridge::testing::writes_seen(front), std::vector<std::string>{});
}

}  // namespace
