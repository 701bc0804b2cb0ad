// "imageUpload" against the run's homeserver: what the signatures admit is stored and downloads
// as sent; what they refuse, and anything over 4 MiB, never reaches the media repository.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "pack_scene.h"

namespace json = boost::json;
using namespace tovan;

namespace {

// Sends base64 images through the bridge command and checks both ends: what the command answers
// and what the media repository holds. The bridge talks to the homeserver through a forwarding
// stub, whose record of writes shows whether an upload was sent at all. Accepted bytes are then
// fetched back as Bob, so the comparison doesn't depend on anything the bridge reports beyond the
// URI.
class ImageUpload : public tovan::bridge::testing::PackScene {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_behind(front, "upload")); }

  static std::string encoded(std::string_view bytes) {
    return base::encode_base64(bytes);
  }
  // The media's bytes as Bob downloads them.
  std::string download(std::string_view uri) {
    const std::string rest(uri.substr(6));
    const auto slash = rest.find('/');
    auto answer = test::client_request(server, bob, "GET",
                                       "/_matrix/client/v1/media/download/" + test::encode_path_segment(rest.substr(0, slash)) +
                                           "/" + test::encode_path_segment(rest.substr(slash + 1)));
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? answer->body : std::string();
  }
  std::size_t uploads() {
    std::size_t count = 0;
    // The count runs over the whole test, so callers take it before a command and compare
    // afterwards.
    for (const auto& write : bridge::testing::writes_seen(front))
      if (write.find("/upload") != std::string::npos) ++count;
    return count;
  }

  tovan::testing::StubServer front{[](const tovan::testing::StubRequest&) { return tovan::testing::forward(); }};
};

TEST_F(ImageUpload, SignaturesDecideAndTheBytesArriveUnchanged) {
  const std::string png("\x89PNG\r\n\x1a\n", 8), jpeg("\xff\xd8\xff", 3), gif("GIF89a"), old_gif("GIF87a...");
  // Exactly 4 MiB: 8 signature bytes plus 4,194,296 of filler. The case with "x" appended is
  // therefore one byte over the limit.
  const std::string big = png + std::string((4u << 20) - png.size(), '\x01');
  constexpr std::string_view kRefused = "Choose a PNG, JPEG or GIF up to 4 MiB.";
  struct Case { std::string bytes; std::string_view type; bool stored; };
  for (const auto& [bytes, type, stored] : std::vector<Case>{
           {png, "image/png", true},
           {jpeg, "image/jpeg", true},
           {gif, "image/gif", true},
           {old_gif, "image/gif", true},
           {big, "image/png", true},
           {big + "x", "image/png", false},
           {gif, "IMAGE/GIF", false},
           {png, "image/jpeg", false},
           {jpeg + "\x00", "image/png", false},
       }) {
    const std::size_t before = uploads();
    auto result = bridge->command("imageUpload", json::object{{"base64", encoded(bytes)}, {"contentType", type}});
    if (!stored) {
      // An unexpected success turns into "<ok>", which can't equal the refusal text, so it fails
      // here without reading an error that isn't there.
      EXPECT_EQ(result ? std::string("<ok>") : result.error(), kRefused) << type;
      EXPECT_EQ(uploads(), before) << type << " " << bytes.size();
      continue;
    }
    ASSERT_TRUE(result) << type << ": " << result.error();
    const std::string uri(result->at("mxcUri").as_string());
    EXPECT_TRUE(uri.starts_with("mxc://")) << uri;
    EXPECT_EQ(uploads(), before + 1) << type;
    // Compared inside EXPECT_TRUE so that a mismatch reports type and size instead of printing up
    // to 4 MiB of bytes.
    EXPECT_TRUE(download(uri) == bytes) << type << " " << bytes.size();
  }
  const std::size_t before = uploads();
  // The asterisk is character code 42 and stands at offset 4, counting from zero. The decoder's
  // own message comes back, not the one about image types.
  EXPECT_EQ(error("imageUpload", json::object{{"base64", "iVBO*w0KGgo="}, {"contentType", "image/png"}}),
            "Invalid symbol 42, offset 4.");
  EXPECT_EQ(uploads(), before);
}

}  // namespace
