// What a pack's content must be before it is written, and the small look-ups the pack commands
// share.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "bridge/expressions/image_packs.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Pins the rules that pack content has to meet and the order in which they are tried, since only
// the first fault is reported. Small builders make the least content that passes, so a case can
// break a single rule, and verdict() turns the validator's optional failure into a string for one
// table to compare. The second test covers the event type check and the state event look-up on a
// hand-made list. Everything runs on values in memory, and no case depends on another.
constexpr std::string_view kSize = "Image collections must be JSON objects smaller than 60 KiB.";
// The range is written with an en dash, not a hyphen. The comparison is exact, so both sides have
// to spell it the same way.
constexpr std::string_view kName = "Use a collection name of 1–80 characters.";
constexpr std::string_view kShortcode = "Shortcodes use 1–100 letters, numbers, underscores or hyphens.";
constexpr std::string_view kMedia = "Images must reference Matrix media.";
constexpr std::string_view kBody = "Image descriptions must be 280 characters or fewer.";
constexpr std::string_view kUsage = "Choose emoji and/or sticker usage.";

std::string verdict(const json::value& content) {
  auto failure = validate_image_pack(content);
  return failure ? *failure : "<valid>";
}

json::object image(std::string_view url = "mxc://example.org/abc") { return json::object{{"url", url}}; }

// With pack left out, neither a display name nor a usage is set, so only the images can be at
// fault.
json::object pack_of(json::object images, json::object pack = {}) {
  return json::object{{"pack", std::move(pack)}, {"images", std::move(images)}};
}

json::object many_images(std::size_t count) {
  json::object images;
  // Counting from 1000 keeps the keys distinct and equally long, and each is a legal shortcode:
  // 201 images run from "i1000" to "i1200".
  for (std::size_t i = 0; i < count; ++i) images["i" + std::to_string(1000 + i)] = image();
  return images;
}

// A pack whose compact text is exactly `bytes` long: one body padded out.
json::object sized(std::size_t bytes) {
  json::object content = pack_of(json::object{{"a", image()}});
  // The key goes in empty before measuring, so base_size already counts its name, quotes and
  // comma. Each 'x' then adds exactly one byte, since it needs no escape.
  content["padding"] = "";
  const std::size_t base_size = base::write_compact(content).size();
  // bytes must not be below base_size, or the unsigned subtraction would wrap round to a huge
  // length.
  content["padding"] = std::string(bytes - base_size, 'x');
  EXPECT_EQ(base::write_compact(content).size(), bytes);
  return content;
}

// The unit is a string, not a char, so that a character of several bytes can be repeated: 80 times
// "é" is 160 bytes but 80 characters.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

}  // namespace

TEST(ImagePackRules, EdgeCases) {
  // Both the image count and the name are over their limits here; the outcome expected below shows
  // that the count is judged first.
  json::object with_name_81_and_201 = pack_of(many_images(201), json::object{{"display_name", std::string(81, 'n')}});
  // The image has no usage of its own, so the pack's is used for it, and "reaction" is refused.
  json::object fallback_usage = pack_of(json::object{{"a", image()}}, json::object{{"usage", json::array{"reaction"}}});
  // With no images nothing falls back on the pack's usage, so even a text where a list belongs
  // passes.
  json::object bad_fallback_unused = pack_of(json::object{}, json::object{{"usage", "nonsense"}});
  struct Case { std::string_view what; json::value content; std::string_view outcome; };
  // Size is counted in bytes of compact text: 60 × 1024 = 61440 still passes. Names and bodies are
  // counted in characters, so 80 "é" pass at 160 bytes. A name is measured untrimmed (two spaces
  // and 79 letters make 81), yet one of blanks alone, the no-break space included, is refused. A
  // name or body that is not a text is passed over. An empty object is a deletion and needs no
  // images, but once "pack" is there, "images" must be an object.
  for (const auto& [what, content, outcome] : std::initializer_list<Case>{
           {"deletion", json::object{}, "<valid>"},
           {"no images", json::object{{"images", json::object{}}}, "<valid>"},
           {"string", "text", kSize},
           {"array", json::array{}, kSize},
           {"null", nullptr, kSize},
           {"61440 bytes", sized(61440), "<valid>"},
           {"61441 bytes", sized(61441), kSize},
           {"images missing", json::object{{"pack", json::object{}}}, "Collection images are required"},
           {"images an array", json::object{{"images", json::array{}}}, "Collection images are required"},
           {"200 images", pack_of(many_images(200)), "<valid>"},
           {"201 images before the name", with_name_81_and_201, "A collection supports up to 200 images."},
           {"name of 80", pack_of({}, json::object{{"display_name", repeat("é", 80)}}), "<valid>"},
           {"name of 81", pack_of({}, json::object{{"display_name", repeat("é", 81)}}), kName},
           {"blank name", pack_of({}, json::object{{"display_name", " \t\u00a0"}}), kName},
           {"untrimmed 81", pack_of({}, json::object{{"display_name", "  " + std::string(79, 'n')}}), kName},
           {"no display name", pack_of({}, json::object{{"display_name", 5}}), "<valid>"},
           {"shortcode of 1", pack_of(json::object{{"a", image()}}), "<valid>"},
           {"shortcode of 100", pack_of(json::object{{std::string(100, 'a'), image()}}), "<valid>"},
           {"empty shortcode", pack_of(json::object{{"", image()}}), kShortcode},
           {"shortcode of 101", pack_of(json::object{{std::string(101, 'a'), image()}}), kShortcode},
           {"dotted shortcode", pack_of(json::object{{"a.b", image()}}), kShortcode},
           {"colon shortcode", pack_of(json::object{{"a:b", image()}}), kShortcode},
           {"accented shortcode", pack_of(json::object{{"caf\u00e9", image()}}), kShortcode},
           {"no url", pack_of(json::object{{"a", json::object{{"body", "x"}}}}), "url is required"},
           {"entry not an object", pack_of(json::object{{"a", 5}}), "url is required"},
           {"web url", pack_of(json::object{{"a", image("https://example.org/a.png")}}), kMedia},
           {"dotted media ID", pack_of(json::object{{"a", image("mxc://example.org/a.png")}}), kMedia},
           {"body of 280", pack_of(json::object{{"a", json::object{{"url", "mxc://h.org/a"}, {"body", repeat("ü", 280)}}}}), "<valid>"},
           {"body of 281", pack_of(json::object{{"a", json::object{{"url", "mxc://h.org/a"}, {"body", repeat("ü", 281)}}}}), kBody},
           {"body a number", pack_of(json::object{{"a", json::object{{"url", "mxc://h.org/a"}, {"body", 5}}}}), "<valid>"},
           {"usage both", pack_of(json::object{{"a", json::object{{"url", "mxc://h.org/a"}, {"usage", json::array{"emoticon", "sticker", "sticker"}}}}}), "<valid>"},
           {"usage empty", pack_of(json::object{{"a", json::object{{"url", "mxc://h.org/a"}, {"usage", json::array{}}}}}), "<valid>"},
           {"usage emoji", pack_of(json::object{{"a", json::object{{"url", "mxc://h.org/a"}, {"usage", json::array{"emoji"}}}}}), kUsage},
           {"usage a string", pack_of(json::object{{"a", json::object{{"url", "mxc://h.org/a"}, {"usage", "emoticon"}}}}), "Invalid image usage"},
           {"usage null", pack_of(json::object{{"a", json::object{{"url", "mxc://h.org/a"}, {"usage", nullptr}}}}), "Invalid image usage"},
           {"pack usage as fallback", fallback_usage, kUsage},
           {"pack usage never reached", bad_fallback_unused, "<valid>"},
           // "B" sorts before "a": its fault is the one told.
           {"first shortcode's fault", pack_of(json::object{{"a", image("https://x.org/1")}, {"B", json::object{{"url", "mxc://h.org/b"}, {"body", repeat("x", 281)}}}}), kBody},
       }) {
    // In the last case "a" was inserted first and boost::json keeps insertion order, so the
    // expected kBody holds only if the validator goes through the shortcodes sorted by byte.
    EXPECT_EQ(verdict(content), outcome) << what;
  }
}

TEST(ImagePackRules, EventTypesAndStateEventLookUp) {
  EXPECT_TRUE(is_image_pack_event_type("m.room.image_pack"));
  EXPECT_TRUE(is_image_pack_event_type("im.ponies.room_emotes"));
  // The match is exact: neither case nor a trailing space is forgiven.
  for (std::string_view other : {"M.room.image_pack", "m.room.image_pack ", "m.room.message", ""})
    EXPECT_FALSE(is_image_pack_event_type(other)) << other;

  // The content numbers only tell the events apart, so a result shows which one was picked.
  const std::vector<json::value> events{
      json::value("not an event"),
      json::object{{"type", "m.room.image_pack"}, {"content", 1}},                         // no state_key
      json::object{{"type", "m.room.image_pack"}, {"state_key", 7}, {"content", 2}},       // not a text
      json::object{{"type", "m.room.image_pack"}, {"state_key", ""}, {"content", 3}},
      json::object{{"type", "m.room.image_pack"}, {"state_key", ""}, {"content", 4}},
      json::object{{"type", "im.ponies.room_emotes"}, {"state_key", "k"}, {"content", 5}},
  };
  auto content_of = [&](std::string_view type, std::string_view key) {
    const json::value* found = find_state_event(events, type, key);
    return found ? json::serialize(found->at("content")) : std::string("<none>");
  };
  // The search passes over the entry that is no object, the missing state key and the numeric one
  // without failing, and takes 3 rather than 4: the first of two equal matches wins.
  EXPECT_EQ(content_of("m.room.image_pack", ""), "3");
  EXPECT_EQ(content_of("im.ponies.room_emotes", "k"), "5");
  // The key "k" exists, but under the other type; type and key have to match in the same event.
  EXPECT_EQ(content_of("m.room.image_pack", "k"), "<none>");
  EXPECT_EQ(find_state_event({}, "m.room.image_pack", ""), nullptr);
}
