// "imagePacksList" and "imagePackGlobal" against the run's homeserver, with the packs, parents and
// global list written over the API as a hostile member or server could write them.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pack_scene.h"

namespace json = boost::json;
using namespace tovan;

namespace {

// Builds packs, space parents and global lists directly over the client API, then checks what the
// bridge lists and what it writes back. Bob owns the spaces and other rooms while Alice is the
// signed-in user, which is how the tests get packs she can see but not edit. Revisions are
// computed from content with the bridge's own function, so an expected revision can be worked out
// before the command runs. Most checks compare whole JSON values or whole sets, and an extra entry
// fails as surely as a missing one.
class PackList : public tovan::bridge::testing::PackScene {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_signed_in("packlist", "pack passphrase")); }

  // A space of Bob's that Alice has joined.
  std::string space() {
    return room_with(bob, {&alice}, json::object{{"creation_content", json::object{{"type", "m.space"}}}});
  }
  // Writes the link into the child room, with the parent's room ID as the state key. A parent that
  // isn't canonical has no `canonical` field at all rather than a false one.
  void parent(const test::TestUser& by, std::string_view child, std::string_view of, bool canonical) {
    json::object content{{"via", json::array{json::value(server.server_name)}}};
    if (canonical) content["canonical"] = true;
    put_state(by, child, "m.space.parent", content, of);
  }
  json::value global(std::string_view room, std::string_view key, bool enabled, std::string_view revision) {
    return json::object{{"roomId", room}, {"key", key}, {"enabled", enabled}, {"expectedRevision", revision}};
  }
  // Reduces the answer to "room key" strings, so tests don't depend on the order of the packs. An
  // empty key leaves a trailing space, as in the older pack's entry.
  static std::set<std::string> listed_keys(const json::value& got) {
    std::set<std::string> out;
    for (const auto& pack : got.at("packs").as_array())
      out.insert(std::string(pack.at("roomId").as_string()) + " " + std::string(pack.at("key").as_string()));
    return out;
  }
  static json::value pack_at(const json::value& got, std::string_view room, std::string_view key) {
    // Matches on room and key but not on event type, so a test using it must not put both types
    // under one key. A pack that isn't found gives null, and a following at() then throws and
    // fails the test.
    for (const auto& pack : got.at("packs").as_array())
      if (pack.at("roomId") == json::value(room) && pack.at("key") == json::value(key)) return pack;
    return nullptr;
  }
};

TEST_F(PackList, ARoomWithoutPacksOrList) {
  const std::string own = room_with(alice, {&bob});
  const std::string bobs = room_with(bob, {&alice});
  // With no list stored, the revision is that of an empty `rooms` object, not of an empty
  // document. A first write has to send this value.
  const std::string empty_list = bridge::content_revision(json::object{{"rooms", json::object()}});
  EXPECT_EQ(list(own), (json::object{{"packs", json::array()}, {"globalRevision", empty_list}, {"canCreate", true}}));
  EXPECT_EQ(list(bobs), (json::object{{"packs", json::array()}, {"globalRevision", empty_list}, {"canCreate", false}}));
  EXPECT_EQ(error("imagePacksList", json::object{{"roomId", "!unknown:example.org"}}),
            "Room is not joined or is unavailable: !unknown:example.org");
}

TEST_F(PackList, HostileStateIsListedAsReadable) {
  const std::string room = room_with(alice, {&bob});
  // The room's own packs: 250 images with some web addresses, a deleted one, one without
  // `images`, one of the older type without a name or usage.
  json::object many;
  // Codes run from i100 to i349, all with three digits, so text order equals number order. Every
  // tenth one from i103 is a web address. The first 200 codes end at i299 and hold 20 of those
  // (i103 to i293), which leaves 180 images.
  for (int i = 0; i < 250; ++i) {
    const std::string code = "i" + std::to_string(100 + i);
    many[code] = (i % 10 == 3) ? json::object{{"url", "https://example.org/" + code + ".png"}} : image(code);
  }
  put_state(alice, room, "m.room.image_pack", pack("Many", many), "many");
  // Empty content is how a deleted pack looks, since Matrix room state can be overwritten but not
  // removed.
  put_state(alice, room, "m.room.image_pack", json::object(), "deleted");
  put_state(alice, room, "m.room.image_pack", json::object{{"pack", json::object{{"display_name", "x"}}}}, "noimages");
  // Image "s" limits itself to stickers, while "t" gives no usage and must come out as both
  // emoticon and sticker.
  put_state(alice, room, "im.ponies.room_emotes",
            json::object{{"images", json::object{{"s", json::object{{"url", image_url("s")}, {"usage", json::array{"sticker"}}}},
                                                 {"t", image("t")}}}},
            "");
  // A canonical parent with a pack, whose own canonical parent links back (a loop) with one more.
  const std::string parent_space = space(), grand = space(), side = space();
  put_state(bob, parent_space, "m.room.image_pack", pack("Space", json::object{{"p", image("p")}}), "space-pack");
  put_state(bob, grand, "m.room.image_pack", pack("Grand", json::object{{"g", image("g")}}), "grand-pack");
  // The grandparent is reached only through the parent's own link, so its pack proves that the
  // search goes on upwards. The link back from it proves that the search ends on a loop.
  parent(alice, room, parent_space, true);
  parent(bob, parent_space, grand, true);
  parent(bob, grand, parent_space, true);
  // A parent that is not canonical is not searched.
  put_state(bob, side, "m.room.image_pack", pack("Side", json::object{{"q", image("q")}}), "side-pack");
  parent(alice, room, side, false);
  // A room of the global list that Alice has left.
  const std::string left = room_with(bob, {&alice});
  put_state(bob, left, "m.room.image_pack", pack("Left", json::object{{"l", image("l")}}), "left-pack");
  // The room stays in the global list below, so its absence from the result comes from membership
  // alone.
  ASSERT_TRUE(test::client_call(server, alice, "POST", room_path(left) + "/leave", json::object()));
  put_account_data(alice, "m.image_pack.rooms",
                   json::object{{"rooms", json::object{{parent_space, json::object{{"space-pack", json::object()}}},
                                                       {left, json::object{{"left-pack", json::object()}}}}}});
  bridge_sync();

  json::value got = list(room);
  // Four packs remain. Missing are the deleted one, the one without `images`, the one in the side
  // space and the one in the room Alice left.
  EXPECT_EQ(listed_keys(got), (std::set<std::string>{room + " many", room + " ", parent_space + " space-pack",
                                                     grand + " grand-pack"}));
  const json::value big = pack_at(got, room, "many");
  const json::array& images = big.at("images").as_array();
  EXPECT_EQ(images.size(), 180u);  // the first 200 shortcodes less the 20 web addresses among them
  EXPECT_EQ(images.front().at("shortcode"), "i100");
  EXPECT_EQ(images.back().at("shortcode"), "i299");
  EXPECT_EQ(big.at("canEdit"), true);
  EXPECT_EQ(big.at("enabledGlobally"), false);
  // The image list is cut and filtered, but `contentJson` still carries the whole content, web
  // addresses and codes beyond the 200th included. An editor that saves from it therefore loses
  // nothing.
  EXPECT_EQ(json::parse(big.at("contentJson").as_string()), pack("Many", many));

  const json::value older = pack_at(got, room, "");
  // Without a `pack` object the name falls back to a fixed text. In the same way each body falls
  // back to the shortcode, and missing info is given as null.
  EXPECT_EQ(older.at("eventType"), "im.ponies.room_emotes");
  EXPECT_EQ(older.at("name"), "Room images");
  EXPECT_EQ(older.at("images"),
            (json::array{json::object{{"shortcode", "s"}, {"body", "s"}, {"mxcUri", image_url("s")},
                                      {"emoticon", false}, {"sticker", true}, {"info", nullptr}},
                         json::object{{"shortcode", "t"}, {"body", "t"}, {"mxcUri", image_url("t")},
                                      {"emoticon", true}, {"sticker", true}, {"info", nullptr}}}));
  const json::value from_space = pack_at(got, parent_space, "space-pack");
  // Alice is a plain member of Bob's space, so she can't edit there. Enabling is separate from
  // that, because it lives in her own account data.
  EXPECT_EQ(from_space.at("canEdit"), false);
  EXPECT_EQ(from_space.at("enabledGlobally"), true);
  EXPECT_EQ(from_space.at("name"), "Space");
}

TEST_F(PackList, AtMostFortyOtherRoomsAreSearched) {
  const std::string room = room_with(alice, {&bob});
  const std::string other = room_with(bob, {&alice});
  put_state(bob, other, "m.room.image_pack", pack("Other", json::object{{"o", image("o")}}), "o");
  bridge_sync();
  // Made-up rooms sort after every real ID ("~"), so they are taken first and fill the seen set.
  auto with_made_up = [&](int count) {
    json::object rooms{{other, json::object{{"o", json::object()}}}};
    for (int i = 0; i < count; ++i) rooms["!~made-up-" + std::to_string(100 + i) + ":example.org"] = json::object();
    put_account_data(alice, "m.image_pack.rooms", json::object{{"rooms", std::move(rooms)}});
    return listed_keys(list(room));
  };
  // 39 made-up rooms plus the real one make 40, so the real one is still searched. One more pushes
  // it out, which also shows that rooms Alice never joined use up places.
  EXPECT_EQ(with_made_up(39), (std::set<std::string>{other + " o"}));
  EXPECT_EQ(with_made_up(40), (std::set<std::string>{}));
  EXPECT_EQ(with_made_up(59), (std::set<std::string>{}));
}

TEST_F(PackList, GlobalEnablement) {
  const std::string room = room_with(alice, {&bob});
  const std::string other = room_with(bob, {&alice});
  put_state(bob, other, "m.room.image_pack", pack("Other", json::object{{"o", image("o")}}), "o");
  // Only the older type exists: it is read, and the first write goes to the current one.
  const json::object older{{"rooms", json::object{{other, json::object{{"o", true}}}}}, {"io.example", 1}};
  put_account_data(alice, "im.ponies.emote_rooms", older);
  bridge_sync();
  json::value got = list(room);
  EXPECT_EQ(got.at("globalRevision"), json::value(bridge::content_revision(older)));
  EXPECT_EQ(pack_at(got, other, "o").at("enabledGlobally"), true);

  // The expected revision is that of the older list, because that is the content the bridge read.
  // The write carries over the whole document and turns `true` into an empty object.
  json::value written = ok("imagePackGlobal", global(other, "o", true, bridge::content_revision(older)));
  const json::object once{{"rooms", json::object{{other, json::object{{"o", json::object()}}}}}, {"io.example", 1}};
  EXPECT_EQ(account_data(alice, "m.image_pack.rooms"), once);
  EXPECT_EQ(account_data(alice, "im.ponies.emote_rooms"), older);
  EXPECT_EQ(written.at("revision"), json::value(bridge::content_revision(once)));
  // Both types now exist with different content, and the current one is the one read.
  EXPECT_EQ(list(room).at("globalRevision"), written.at("revision"));
  // Twice: still one {}.
  written = ok("imagePackGlobal", global(other, "o", true, std::string(written.at("revision").as_string())));
  EXPECT_EQ(account_data(alice, "m.image_pack.rooms"), once);
  // A stale revision writes nothing.
  EXPECT_EQ(error("imagePackGlobal", global(other, "o", false, bridge::content_revision(older))),
            "Your globally enabled collections changed elsewhere. Refresh first.");
  EXPECT_EQ(account_data(alice, "m.image_pack.rooms"), once);
  // Disabling the last pack drops the room; disabling where nothing is listed changes nothing.
  written = ok("imagePackGlobal", global(other, "o", false, std::string(written.at("revision").as_string())));
  // `rooms` itself stays as an empty object and the foreign key is kept, so disabling never
  // removes more than the pack and its emptied room.
  const json::object none{{"rooms", json::object()}, {"io.example", 1}};
  EXPECT_EQ(account_data(alice, "m.image_pack.rooms"), none);
  json::value again = ok("imagePackGlobal", global(other, "o", false, std::string(written.at("revision").as_string())));
  EXPECT_EQ(again.at("revision"), written.at("revision"));
  // The revision "x" is wrong too, yet the answer names the room: membership is checked before the
  // revision.
  EXPECT_EQ(error("imagePackGlobal", global("!unknown:example.org", "o", true, "x")),
            "Room is not joined or is unavailable: !unknown:example.org");

  // A list whose `rooms` is an array is refused by both commands, and nothing is written.
  const json::object broken{{"rooms", json::array{json::value(other)}}};
  put_account_data(alice, "m.image_pack.rooms", broken);
  EXPECT_EQ(error("imagePacksList", json::object{{"roomId", room}}), "Invalid globally enabled image collection data.");
  // The revision sent matches the broken content, so the refusal comes from the shape of the list
  // and not from staleness.
  EXPECT_EQ(error("imagePackGlobal", global(other, "o", true, bridge::content_revision(broken))),
            "Invalid globally enabled image collection data.");
  EXPECT_EQ(account_data(alice, "m.image_pack.rooms"), broken);
}

}  // namespace
