// "customMedia" against the run's homeserver: the payload picks the cache file, a miss starts a
// fetch whose entry names that file, a hit answers at once, and refusals start nothing.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "bridge/accounts/data_folders.h"
#include "pack_scene.h"

namespace json = boost::json;
using namespace tovan;

namespace {

// A whole 1 × 1 PNG, which the server can thumbnail.
constexpr std::string_view kPicture =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Runs customMedia end to end: the command replies with the cached path or with "pending", and a
// started fetch reports later in a customImageUpdates event keyed by its request ID. front answers
// media requests for scripted IDs, passes the rest on to the homeserver, and keeps a record that
// shows what was asked for. cache_file() builds the path the bridge should choose, so a test can
// check both the entry and the bytes on disk. updates_for() gathers the expected events;
// stray_updates() shows that no others follow.
class CustomMedia : public tovan::bridge::testing::PackScene {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_behind(front, "custom")); }

  std::string upload(std::string_view base64) {
    json::value answer = ok("imageUpload", json::object{{"base64", base64}, {"contentType", "image/png"}});
    // A failed upload gives an empty string, not an exception from at(); the tests assert on it
    // before they use the URI.
    return answer.is_object() ? std::string(answer.at("mxcUri").as_string()) : std::string();
  }

  std::string cache_file(std::string_view key) {
    // The name comes from the bridge's own store_dir_name(), so the tests pin the folder, the key
    // and the extension, but not how a key becomes a name.
    return (std::filesystem::path(data.path) / "korvane" / "cache" / "avatars" /
            (bridge::store_dir_name(key) + ".img"))
        .string();
  }

  // The `customImageUpdates` entries that arrive until every wanted request ID has one.
  std::map<std::string, json::object> updates_for(std::set<std::string> wanted) {
    std::map<std::string, json::object> seen;
    // Thirty seconds must cover the slowest case: five stalled fetches, four at a time, end about
    // 24 seconds after they start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.size() < wanted.size() && std::chrono::steady_clock::now() < deadline) {
      auto events = bridge->wait_events(1, 0);
      if (!events) break;
      for (const auto& event : *events) {
        const json::value* list = event.as_object().if_contains("customImageUpdates");
        if (!list) continue;
        for (const auto& entry : list->as_array()) {
          const std::string key(entry.at("key").as_string());
          // An entry for an ID that was not asked for fails the test but still counts towards the
          // size, so callers look up their entries by ID as well.
          EXPECT_TRUE(wanted.contains(key)) << json::serialize(entry);
          // Only repeats that come before the last wanted entry are caught here. Later ones need
          // stray_updates().
          EXPECT_FALSE(seen.contains(key)) << "twice: " << key;
          seen[key] = entry.as_object();
        }
      }
    }
    return seen;
  }

  // Entries that arrive within `seconds` (none are expected).
  std::vector<json::value> stray_updates(int seconds) {
    std::vector<json::value> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // There is no early end: the whole time is spent even if an entry has come, so it is called
    // only where silence is the point.
    while (std::chrono::steady_clock::now() < deadline) {
      auto events = bridge->wait_events(1, 0);
      if (!events) break;
      for (const auto& event : *events)
        if (const json::value* list = event.as_object().if_contains("customImageUpdates"))
          for (const auto& entry : list->as_array()) out.push_back(entry);
    }
    return out;
  }

  // A file that cannot be opened reads as an empty string, so a test that expects bytes fails
  // without a separate check that the file exists.
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // The media requests the bridge made for one media ID: "download" or "thumbnail" each.
  std::vector<std::string> media_requests(std::string_view mxc_uri) {
    const std::string id(mxc_uri.substr(mxc_uri.rfind('/') + 1));
    std::vector<std::string> out;
    // The result keeps the order of front's record, so a test can tell a thumbnail followed by a
    // download from the reverse.
    for (const auto& request : front.requests()) {
      if (request.target.find(id) == std::string::npos) continue;
      if (request.target.find("/media/download/") != std::string::npos) out.push_back("download");
      if (request.target.find("/media/thumbnail/") != std::string::npos) out.push_back("thumbnail");
    }
    return out;
  }

  // Media requests naming a scripted media ID get the script's answer (by kind); all else goes on.
  using Answer = std::function<tovan::testing::StubAction(bool thumbnail)>;
  void script(std::string media_id, Answer answer) {
    std::lock_guard lock(mutex);
    scripted[std::move(media_id)] = std::move(answer);
  }
  tovan::testing::StubAction answer(const tovan::testing::StubRequest& request) {
    if (request.target.find("/media/") != std::string::npos) {
      // The script is called with the lock held. It may therefore only build its answer: a call to
      // script() from inside it would lock the same mutex again.
      std::lock_guard lock(mutex);
      for (const auto& [id, scripted_answer] : scripted)
        if (request.target.find("/" + id) != std::string::npos)
          return scripted_answer(request.target.find("/media/thumbnail/") != std::string::npos);
    }
    return tovan::testing::forward();
  }

  // front's handler uses the mutex and the table, so both have to be declared before it and
  // outlive it.
  std::mutex mutex;
  std::map<std::string, Answer> scripted;
  tovan::testing::StubServer front{[this](const tovan::testing::StubRequest& request) { return answer(request); }};
};

TEST_F(CustomMedia, SizeAndOriginalPickTheCacheFileAndAHitAnswersAtOnce) {
  struct Case { std::string id; json::object options; std::string key_head; };
  // A whole number is brought into the range 32 to 640: 10 becomes 32, 5000 becomes 640 and 64
  // stays. Anything else, even 64.0, "64" or -5, counts as no size and gives 128. In the same way
  // only a real true asks for the original; the text "true" does not.
  std::vector<Case> cases{
      {"small", json::object{{"size", 10}}, "custom-v2:false:32:"},
      {"large", json::object{{"size", 5000}}, "custom-v2:false:640:"},
      {"fraction", json::object{{"size", 64.5}}, "custom-v2:false:128:"},
      {"point-zero", json::object{{"size", 64.0}}, "custom-v2:false:128:"},
      {"text", json::object{{"size", "64"}}, "custom-v2:false:128:"},
      {"negative", json::object{{"size", -5}}, "custom-v2:false:128:"},
      {"missing", json::object{}, "custom-v2:false:128:"},
      {"original-text", json::object{{"size", 64}, {"original", "true"}}, "custom-v2:false:64:"},
      {"original", json::object{{"size", 64}, {"original", true}}, "custom-v2:true:64:"},
  };
  std::map<std::string, std::string> uri_of;
  std::set<std::string> ids;
  for (auto& [id, options, key_head] : cases) {
    // Each case uploads the picture for itself, so its requests can be told from the others by
    // media ID.
    uri_of[id] = upload(kPicture);
    ASSERT_FALSE(uri_of[id].empty());
    json::object payload = options;
    payload["mxcUri"] = uri_of[id];
    payload["requestId"] = id;
    EXPECT_EQ(ok("customMedia", payload), (json::value(json::object{{"localPath", nullptr}, {"pending", true}}))) << id;
    ids.insert(id);
  }
  auto updates = updates_for(ids);
  ASSERT_EQ(updates.size(), cases.size());
  for (auto& [id, options, key_head] : cases) {
    const std::string path = cache_file(key_head + uri_of[id]);
    // The entry carries the request ID as its key, not the URI, so a caller can match it to the
    // command that got "pending".
    EXPECT_EQ(updates[id], (json::object{{"key", id}, {"localPath", path}, {"error", nullptr}})) << id;
    EXPECT_FALSE(read_file(path).empty()) << id;
    // Cached now: answered from the file, with no request ID needed.
    json::object again = options;
    again["mxcUri"] = uri_of[id];
    // A hit has no "pending" key at all, and no event will follow it.
    EXPECT_EQ(ok("customMedia", again), (json::value(json::object{{"localPath", path}}))) << id;
  }
  // The original is one full-file request; the same image at another size is another file.
  EXPECT_EQ(media_requests(uri_of["original"]), std::vector<std::string>{"download"});
  // Size 64 is cached by now, but 65 makes another key even for an original. That is a miss, and a
  // miss needs a request ID for its later entry.
  EXPECT_EQ(error("customMedia", json::object{{"mxcUri", uri_of["original"]}, {"original", true}, {"size", 65}}),
            "requestId is required");
  EXPECT_TRUE(stray_updates(2).empty());
}

TEST_F(CustomMedia, AThumbnailTheServerCannotMakeFallsBackToTheFile) {
  // A PNG signature over bytes that are no picture: stored, but never thumbnailed.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture";
  const std::string uri = upload(base::encode_base64(bytes));
  ASSERT_FALSE(uri.empty());
  EXPECT_EQ(ok("customMedia", json::object{{"mxcUri", uri}, {"requestId", "broken"}}),
            (json::value(json::object{{"localPath", nullptr}, {"pending", true}})));
  auto updates = updates_for({"broken"});
  ASSERT_EQ(updates.size(), 1u);
  // The full file is kept under the key of the 128 thumbnail, so a second request for that size
  // finds it without asking for the thumbnail again.
  const std::string path = cache_file("custom-v2:false:128:" + uri);
  EXPECT_EQ(updates["broken"], (json::object{{"key", "broken"}, {"localPath", path}, {"error", nullptr}}));
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_EQ(media_requests(uri), (std::vector<std::string>{"thumbnail", "download"}));
}

TEST_F(CustomMedia, RefusalsStartNothing) {
  const std::string uri = upload(kPicture);
  ASSERT_FALSE(uri.empty());
  struct Case { json::object payload; std::string outcome; };
  // The URI is judged before the request ID. An empty request ID is a different fault from a
  // missing one, and its length is counted in bytes, so 63 letters and a two-byte "é" make 65 and
  // are refused.
  for (const auto& [payload, outcome] : std::vector<Case>{
           {json::object{{"requestId", "r"}}, "mxcUri is required"},
           {json::object{{"mxcUri", 5}, {"requestId", "r"}}, "mxcUri is required"},
           {json::object{{"mxcUri", "https://example.org/a.png"}, {"requestId", "r"}},
            "Only Matrix images are supported."},
           {json::object{{"mxcUri", "mxc://bad server/x"}, {"requestId", "r"}}, "Only Matrix images are supported."},
           {json::object{{"mxcUri", uri}}, "requestId is required"},
           {json::object{{"mxcUri", uri}, {"requestId", ""}}, "Invalid image request ID"},
           {json::object{{"mxcUri", uri}, {"requestId", std::string(65, 'x')}}, "Invalid image request ID"},
           {json::object{{"mxcUri", uri}, {"requestId", std::string(63, 'x') + "\xc3\xa9"}},
            "Invalid image request ID"},  // 64 characters, 65 bytes
       }) {
    EXPECT_EQ(error("customMedia", payload), outcome) << json::serialize(payload);
  }
  // The good URI occurs in the refused cases too, so a fetch started before the request ID was
  // checked would show here.
  EXPECT_TRUE(media_requests(uri).empty());
  EXPECT_TRUE(stray_updates(2).empty());
  // 64 bytes are enough.
  const std::string longest(64, 'y');
  // "pending" also proves that the image was not cached by any of the refused commands above.
  EXPECT_EQ(ok("customMedia", json::object{{"mxcUri", uri}, {"requestId", longest}}),
            (json::value(json::object{{"localPath", nullptr}, {"pending", true}})));
  auto updates = updates_for({longest});
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[longest].at("localPath").is_string()) << json::serialize(updates[longest]);
}

TEST_F(CustomMedia, BodiesOutsideOneByteToFourMebibytesAreRefusedAndLeaveNoFile) {
  using namespace tovan::testing;
  // A piece is 64 × 1024 = 65536 bytes, so 64 of them make 4 MiB and the 65th goes over. The body
  // has no end, so the limit has to be applied while reading.
  const std::string endless_piece(64u << 10, 'x');
  const std::string not_found = R"({"errcode":"M_NOT_FOUND","error":"Not found"})";
  constexpr std::string_view kTooLarge = "Image preview exceeds the 4 MiB limit.";
  // An empty error marks a case that should succeed and leave bytes in the cache file. asked lists
  // the expected media requests in order.
  struct Case { std::string id; Answer answer; std::string error; std::string bytes; std::vector<std::string> asked; };
  // "announced" promises 5 MiB and then sends nothing: the refusal has to come from the stated
  // length, as waiting for the body would end in the time-out text instead. An empty body gets the
  // same text as one that is too large.
  const std::vector<Case> cases{
      // A thumbnail over the limit is refused as it is: the full file is not asked for after it.
      {"endless", [&](bool) { return drip_forever("image/png", endless_piece, std::chrono::milliseconds(0)); },
       std::string(kTooLarge), "", {"thumbnail"}},
      {"announced", [](bool) { return head_then_stall(200, "image/png", std::size_t{5u << 20}); },
       std::string(kTooLarge), "", {"thumbnail"}},
      {"large-thumbnail",
       [&](bool thumbnail) {
         // (4 << 20) + 1 = 4194305 is one byte over the limit. The full file would be small
         // enough, so a wrong fall-back to it would turn the expected error into a success.
         return thumbnail ? respond(200, "image/png", std::string((4u << 20) + 1, 't')) : respond(200, "image/png", "small");
       },
       std::string(kTooLarge), "", {"thumbnail"}},
      // An empty thumbnail is an answer: nothing to fall back from.
      {"empty", [](bool) { return respond(200, "image/png", ""); }, std::string(kTooLarge), "", {"thumbnail"}},
      {"no-thumbnail",
       [&](bool thumbnail) { return thumbnail ? respond_json(404, not_found) : respond(200, "image/png", "abc"); },
       "", "abc", {"thumbnail", "download"}},
  };
  std::set<std::string> ids;
  for (const auto& [id, scripted_answer, error_text, bytes, asked] : cases) {
    script(id, scripted_answer);
    // These IDs were never uploaded. front answers for them itself, so the homeserver never sees
    // the requests.
    EXPECT_EQ(ok("customMedia", json::object{{"mxcUri", "mxc://" + server.server_name + "/" + id}, {"requestId", id}}),
              (json::value(json::object{{"localPath", nullptr}, {"pending", true}})))
        << id;
    ids.insert(id);
  }
  auto updates = updates_for(ids);
  ASSERT_EQ(updates.size(), cases.size());
  for (const auto& [id, scripted_answer, error_text, bytes, asked] : cases) {
    const std::string uri = "mxc://" + server.server_name + "/" + id;
    const std::string path = cache_file("custom-v2:false:128:" + uri);
    if (error_text.empty()) {
      EXPECT_EQ(updates[id], (json::object{{"key", id}, {"localPath", path}, {"error", nullptr}})) << id;
      EXPECT_EQ(read_file(path), bytes) << id;
    } else {
      EXPECT_EQ(updates[id], (json::object{{"key", id}, {"localPath", nullptr}, {"error", error_text}})) << id;
      // A refused body must leave no file behind, because the next request would take it for a
      // hit.
      EXPECT_FALSE(std::filesystem::exists(path)) << id;
    }
    EXPECT_EQ(media_requests(uri), asked) << id;
  }
  // Nothing beside the files that were kept: no temporary left by a refused body.
  std::size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(data.path) / "korvane" / "cache" / "avatars")) {
    EXPECT_EQ(entry.path().extension(), ".img") << entry.path();
    ++files;
  }
  // Only "no-thumbnail" succeeded, so its file is the only one.
  EXPECT_EQ(files, 1u);
}

TEST_F(CustomMedia, FourFetchAtOnceAndAStalledOneTimesOutAfterTwelveSeconds) {
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    const std::string id = "stalled-" + std::to_string(i);
    script(id, [](bool) { return tovan::testing::stall(); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ok("customMedia", json::object{{"mxcUri", "mxc://" + server.server_name + "/" + id}, {"requestId", id}}),
              (json::value(json::object{{"localPath", nullptr}, {"pending", true}})));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the command waited";
    ids.insert(id);
  }
  // Three seconds give the fetches time to send their requests, while the first time-out is still
  // nine seconds off.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::size_t asked = 0;
  for (const auto& request : front.requests())
    if (request.target.find("/stalled-") != std::string::npos) ++asked;
  // The fifth command has replied "pending" like the others, but its request is held back until
  // one of the four is done.
  EXPECT_EQ(asked, 4u);
  const auto waiting = std::chrono::steady_clock::now();
  auto updates = updates_for(ids);
  ASSERT_EQ(updates.size(), 5u);
  // The first four ran out at twelve seconds after their start, three of which had passed.
  EXPECT_GE(std::chrono::steady_clock::now() - waiting, std::chrono::seconds(8));
  for (const auto& id : ids)
    EXPECT_EQ(updates[id], (json::object{{"key", id}, {"localPath", nullptr}, {"error", "Image preview timed out"}}))
        << id;
}

TEST_F(CustomMedia, TwoRequestsForOneImageEachGetAnEntryAndLeaveOneWholeFile) {
  // This is 300 × 1024 = 307200 bytes, so two fetches writing over each other would show in the
  // comparison below.
  const std::string bytes(300u << 10, 'p');
  script("shared", [&](bool) { return tovan::testing::respond(200, "image/png", bytes); });
  const std::string uri = "mxc://" + server.server_name + "/shared";
  for (const std::string id : {"first", "second"})
    EXPECT_EQ(ok("customMedia", json::object{{"mxcUri", uri}, {"requestId", id}}),
              (json::value(json::object{{"localPath", nullptr}, {"pending", true}})))
        << id;
  auto updates = updates_for({"first", "second"});
  ASSERT_EQ(updates.size(), 2u);
  const std::string path = cache_file("custom-v2:false:128:" + uri);
  for (const std::string id : {"first", "second"})
    EXPECT_EQ(updates[id], (json::object{{"key", id}, {"localPath", path}, {"error", nullptr}})) << id;
  // Plain == inside EXPECT_TRUE keeps a failure from printing both 300 KiB texts.
  EXPECT_TRUE(read_file(path) == bytes);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(data.path) / "korvane" / "cache" / "avatars"))
    ++files;
  // Both fetches end at the same path, and a temporary left by either would raise the count.
  EXPECT_EQ(files, 1u);
}

TEST_F(CustomMedia, AFetchAbortedByASessionResetReportsNothing) {
  script("stalled", [](bool) { return tovan::testing::stall(); });
  EXPECT_EQ(ok("customMedia", json::object{{"mxcUri", "mxc://" + server.server_name + "/stalled"},
                                            {"requestId", "aborted"}}),
            (json::value(json::object{{"localPath", nullptr}, {"pending", true}})));
  // The fetch is still stalled when the session is reset, so its end can come only from the abort
  // or from its own time-out.
  ok("resetSession", nullptr);
  // Past the fetch's twelve seconds: an unaborted fetch would have reported its time-out by now.
  EXPECT_TRUE(stray_updates(14).empty());
}

}  // namespace
