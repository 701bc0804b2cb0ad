/*
 * Checks link previews from the URL to the finished record, with a stub network in place of the
 * sites. An ordinary page is fetched and its tags are read, a YouTube link is answered from the
 * URL alone, and a link to an X post goes to a status service with oEmbed as the second choice.
 * The records are mostly compared as whole JSON texts, so a change in field order or wording shows
 * up as well. The parsing helpers for ids, tags and media addresses also have tables of their own.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/link_previews.h"
#include "tests/previews/stub_network.h"

namespace tovan::core {
namespace {

namespace json = boost::json;
using testing::StubNetwork;
using testing::StubRequest;

using testing::kPublic;

// Gives the record as JSON, or the error text, so that one expected string covers both outcomes.
// The object is written in the order its fields were added, so that order is part of what is
// compared.
std::string shown(const base::Result<json::object>& record) {
  return record ? json::serialize(*record) : record.error();
}

TEST(WebPreview, PagesAreReadForTheirTagsAndYoutubeMakesNoRequest) {
  // Both are longer than what is kept: the title is cut from 200 to 160 characters and the
  // description from 600 to 500.
  const std::string long_title(200, 'T'), long_description(600, 'D');
  // The pages are keyed by request target, and each one isolates a rule or a few that belong
  // together. The expected records are in the table further down, in the same order.
  const std::map<std::string, testing::StubAction> pages{
      {"/og", testing::respond(200, "text/html; charset=utf-8",
                               "<html><head><meta property=\"OG:TITLE\" content=\"Fish &amp; chips\">"
                               "<meta property=\"og:image\" content=\"/img.png\">"
                               "<meta property=\"og:video:url\" content=\"https://player.example/v/1\">"
                               "<meta name=\"og:description\" content=\"It's fresh\">"
                               "<title>ignored</title></head></html>")},
      {"/title", testing::respond(200, "text/html", "<title>\n  Caf\xc3\xa9 &lt;3 \n</title><meta property=og:image content=x>")},
      {"/bare", testing::respond(200, "application/xhtml+xml", "<p>nothing</p>")},
      {"/plain", testing::respond(200, "text/plain", "<title>x</title>")},
      {"/blank", testing::respond(200, "text/html ;charset=utf-8", "<title>x</title>")},
      {"/latin1", testing::respond(200, "text/html", "<title>Caf\xe9</title>")},
      {"/long", testing::respond(200, "text/html",
                                 "<meta property=\"og:title\" content=\"" + long_title + "\"><meta property=\"og:description\" content=\"" +
                                     long_description + "\">")},
      {"/empty-title", testing::respond(200, "text/html",
                                        "<meta property=\"og:title\" content=\"\"><title>not this</title>"
                                        "<meta property=\"og:image\"><meta property=\"og:image\" content=\"/later.png\">"
                                        "<meta property=\"og:video:url\" content=\"/relative\">")},
      {"/hostile", testing::respond(200, "text/html",
                                    "<meta property=\"og:title\" content=\"&lt;script&gt;alert(1)&lt;/script&gt;\">"
                                    "<meta property=\"og:video:secure_url\" content=\"javascript:alert(1)\">"
                                    "<meta property=\"og:image\" content=\"http://news.example/a.png\">")},
      {"/big", testing::respond(200, "text/html", std::string(10 * 1024 * 1024, 'x'))},
      {"/endless", testing::drip_forever("text/html", std::string(16'384, 'x'), std::chrono::milliseconds(5))},
  };
  StubNetwork net({{"news.example", kPublic}}, [&](const StubRequest& r) { return pages.at(r.target); });
  struct Case {
    std::string url, expected;
  };
  // Tag names are compared without regard to case, and entities are decoded. An apostrophe ends a
  // double-quoted value, so "It's fresh" gives "It". A relative image is resolved against the
  // page, but a relative embed becomes null. An empty og:title still wins over the title element,
  // whereas a page with neither takes the host name. The first og:image counts even without
  // content, so "/later.png" is not used. Markup in a title is kept as text, and an image over
  // plain http or a script address as embed becomes null.
  for (const auto& [url, expected] : std::vector<Case>{
           {"https://news.example/og",
            R"({"url":"https://news.example/og","site":"news.example","title":"Fish & chips","description":"It","image":"https://news.example/img.png","embed":"https://player.example/v/1"})"},
           {"https://news.example/title",
            R"({"url":"https://news.example/title","site":"news.example","title":"Café <3","description":"","image":null,"embed":null})"},
           {"https://news.example/bare",
            R"({"url":"https://news.example/bare","site":"news.example","title":"news.example","description":"","image":null,"embed":null})"},
           {"https://news.example/plain", "No webpage preview available"},
           {"https://news.example/blank", "No webpage preview available"},
           {"https://news.example/latin1",
            R"({"url":"https://news.example/latin1","site":"news.example","title":"Caf�","description":"","image":null,"embed":null})"},
           {"https://news.example/long", R"({"url":"https://news.example/long","site":"news.example","title":")" +
                                             std::string(160, 'T') + R"(","description":")" + std::string(500, 'D') +
                                             R"(","image":null,"embed":null})"},
           {"https://news.example/empty-title",
            R"({"url":"https://news.example/empty-title","site":"news.example","title":"","description":"","image":null,"embed":null})"},
           {"https://news.example/hostile",
            R"({"url":"https://news.example/hostile","site":"news.example","title":"<script>alert(1)</script>","description":"","image":null,"embed":null})"},
           {"https://news.example/big", "Preview exceeds the download limit"},
           {"https://news.example/endless", "Preview exceeds the download limit"},
           {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&v=other",
            R"({"url":"https://www.youtube.com/watch?v=dQw4w9WgXcQ&v=other","site":"YouTube","title":"YouTube video","description":"","image":"https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg","embed":"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ"})"},
           {"http://news.example/og", "Only public HTTPS addresses are supported"},
       }) {
    // The content type decides before the page is read: text/plain is refused although it holds a
    // title, and so is "text/html ;charset=utf-8" with a blank before the semicolon. The endless
    // page can only finish by running into the byte limit, since the stub keeps sending.
    EXPECT_EQ(shown(web_preview_on(net.network(), url)), expected) << url;
  }
  // One request per page link; none for YouTube or the http link.
  EXPECT_EQ(net.stub().requests().size(), 11u);
}

TEST(WebPreview, YoutubeIdsFollowTheHostAndPathRules) {
  // An empty id means that none was found. Ids of 7 characters pass, while 5 and 21 are refused.
  // Only some paths count: a shorts link may end in a slash but not go on after it, and an embed
  // path is not read. The host and the scheme matter too, so the music host and plain http give
  // nothing.
  for (auto [url, id] : std::vector<std::pair<std::string, std::string>>{
           {"https://youtu.be/abcdef1/?t=30", "abcdef1"},
           {"https://m.youtube.com/watch?v=a+b-cd_e", ""},  // "+" reads as a space
           {"https://youtube.com/watch?feature=x&v=AbC_-12", "AbC_-12"},
           {"https://www.youtube.com/watch", ""},
           {"https://www.youtube.com/watch?v=abcde", ""},
           {"https://www.youtube.com/watch?v=abcdefghijklmnopqrstu", ""},
           {"https://www.youtube.com/shorts/abcdef1/", "abcdef1"},
           {"https://www.youtube.com/shorts/abcdef1/more", ""},
           {"https://www.youtube.com/embed/abcdef1", ""},
           {"https://music.youtube.com/watch?v=abcdef1", ""},
           {"http://youtu.be/abcdef1", ""},
       }) {
    // The function returns an optional, and a missing id is turned into the empty string used in
    // the table.
    EXPECT_EQ(youtube_video_id(url).value_or(""), id) << url;
  }
}

TEST(WebPreview, MetaTagsAndAttributes) {
  // When a tag has both attributes, property decides and name is not consulted, so this tag counts
  // as "description". The name is used only when there is no property, as in the next check.
  EXPECT_EQ(meta_content(R"(<meta property="description" name="og:description" content="no">)", "og:description"), std::nullopt);
  EXPECT_EQ(meta_content(R"(<meta name="og:title" content="by name">)", "og:title").value_or("-"), "by name");
  EXPECT_EQ(meta_content(R"(<meta property="og:title" content="it's">)", "og:title").value_or("-"), "it");
  // The tag name has to match as a whole; "metadata" merely begins with "meta".
  EXPECT_EQ(meta_content("<metadata property=\"og:title\" content=\"no\">", "og:title"), std::nullopt);
  // The 9000 blanks push the content attribute far away from the start of the tag, which shows
  // that the search within one tag is bounded.
  EXPECT_EQ(meta_content("<meta property=\"og:title\" " + std::string(9000, ' ') + "content=\"far\">", "og:title"), std::nullopt);
  // Names are lower-cased, so A and a are the same attribute and the later value "2" wins. Blanks
  // around the equals sign are allowed, and a value without quotes is left out.
  const auto attributes = parse_tag_attributes(R"(<meta A="1" a='2' b = "x&amp;y" c=bare>)");
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x&y"}}));
}

// --- X posts ---------------------------------------------------------------------------------

std::string photo(int n) { return R"({"type":"photo","url":"https://pbs.twimg.com/media/p)" + std::to_string(n) + R"(.jpg?format=jpg&name=orig"})"; }

TEST(XPreview, PostLinksAreRecognisedByHostAndPath) {
  // The accepted hosts all lead to one canonical form on x.com, and whatever follows the post id
  // is dropped. The account name may hold an underscore but no hyphen, and one of 16 letters is
  // too long. The id needs digits only: 42 passes, while a single digit or 21 digits do not. The
  // word "status" is matched with its case.
  for (auto [url, canonical] : std::vector<std::pair<std::string, std::string>>{
           {"https://twitter.com/Some_One/status/1234567890/photo/1?s=20", "https://x.com/Some_One/status/1234567890"},
           {"https://x.com/i/web/status/42", "https://x.com/i/status/42"},
           {"https://mobile.x.com/a/status/42", "https://x.com/a/status/42"},
           {"https://fixupx.com/a/status/42", "https://x.com/a/status/42"},
           {"https://x.com/abcdefghijklmnop/status/42", ""},
           {"https://x.com/a-b/status/42", ""},
           {"https://x.com/a/status/4", ""},
           {"https://x.com/a/status/123456789012345678901", ""},
           {"https://x.com/a/status/12a", ""},
           {"https://x.com/a/Status/42", ""},
           {"https://api.x.com/a/status/42", ""},
       }) {
    // An empty string in the table stands for a link that is not taken as a post.
    auto post = x_post_id(url);
    EXPECT_EQ(post ? post->canonical_url : "", canonical) << url;
  }
}

TEST(XPreview, StatusServiceThenOembedThroughTheStubs) {
  std::map<std::string, std::pair<std::string, std::string>> status;  // id -> content type, body
  std::map<std::string, std::string> oembed;                          // id -> body
  // The extra text lands inside the status object after the author, so it must begin with a comma.
  // The two closing braces end the status and the whole answer.
  auto status_post = [](const std::string& id, const std::string& extra) {
    return R"({"code":200,"status":{"id":")" + id + R"(","text":"Hello","author":{"name":"Ann","screen_name":"ann","avatar_url":"https://pbs.twimg.com/profile_images/1/a.jpg"})" +
           extra + "}}";
  };
  // Ten valid photos, of which the record keeps the first four.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + photo(i);
  std::string eight_bad;
  // Each entry brings its trailing comma, so a valid photo can be appended directly as the ninth
  // candidate.
  for (int i = 0; i < 8; ++i) eight_bad += R"({"type":"photo","url":"https://elsewhere.example/)" + std::to_string(i) + R"(.jpg"},)";
  status["10"] = {"application/json", status_post("10", R"(,"media":{"all":[)" + ten + "]}")};
  status["11"] = {"application/json", status_post("11", R"(,"media":{"all":[)" + eight_bad + photo(9) + "]}")};
  status["12"] = {"application/json", status_post("12", R"(,"media":{"all":[],"photos":[)" + photo(1) + "]}")};
  // The videos stand first in the answer, yet the photo comes first in the record. The entry of
  // type "gif" is an mp4 and is shown as a video with its thumbnail.
  status["13"] = {"application/json",
                  status_post("13", R"(,"media":{"videos":[{"type":"gif","url":"https://video.twimg.com/g.mp4","thumbnail_url":"https://pbs.twimg.com/tweet_video_thumb/g.jpg"}],"photos":[)" + photo(1) + "]}")};
  // The request itself succeeds with status 200; the failure is only in the code within the body.
  // That must lead to oEmbed as well.
  status["14"] = {"application/json", R"({"code":404,"status":{"id":"14","text":"x"}})"};
  // This and the next three lines each change one thing: a tombstone, a numeric id and a wrong
  // content type send the post to oEmbed, while a "tweet" object in place of "status" is accepted.
  status["15"] = {"application/json", R"({"code":200,"status":{"id":"15","type":"tombstone","text":"x"}})"};
  status["16"] = {"application/json", R"({"code":200,"status":{"id":16,"text":"x"}})"};
  status["17"] = {"text/html", status_post("17", "")};
  status["18"] = {"application/json", R"({"code":200,"tweet":{"id":"18","text":"from tweet"}})"};
  // An empty text without media is not enough for a preview, so this post is taken from oEmbed
  // too.
  status["19"] = {"application/json", R"({"code":200,"status":{"id":"19","text":""}})"};
  // Only the paragraph is used, with the line break tag turned into a newline; the byline after it
  // is left out.
  oembed["14"] = R"({"html":"<blockquote><p lang=\"en\">One<br>two &amp; three</p>&mdash; Ann (@ann) <a href=\"x\">date</a></blockquote>","author_name":"Ann","author_url":"https://twitter.com/ann"})";
  // Without a paragraph the whole markup is reduced to its text, and the script goes together with
  // its contents. The www host in author_url gives no handle, which is why the title ends in
  // "(@)".
  oembed["15"] = R"({"html":"<blockquote>No paragraph <b>here</b>&mdash; byline<script>bad()</script></blockquote>","author_name":"Bo","author_url":"https://www.twitter.com/bo"})";
  oembed["16"] = R"({"html":"<p>  \n </p>","author_name":"C"})";
  // One byte more than 128 * 1024 = 131,072.
  oembed["17"] = R"({"html":")" + std::string(131'073, 'a') + R"("})";
  oembed["19"] = R"({"html":"<p>oEmbed text</p>","author_name":"D","author_url":"https://x.com/d/"})";

  StubNetwork net({{"api.fxtwitter.com", kPublic}, {"publish.twitter.com", kPublic}}, [&](const StubRequest& r) {
    if (r.host == "api.fxtwitter.com") {
      const std::string id = r.target.substr(std::string("/2/status/").size());
      // An id without an entry makes the service fail outright, which is the other way to reach
      // oEmbed.
      if (!status.contains(id)) return testing::respond(503, "text/plain", "down");
      return testing::respond(200, status[id].first, status[id].second);
    }
    for (const auto& [id, body] : oembed) {
      // The post address arrives percent-encoded inside the query. The "&" behind the id marks its
      // end, so an id can't match one that merely starts with the same digits.
      if (r.target.find("%2Fstatus%2F" + id + "&") != std::string::npos) return testing::respond(200, "application/json", body);
    }
    return testing::respond(404, "application/json", "{}");
  });

  auto preview = [&](const std::string& id) { return x_post_preview_on(net.network(), id, "https://x.com/ann/status/" + id); };
  // Reads the record without checking for an error, so it is meant for ids whose preview succeeds.
  auto media_of = [](const base::Result<json::object>& r) { return json::serialize(r->at("media")); };

  auto ten_photos = preview("10");
  ASSERT_TRUE(ten_photos) << ten_photos.error();
  EXPECT_EQ(ten_photos->size(), 12u);
  // Photo addresses ask for the small size although the service sent "name=orig". The general
  // image field stays null, because the pictures are listed under media.
  EXPECT_EQ(json::serialize(*ten_photos),
            R"j({"kind":"x","url":"https://x.com/ann/status/10","site":"X","provider":"FxEmbed","title":"Ann (@ann)","author":"Ann","handle":"ann","avatar":"https://pbs.twimg.com/profile_images/1/a.jpg","description":"Hello","media":[)j"
            R"({"kind":"image","url":"https://pbs.twimg.com/media/p0.jpg?format=jpg&name=small","image":"https://pbs.twimg.com/media/p0.jpg?format=jpg&name=small"},)"
            R"({"kind":"image","url":"https://pbs.twimg.com/media/p1.jpg?format=jpg&name=small","image":"https://pbs.twimg.com/media/p1.jpg?format=jpg&name=small"},)"
            R"({"kind":"image","url":"https://pbs.twimg.com/media/p2.jpg?format=jpg&name=small","image":"https://pbs.twimg.com/media/p2.jpg?format=jpg&name=small"},)"
            R"({"kind":"image","url":"https://pbs.twimg.com/media/p3.jpg?format=jpg&name=small","image":"https://pbs.twimg.com/media/p3.jpg?format=jpg&name=small"}],"image":null,"embed":null})");
  EXPECT_EQ(media_of(preview("11")), "[]");  // only the first 8 candidates are looked at
  EXPECT_EQ(media_of(preview("12")), "[]");  // an empty `all` wins over `photos`
  EXPECT_EQ(media_of(preview("13")),
            R"([{"kind":"image","url":"https://pbs.twimg.com/media/p1.jpg?format=jpg&name=small","image":"https://pbs.twimg.com/media/p1.jpg?format=jpg&name=small"},)"
            R"({"kind":"video","url":"https://video.twimg.com/g.mp4","image":"https://pbs.twimg.com/tweet_video_thumb/g.jpg"}])");
  auto from_oembed = preview("14");
  ASSERT_TRUE(from_oembed) << from_oembed.error();
  EXPECT_EQ(json::serialize(*from_oembed),
            R"j({"kind":"x","url":"https://x.com/ann/status/14","site":"X","provider":"X oEmbed","title":"Ann (@ann)","author":"Ann","handle":"ann","avatar":null,"description":"One\ntwo & three","media":[],"image":null,"embed":null})j");
  auto whole = preview("15");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->at("description"), "No paragraph here— byline");
  EXPECT_EQ(whole->at("title"), "Bo (@)");
  EXPECT_EQ(shown(preview("16")), kXPostUnavailable);  // white space only
  EXPECT_EQ(shown(preview("17")), kXPostUnavailable);  // markup over 128 KiB
  EXPECT_EQ(preview("18")->at("description"), "from tweet");
  EXPECT_EQ(preview("19")->at("provider"), "X oEmbed");
  EXPECT_EQ(preview("19")->at("handle"), "d");
  EXPECT_EQ(shown(preview("99")), kXPostUnavailable);  // both fail: only the one text
}

TEST(XPreview, WebPreviewHandsPostLinksOnAndUnreachableServicesGiveOneText) {
  // One service resolves to a private address and the other to none at all, so the "{}" answer is
  // there only to complete the stub.
  StubNetwork net({{"api.fxtwitter.com", {"10.0.0.1"}}, {"publish.twitter.com", {}}},
                  [](const StubRequest&) { return testing::respond(200, "application/json", "{}"); });
  // The link has to be recognised as a post first: twitter.com is not known to this network, and
  // the error is the one for posts, not the one for web pages.
  EXPECT_EQ(shown(web_preview_on(net.network(), "https://twitter.com/ann/status/1234/photo/1?s=1")), kXPostUnavailable);
  // Both services must be given up at the address stage, before a connection is opened.
  EXPECT_EQ(net.stub().connections(), 0);
}

TEST(XPreview, MediaUrlsStayOnTheCdns) {
  // For pictures under /media/, any name parameter is removed and name=small is added at the end.
  // The query is written anew on the way, so "a%20b" becomes "a+b". Profile pictures and videos
  // keep their address unchanged. The video host is accepted only when the flag asks for video,
  // and plain http or another host is refused.
  for (auto [value, video, expected] : std::vector<std::tuple<std::string, bool, std::string>>{
           {"https://pbs.twimg.com/media/a.jpg?name=orig&format=jpg&x=a%20b", false,
            "https://pbs.twimg.com/media/a.jpg?format=jpg&x=a+b&name=small"},
           {"https://pbs.twimg.com/media/a.jpg", false, "https://pbs.twimg.com/media/a.jpg?name=small"},
           {"https://pbs.twimg.com/profile_images/1/a.jpg?name=orig", false, "https://pbs.twimg.com/profile_images/1/a.jpg?name=orig"},
           {"https://video.twimg.com/a.mp4", false, ""},
           {"https://video.twimg.com/a.mp4?name=orig", true, "https://video.twimg.com/a.mp4?name=orig"},
           {"http://pbs.twimg.com/media/a.jpg", false, ""},
           {"https://elsewhere.example/media/a.jpg", false, ""},
       }) {
    EXPECT_EQ(is_x_media_url(json::value(value), video).value_or(""), expected) << value;
  }
  // The value comes straight from a service's JSON, so one that is not a string has to be refused
  // and not cause a failure.
  EXPECT_EQ(is_x_media_url(json::value(42), false), std::nullopt);
}

}  // namespace
}  // namespace tovan::core
