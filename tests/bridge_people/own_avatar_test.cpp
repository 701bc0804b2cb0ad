// "uploadAvatar" and "removeAvatar" against the run's homeserver: every local check before any
// request, the exact bytes in the avatar cache, and a cache that cannot be written.

#include <stdlib.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "bridge/accounts/data_folders.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Sends avatar uploads and removals through the bridge's command entry and checks the outcome from
// three sides: the command's answer, the file in the avatar cache, and what the homeserver shows
// to a second user. `upload` and `upload_of` build the payloads, the first with size and contents
// given apart so that they can disagree. The first test stays signed out, so the sign-in error
// there means that a payload got through the checks before it. The other two register users and
// sign in before they send anything.
constexpr std::string_view kSignInFirst = "Sign in before using the Matrix bridge.";
constexpr std::string_view kTooLarge = "Choose a picture up to 10 MB.";
constexpr std::string_view kMismatch = "The picture contents do not match its declared type or size.";
// 10 << 20 is 10,485,760 bytes, the largest size accepted; one byte more is turned away.
constexpr std::size_t kLimit = 10u << 20;
// 25 bytes: the 8-byte PNG signature and 17 bytes of filler, so no complete image is needed to
// pass.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
const std::string kGif = "GIF89a";
const std::string kJpeg = std::string("\xff\xd8\xff", 3);
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 ";

json::object upload(std::string_view type, std::uint64_t size, std::string_view base64) {
  return json::object{{"contentType", type}, {"sizeBytes", size}, {"contentBase64", base64}};
}
// The size is that of the raw bytes, not of their base64 text: `kPng` is declared as 25 although
// it travels as 36 characters.
json::object upload_of(std::string_view type, const std::string& bytes) {
  return upload(type, bytes.size(), base::encode_base64(bytes));
}

// Folds any success into one fixed word, so a single string comparison catches both a wrong error
// and a command that should have failed but did not.
std::string outcome(const base::Result<json::value>& result) {
  return result ? "<ok>" : result.error();
}

// `subject`'s profile as `reader` sees it.
json::object server_profile(const test::Homeserver& server, const test::TestUser& reader,
                            const test::TestUser& subject) {
  // A status other than 200 gives an empty object without a failure of its own; a caller's `at` on
  // the missing field then throws.
  auto response = test::client_request(server, reader, "GET",
                                       "/_matrix/client/v3/profile/" + test::encode_path_segment(subject.user_id));
  EXPECT_TRUE(response) << (response ? "" : response.error());
  if (!response || response->status != 200) return json::object();
  json::value profile = response->json();
  return profile.is_object() ? profile.as_object() : json::object();
}

// The bytes the media repository serves for an mxc URI.
std::string served(const test::Homeserver& server, const test::TestUser& user, std::string_view mxc_uri) {
  const std::string_view rest = mxc_uri.substr(6);
  auto response = test::client_request(server, user, "GET", "/_matrix/client/v1/media/download/" + std::string(rest));
  EXPECT_TRUE(response) << (response ? "" : response.error());
  // The marker equals none of the pictures used here, so a refused download fails the caller's
  // comparison.
  return response && response->status == 200 ? response->body : std::string("<status>");
}

// Starts the server and the bridge without any account, since one test has to be signed out; the
// others call `register_users` and `sign_in` themselves.
class OwnAvatar : public tovan::bridge::testing::SignedInBridge {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(open_bridge());
  }
};

}  // namespace

TEST_F(OwnAvatar, PayloadFaultsComeBeforeTheSignInAndSendNothing) {
  const std::string png64 = base::encode_base64(kPng);
  std::string broken_line = png64;
  // Gives the numbers in the expected error: 10 is the character code of the line feed and 8 its
  // place in the text.
  broken_line.insert(8, "\n");
  // 26 bytes are two more than a multiple of three, so the base64 ends in one '=', which the loop
  // strips. The row declares 25 + 1 bytes, leaving the missing padding as the sole fault.
  std::string unpadded = base::encode_base64(kPng + "x");
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  struct Case { std::string name; json::value payload; std::string outcome; };
  // A row with two faults shows which check runs first: a size over the limit with contents that
  // are not base64 gets the size error, so the size is judged before anything is decoded.
  for (const auto& [name, payload, expected] : std::vector<Case>{
           {"not an object", 5, "invalid type: integer `5`, expected struct Upload"},
           {"short array", json::array{"image/png", 1}, "invalid length 2, expected struct Upload with 3 elements"},
           {"no type", json::object{{"sizeBytes", 1}}, "missing field `contentType`"},
           {"negative size", json::object{{"contentType", "image/png"}, {"sizeBytes", -1}, {"contentBase64", png64}},
            "invalid value: integer `-1`, expected u64"},
           {"size 0", upload("image/png", 0, png64), std::string(kTooLarge)},
           {"one over 10 MiB, bad base64", upload("image/png", kLimit + 1, "%%%"), std::string(kTooLarge)},
           {"line break", upload("image/png", kPng.size(), broken_line), "Invalid symbol 10, offset 8."},
           {"no padding", upload("image/png", kPng.size() + 1, unpadded), "Invalid padding"},
           {"capital type", upload_of("image/PNG", kPng), std::string(kMismatch)},
           {"jpg", upload_of("image/jpg", kPng), std::string(kMismatch)},
           {"parameter", upload_of("image/png; charset=binary", kPng), std::string(kMismatch)},
           {"webp as png", upload_of("image/png", kWebp), std::string(kMismatch)},
           {"webp", upload_of("image/webp", kWebp), std::string(kMismatch)},
           {"png said gif", upload_of("image/gif", kPng), std::string(kMismatch)},
           {"gif size one over", upload("image/gif", kGif.size() + 1, base::encode_base64(kGif)), std::string(kMismatch)},
           {"seven png bytes", upload_of("image/png", kPng.substr(0, 7)), std::string(kMismatch)},
           {"GIF87 only", upload_of("image/gif", "GIF87"), std::string(kMismatch)},
           // Whole and well-formed: only the missing sign-in stops these.
           {"six gif bytes", upload_of("image/gif", kGif), std::string(kSignInFirst)},
           {"three jpeg bytes", upload_of("image/jpeg", kJpeg), std::string(kSignInFirst)},
           {"png", upload_of("image/png", kPng), std::string(kSignInFirst)},
       }) {
    EXPECT_EQ(outcome(bridge->command("uploadAvatar", payload)), expected) << name;
  }
  // 10 MiB exactly passes every local check.
  const std::string largest = kPng + std::string(kLimit - kPng.size(), 'x');
  // 25 bytes of `kPng` and 10,485,735 of filler reach the limit exactly, so the limit itself is
  // allowed.
  EXPECT_EQ(outcome(bridge->command("uploadAvatar", upload_of("image/png", largest))), kSignInFirst);
  EXPECT_EQ(outcome(bridge->command("removeAvatar", json::object{{"anything", 1}})), kSignInFirst);
}

TEST_F(OwnAvatar, AnUploadBecomesTheAvatarAndItsExactBytesTheCacheFile) {
  ASSERT_NO_FATAL_FAILURE(register_users("own-avatar"));
  ASSERT_NO_FATAL_FAILURE(sign_in("own avatar passphrase"));
  const std::string largest = kPng + std::string(kLimit - kPng.size(), 'x');
  for (const auto& [type, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"image/png", largest}, {"image/gif", kGif}, {"image/jpeg", kJpeg + "jpeg body"}}) {
    json::value answer = ok("uploadAvatar", upload_of(type, bytes));
    ASSERT_TRUE(answer.is_object()) << type;
    const std::string uri(answer.at("mxcUri").as_string());
    // Gives the path of the picture's own file, derived from the URI, not a folder.
    const fs::path file = avatar_cache_dir(data.path, uri);
    EXPECT_EQ(answer.at("localPath"), json::value(file.string())) << type;
    // Compared inside EXPECT_TRUE so that a mismatch does not print ten megabytes.
    EXPECT_TRUE(*base::read_file(file) == bytes) << type;
    EXPECT_EQ(server_profile(server, bob, alice).at("avatar_url"), json::value(uri)) << type;
    EXPECT_TRUE(served(server, bob, uri) == bytes) << type;
    // getProfile finds the cached copy without a download.
    EXPECT_EQ(ok("getProfile", nullptr).at("avatarPath"), json::value(file.string())) << type;
  }

  // Removing clears the avatar and leaves every cached picture.
  std::vector<fs::path> before;
  // "x" is a throwaway URI: the cached files lie side by side, so the parent of its path is the
  // folder that holds the others.
  for (const auto& entry : fs::directory_iterator(avatar_cache_dir(data.path, "x").parent_path()))
    before.push_back(entry.path());
  // One file for each of the three uploads: a new avatar does not push out the one before.
  EXPECT_EQ(before.size(), 3u);
  EXPECT_EQ(ok("removeAvatar", nullptr), json::object());
  const json::object profile = server_profile(server, bob, alice);
  const json::value* avatar = profile.if_contains("avatar_url");
  // A missing field, null and an empty string all count as cleared.
  EXPECT_TRUE(!avatar || avatar->is_null() || *avatar == "") << json::serialize(profile);
  for (const auto& file : before) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(OwnAvatar, ACacheThatCannotBeWrittenStillSetsTheAvatar) {
  ASSERT_NO_FATAL_FAILURE(register_users("own-avatar-nocache"));
  ASSERT_NO_FATAL_FAILURE(sign_in("own avatar passphrase"));
  // A plain file stands where the avatar cache folder goes: the folder cannot be made.
  const fs::path blocker = avatar_cache_dir(data.path, "x").parent_path();
  // Whatever stands there has to go first, and the parent must exist, or the plain file could not
  // be put in the folder's place.
  fs::remove_all(blocker);
  fs::create_directories(blocker.parent_path());
  ASSERT_TRUE(base::write_file_atomic(blocker, std::string_view("file")));
  json::value answer = ok("uploadAvatar", upload_of("image/png", kPng));
  ASSERT_TRUE(answer.is_object());
  // The failed cache write costs the local path alone: the command still succeeds, with the URI
  // that the server now shows as the avatar.
  EXPECT_TRUE(answer.at("localPath").is_null()) << json::serialize(answer);
  EXPECT_EQ(server_profile(server, bob, alice).at("avatar_url"), answer.at("mxcUri"));
  // The obstacle is still a plain file, so the bridge did not replace it with a folder.
  EXPECT_TRUE(fs::is_regular_file(blocker));
}
