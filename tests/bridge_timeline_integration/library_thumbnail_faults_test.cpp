// "libraryThumbnail" against a scripted server, for what a real homeserver does not send: a
// thumbnail at and just past the size limit, a page where a picture should be, a stall, and an
// event whose redaction only the sync has seen.

#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bridge/bridge_state.h"
#include "bridge/dispatcher.h"
#include "bridge/relations.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"
#include "tests/bridge/state_without_client.h"
#include "tests/bridge/stub_account.h"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;
using tovan::testing::respond;
using tovan::testing::respond_json;
using tovan::testing::stall;
using tovan::testing::StubAction;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

// Drives libraryThumbnail against a scripted server and checks both the answer and the files left
// on disk. One name selects a whole scenario: thumbnail("exact") asks for the event
// $exact:example.org, the script answers with an image event whose media is also called exact, and
// the request for that media decides between a size, a page, a stall or a 404. Each StubbedBridge
// points the data folder at its own temporary folder, so the file count shows what that test
// stored.
constexpr std::string_view kRoom = "!room:example.org";

// Both IDs are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
std::string image_event(std::string_view event_id, std::string_view media_id) {
  return R"({"type":"m.room.message","event_id":")" + std::string(event_id) +
         R"(","room_id":"!room:example.org","sender":"@bob:example.org","origin_server_ts":1,)"
         R"("content":{"msgtype":"m.image","body":"x.png","url":"mxc://example.org/)" +
         std::string(media_id) + R"("}})";
}

// Events by their ID's local part ($<name>:example.org), each an image of the media <name>;
// the media <name> answers by its name: sizes, a page, or a stall.
StubAction scripted(const StubRequest& request) {
  const std::string& target = request.target;
  // Gives the path part behind the marker, cut at the first "?", "%" or "/", or an empty string
  // without the marker. For "/event/%24exact%3Aexample.org" the marker "/event/%24" leaves
  // "exact".
  auto after = [&](std::string_view marker) {
    auto at = target.find(marker);
    if (at == std::string::npos) return std::string();
    std::string rest = target.substr(at + marker.size());
    return rest.substr(0, rest.find_first_of("?%/"));
  };
  // Any name gets an event, so a failure for an unknown name can come only from the media request.
  if (target.find("/event/") != std::string::npos) {
    const std::string name = after("/event/%24");
    return respond_json(200, image_event("$" + name + ":example.org", name));
  }
  const std::string media = after("/thumbnail/example.org/");
  // 4 MiB is 4 x 1024 x 1024 = 4,194,304 bytes, the largest size accepted; the next line sends one
  // byte more. The filler is no real PNG, which is enough because the bytes are stored without
  // being decoded.
  if (media == "exact") return respond(200, "image/png", std::string(4'194'304, 'x'));
  if (media == "over") return respond(200, "image/png", std::string(4'194'305, 'x'));
  if (media == "page") return respond(200, "text/html", "<html><script>alert(1)</script></html>");
  if (media == "slow") return stall();
  return respond_json(404, R"({"errcode":"M_NOT_FOUND","error":"Not found"})");
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct StubbedBridge {
  // Declared first and so destroyed last, after everything that might still use the folder.
  matrix::testing::TempFolder cache;
  StubServer server{&scripted};
  BridgeState state = tovan::bridge::testing::state_without_client();
  tovan::bridge::testing::StubAccount account{server, kRoom};

  // The media folder lies under this variable, so it has to be set before the first thumbnail is
  // requested.
  StubbedBridge() {
    ::setenv("XDG_DATA_HOME", cache.path.c_str(), 1);
    state.client = account.client;
  }
  // Drops the state's hold on the client while the state and its runtime still exist.
  ~StubbedBridge() { state.client.reset(); }

  base::Result<json::value> thumbnail(std::string_view name) {
    return dispatch_bridge_command(state, "libraryThumbnail",
                                   json::object{{"roomId", kRoom}, {"eventId", "$" + std::string(name) + ":example.org"}});
  }

  // Has to match the path the command itself uses, process ID included; otherwise files would
  // count an unrelated folder.
  fs::path media_folder() const { return cache.path / "korvane" / "temp" / ("media-" + std::to_string(::getpid())); }
  std::size_t files() const { return tovan::bridge::testing::files_in(media_folder()); }
};

}  // namespace

TEST(LibraryThumbnailFaults, FourMebibytesAreStoredOneByteMoreIsRefused) {
  StubbedBridge bridge;
  ASSERT_TRUE(bridge.account.client);
  auto exact = bridge.thumbnail("exact");
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_TRUE(exact->is_string());
  EXPECT_EQ(fs::file_size(std::string(exact->as_string())), 4'194'304u);
  auto over = bridge.thumbnail("over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Library thumbnail exceeds 4 MiB");
  // Still only the first file: the refused thumbnail leaves nothing behind, not even a part.
  EXPECT_EQ(bridge.files(), 1u);
}

TEST(LibraryThumbnailFaults, APageIsStoredOnlyUnderThePictureName) {
  StubbedBridge bridge;
  ASSERT_TRUE(bridge.account.client);
  auto page = bridge.thumbnail("page");
  ASSERT_TRUE(page) << page.error();
  ASSERT_TRUE(page->is_string());
  const fs::path path(std::string(page->as_string()));
  // The server declared text/html, yet the file gets a picture's extension, so a program that goes
  // by the name will not open it as a page.
  EXPECT_EQ(path.extension(), ".png");
  EXPECT_EQ(path.parent_path(), bridge.media_folder());
  EXPECT_EQ(file_bytes(path), "<html><script>alert(1)</script></html>");
  EXPECT_EQ(bridge.files(), 1u);
}

TEST(LibraryThumbnailFaults, ARedactionTheSyncHasSeenGivesNull) {
  StubbedBridge bridge;
  ASSERT_TRUE(bridge.account.client);
  {
    // The lock lives only in this block. It has to be released before the command runs, because
    // the command looks up redactions in the same relations.
    auto relations = bridge.state.relations->lock();
    ASSERT_TRUE(relations);
    record_event_relation(**relations, kRoom,
                          json::parse(R"({"type":"m.room.redaction","event_id":"$r:example.org","sender":"@bob:example.org",)"
                                      R"("redacts":"$exact:example.org","content":{}})"),
                          true);
  }
  // The server still returns the event unredacted, so a null can come only from the relation
  // recorded above.
  auto answer = bridge.thumbnail("exact");
  ASSERT_TRUE(answer) << answer.error();
  // Null is a successful answer meaning there is no thumbnail, distinct from an error.
  EXPECT_EQ(*answer, nullptr);
  // The event is still fetched, but no media is.
  for (const auto& request : bridge.server.requests()) EXPECT_EQ(request.target.find("/thumbnail/"), std::string::npos);
  EXPECT_EQ(bridge.files(), 0u);

  // A relation map left broken by a task that failed inside it: the lookup's own text.
  try {
    (void)bridge.state.relations->with([](RelationMap&) { throw std::runtime_error("interrupted"); });
  } catch (const std::runtime_error&) {
  }
  // The redaction is still recorded, but the exception thrown inside with has marked the lock as
  // poisoned, so the command reports that instead of answering null.
  auto poisoned = bridge.thumbnail("exact");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(bridge.files(), 0u);
}

TEST(LibraryThumbnailFaults, AStalledThumbnailTimesOutAfterFiveSecondsWithoutAFile) {
  StubbedBridge bridge;
  ASSERT_TRUE(bridge.account.client);
  const auto started = std::chrono::steady_clock::now();
  auto answer = bridge.thumbnail("slow");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Library thumbnail timed out; open the original media to retry");
  EXPECT_GE(waited, 5s);
  // Four seconds of slack for a slow machine, while still showing that the stall was cut off.
  EXPECT_LT(waited, 9s);
  EXPECT_EQ(bridge.files(), 0u);
  // A failed download is no failure of the command: its own answer, not a time-out.
  auto missing = bridge.thumbnail("missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("M_NOT_FOUND"), std::string::npos) << missing.error();
}
