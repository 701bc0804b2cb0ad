/*
 * Runs the GIF search against a stub that plays the service and checks both directions of the
 * exchange. On the way out it pins the order and escaping of the query pairs and the refusals that
 * must come before a request. On the way back it feeds in broken, oversized and unsuitable answers
 * and compares what is left after reduction. Most tests go through GifService, which records the
 * targets it is asked for; the reduction of single items is tested directly on parse_gif_item.
 */
#include "core/gif_search.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "tests/previews/stub_network.h"

namespace tovan::core {
namespace {

namespace json = boost::json;
using testing::StubNetwork;
using testing::StubRequest;

using testing::kPublic;
// Holds a space, a plus sign and a comma, because each is escaped differently: they become "+",
// "%2B" and "%2C".
const std::string kKey = "k3y with+space,comma";

// The id is raw JSON, so a string id has to bring its own quotes while 5 stays a number. Anything
// in extra must start with a comma, since it is placed directly after the formats.
std::string item(const std::string& id, const std::string& formats, const std::string& extra = {}) {
  return R"({"id":)" + id + R"(,"media_formats":)" + formats + extra + "}";
}

std::string gif_formats(const std::string& name) {
  return R"({"gif":{"url":"https://static.klipy.com/)" + name + R"(.gif"},"tinygif":{"url":"https://static.klipy.com/)" +
         name + R"(-tiny.gif"}})";
}

// The GIF service under its real host name. It answers only requests whose query pairs are exactly
// the expected ones in the expected order; anything else is a 400, which the fetch reports.
struct GifService {
  std::string answer = R"({"results":[]})";
  std::string content_type = "application/json";
  // The handler keeps a pointer to this object, so a service has to stay where it was built. It
  // reads answer and content_type at each request, which lets a test change them between searches.
  StubNetwork net{{{kKlipyApiHost, kPublic}, {"static.klipy.com", kPublic}}, [this](const StubRequest& r) {
                    return script(r);
                  }};
  std::vector<std::string> seen;

  testing::StubAction script(const StubRequest& r) {
    // Recorded before any check, so requests that end in a 400 are counted too.
    seen.push_back(r.target);
    const auto question = r.target.find('?');
    const std::string path = r.target.substr(0, question);
    const auto pairs = base::parse_form_urlencoded(question == std::string::npos ? "" : r.target.substr(question + 1));
    base::QueryPairs expected{{"key", kKey.substr(0)}, {"client_key", "tovan-chat"}, {"limit", "24"},
                              {"media_filter", "tinygif,gif"}, {"contentfilter", "medium"}};
    // The text of q is copied from the request, so only its presence as the last pair is checked
    // here. If q is missing or in another place, the lists differ and the answer is a 400. The
    // text itself is compared in RequestsCarryTheirPairsInOrder.
    if (path == "/v2/search" && !pairs.empty()) expected.emplace_back("q", pairs.back().second);
    if (r.host != kKlipyApiHost || (path != "/v2/featured" && path != "/v2/search") || pairs != expected) {
      return testing::respond(400, "text/plain", "bad request");
    }
    return testing::respond(200, content_type, answer);
  }

  // Gives compact JSON or the error with a prefix, so that an error can't be mistaken for a
  // result.
  std::string search(std::string_view query, std::string_view key = kKey) {
    auto result = search_gifs_on(net.network(), base::SecretView(key), query);
    return result ? base::write_compact(*result) : "error: " + result.error();
  }
};

TEST(GifSearch, RequestsCarryTheirPairsInOrder) {
  GifService service;
  struct Case {
    std::string query;
    std::string target_start;  // path and the q pair, when any
  };
  const std::string emoji200 = [] {
    std::string s;
    // Each emoji takes four bytes, so this query is 800 bytes long but 200 characters. Its success
    // shows that the length limit counts characters and not bytes.
    for (int i = 0; i < 200; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  // Blanks around the query are trimmed, and a query with nothing left asks for the featured list
  // instead of a search.
  for (const auto& [query, target] : std::initializer_list<Case>{
           {"", "/v2/featured?"},
           {"   ", "/v2/featured?"},
           {"  cats  ", "/v2/search?"},
           {std::string(200, 'a'), "/v2/search?"},
           {emoji200, "/v2/search?"},
       }) {
    service.seen.clear();
    EXPECT_EQ(service.search(query), "[]") << query;
    ASSERT_EQ(service.seen.size(), 1u) << query;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(service.seen[0].rfind(target, 0), 0u) << service.seen[0];
  }
  service.seen.clear();
  service.search("  two words, one comma  ");
  ASSERT_EQ(service.seen.size(), 1u);
  // Spaces as "+", the comma escaped, the key first, the query last.
  EXPECT_EQ(service.seen[0],
            "/v2/search?key=k3y+with%2Bspace%2Ccomma&client_key=tovan-chat&limit=24&media_filter=tinygif%2Cgif"
            "&contentfilter=medium&q=two+words%2C+one+comma");
}

TEST(GifSearch, RefusalsBeforeAnyRequest) {
  GifService service;
  struct Case {
    std::string query, key, answer;
  };
  // The length is taken before trimming: one blank, 199 letters and one blank make 201 characters
  // and are refused, although 199 would be left. A key made of white space counts as no key.
  for (const auto& [query, key, answer] : std::initializer_list<Case>{
           {"cats", "", "error: Add a Klipy API key in Playback settings to use GIF search"},
           {"cats", " \t ", "error: Add a Klipy API key in Playback settings to use GIF search"},
           {std::string(201, 'a'), kKey, "error: GIF searches must be shorter than 200 characters"},
           {" " + std::string(199, 'a') + " ", kKey, "error: GIF searches must be shorter than 200 characters"},
       }) {
    EXPECT_EQ(service.search(query, key), answer) << query.size();
  }
  // The refusals must not reach the service, not even as a request it would turn down.
  EXPECT_TRUE(service.seen.empty());
}

TEST(GifSearch, HostileAnswersGiveTheirTextOnly) {
  GifService service;
  struct Case {
    std::string answer, result;
  };
  // None of these items has a usable address: the first points to private ones, the second is not
  // HTTPS and the third names localhost. Such items are dropped silently, and the search still
  // succeeds with an empty list.
  const std::string private_items = "{\"results\":[" +
                                    item("1", R"({"gif":{"url":"https://127.0.0.1/a.gif"},"tinygif":{"url":"https://10.0.0.1/b.gif"}})") + "," +
                                    item("2", R"({"gif":{"url":"http://static.klipy.com/a.gif"}})") + "," +
                                    item("3", R"({"gif":{"url":"https://localhost/a.gif"}})") + "]}";
  // The padded answer is valid JSON, so its error shows that size is judged before content. Valid
  // JSON without usable items gives an empty list and not an error. When "results" is not a list,
  // "data" is read in its place.
  for (const auto& [answer, result] : std::initializer_list<Case>{
           {"<html>busy</html>", "error: Invalid GIF search response"},
           {"", "error: Invalid GIF search response"},
           {"{\"results\":[" + std::string(2 * 1024 * 1024, ' ') + "]}", "error: Preview exceeds the download limit"},
           {private_items, "[]"},
           {"[1,2,3]", "[]"},
           {R"({"results":"x","data":[)" + item("7", gif_formats("d")) + "]}",
            R"([{"id":7,"preview":"https://static.klipy.com/d-tiny.gif","title":"GIF","url":"https://static.klipy.com/d.gif"}])"},
       }) {
    service.answer = answer;
    EXPECT_EQ(service.search("cats"), result) << answer.substr(0, 60);
  }
}

TEST(GifSearch, ItemsReduceToResults) {
  struct Case {
    std::string item;
    std::string result;  // "none" when dropped
  };
  // An unusable gif address falls through to another format, and one usable format serves as both
  // url and preview. An empty content_description still wins over the title, while one that is not
  // a string is passed over; with neither, the title is "GIF". A missing id becomes null.
  for (const auto& [input, result] : std::initializer_list<Case>{
           {item(R"("a")", R"({"gif":{"url":"https://10.1.1.1/x.gif"},"mediumgif":{"url":"https://static.klipy.com/m.gif"}})"),
            R"({"id":"a","preview":"https://static.klipy.com/m.gif","title":"GIF","url":"https://static.klipy.com/m.gif"})"},
           {item("5", R"({"tinygif":{"url":"https://static.klipy.com/t.gif"}})"),
            R"({"id":5,"preview":"https://static.klipy.com/t.gif","title":"GIF","url":"https://static.klipy.com/t.gif"})"},
           {item("1", gif_formats("g"), R"(,"content_description":"","title":"Named")"),
            R"({"id":1,"preview":"https://static.klipy.com/g-tiny.gif","title":"","url":"https://static.klipy.com/g.gif"})"},
           {item("1", gif_formats("g"), R"(,"content_description":3,"title":"Named")"),
            R"({"id":1,"preview":"https://static.klipy.com/g-tiny.gif","title":"Named","url":"https://static.klipy.com/g.gif"})"},
           // The text stays exactly as the service wrote it, not normalised.
           {R"({"media_formats":{"gif":{"url":"https://Static.Klipy.com/a b.gif"}}})",
            R"({"id":null,"preview":"https://Static.Klipy.com/a b.gif","title":"GIF","url":"https://Static.Klipy.com/a b.gif"})"},
           {R"({"media_formats":{"gif":{"url":7}}})", "none"},
           {R"({"media_formats":[]})", "none"},
           {R"("x")", "none"},
       }) {
    auto reduced = parse_gif_item(*base::parse_json(input));
    // Written in stored order, so the expected text also pins the order in which parse_gif_item
    // adds the fields.
    EXPECT_EQ(reduced ? base::write_compact_in_stored_order(*reduced) : "none", result) << input;
  }
}

TEST(GifSearch, OnlyTheFirstTwentyFourElementsAreLookedAt) {
  GifService service;
  std::string list;
  for (int i = 0; i < 30; ++i) {
    // The first three elements carry an ftp address and will be dropped, which makes the order of
    // capping and dropping visible.
    list += (i ? "," : "") + item(std::to_string(i), i < 3 ? R"({"gif":{"url":"ftp://x/a.gif"}})" : gif_formats("n" + std::to_string(i)));
  }
  service.answer = R"({"results":[)" + list + "]}";
  auto results = search_gifs_on(service.net.network(), base::SecretView(kKey), "");
  ASSERT_TRUE(results) << results.error();
  // Elements 0 to 23 are looked at and 0 to 2 are dropped, which leaves 21 with ids 3 to 23. If
  // dropping came before the cap, there would be 24 results, ending at id 26.
  ASSERT_EQ(results->as_array().size(), 21u);
  EXPECT_EQ(results->as_array().front().at("id").as_int64(), 3);
  EXPECT_EQ(results->as_array().back().at("id").as_int64(), 23);
}

}  // namespace
}  // namespace tovan::core
