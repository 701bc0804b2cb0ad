#include "desktop/attachment_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>

#include "base/base64.h"
#include "base/json.h"
#include "desktop/desktop_state.h"
#include "desktop/host_commands.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/desktop/temp_folder.h"

namespace tovan::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using testing::FakeCore;
using testing::FakeShell;

struct Attachments : ::testing::Test {
  testing::TempFolder folder;
  FakeShell shell;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>(folder.path());
  DesktopState state{core, shell};

  // The answer as its JSON text, or its failure text prefixed with "error: ".
  std::string run(std::string_view name, json::value args) {
    std::optional<std::string> answer;
    dispatch_host_command(state, name, std::move(args), [&](base::Result<json::value> result) {
      answer = result ? base::write_compact(*result) : "error: " + result.error();
    });
    EXPECT_TRUE(answer) << name << " gave no answer";
    return answer.value_or("none");
  }
  std::string paste(const std::string& name, const std::string& base64, std::uint64_t epoch = 1) {
    return run("paste_attachment", json::object{{"name", name}, {"base64", base64}, {"epoch", epoch}});
  }
  std::vector<std::string> staging_calls() const {
    std::vector<std::string> out;
    for (const auto& call : core->calls()) {
      if (call.rfind("stage_", 0) == 0) out.push_back(call);
    }
    return out;
  }
};

TEST_F(Attachments, PastedBytesAreDecodedAndStaged) {
  EXPECT_EQ(paste("note.txt", "aGVsbG8="), R"({"fileName":"note.txt","localPath":"","sizeBytes":5})");
  EXPECT_EQ(std::string(core->pasted_bytes.begin(), core->pasted_bytes.end()), "hello");
  EXPECT_EQ(staging_calls(), std::vector<std::string>{"stage_pasted:note.txt:5@1"});
  // The core's own refusals pass through unchanged.
  core->stage_failures["picture.png"] = "Unsupported image";
  EXPECT_EQ(paste("picture.png", "aGVsbG8="), "error: Unsupported image");
  EXPECT_EQ(paste("note.txt", "aGVsbG8=", 0), "error: The active account changed");
}

TEST_F(Attachments, PastedTextMustBeCanonicalStandardBase64) {
  for (const char* text : {"aGVsbG8", "aGVsbG9=", "a-_b", "aGVs bG8=", "aGVsbG8=\n", "===="}) {
    EXPECT_EQ(paste("x.bin", text), "error: Invalid pasted attachment") << text;
  }
  EXPECT_TRUE(staging_calls().empty());
}

TEST_F(Attachments, PastedFilesAreLimitedTo20MiB) {
  std::string bytes(pasted_attachment_limit, '\x5a');
  EXPECT_EQ(paste("big.bin", base::encode_base64(bytes)),
            R"({"fileName":"big.bin","localPath":"","sizeBytes":20971520})");
  bytes.push_back('\x5a');
  EXPECT_EQ(paste("bigger.bin", base::encode_base64(bytes)), "error: Pasted files are limited to 20 MiB");
  // An over-long text is refused before it is decoded, whatever it holds.
  EXPECT_EQ(paste("long.bin", std::string(pasted_base64_limit + 1, '!')), "error: Pasted files are limited to 20 MiB");
  EXPECT_EQ(staging_calls(), std::vector<std::string>{"stage_pasted:big.bin:20971520@1"});
}

TEST_F(Attachments, ArgumentsAreCheckedBeforeAnyWork) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  for (auto [command, args, answer] : std::initializer_list<Case>{
           {"paste_attachment", R"({"base64":"aGVsbG8=","epoch":1})",
            "error: Command paste_attachment: missing argument name"},
           {"paste_attachment", R"({"name":"a","base64":null,"epoch":1})",
            "error: Command paste_attachment: invalid argument base64"},
           {"paste_attachment", R"({"name":"a","base64":"aGVsbG8=","epoch":-1})",
            "error: Command paste_attachment: invalid argument epoch"},
           {"pick_attachments", R"({})", "error: Command pick_attachments: missing argument epoch"},
           {"pick_attachments", R"({"epoch":1.5})", "error: Command pick_attachments: invalid argument epoch"},
           {"approve_media", R"({"path":3})", "error: Command approve_media: invalid argument path"}}) {
    EXPECT_EQ(run(command, *base::parse_json(args)), answer) << command << " " << args;
  }
  EXPECT_TRUE(staging_calls().empty());
  EXPECT_TRUE(shell.dialog_titles().empty());
}

TEST_F(Attachments, CancelledDialogGivesNothingWithoutAnAccountCheck) {
  shell.dialog_answer = std::nullopt;
  EXPECT_EQ(run("pick_attachments", json::object{{"epoch", 7}}), "[]");
  EXPECT_EQ(shell.dialog_titles(), std::vector<std::string>{"Attach files"});
  EXPECT_TRUE(core->calls().empty());
}

TEST_F(Attachments, ChosenFilesAreStagedInOrder) {
  shell.dialog_answer = std::vector<ChosenFile>{
      {"/home/me/a.png", false}, {"file:///home/me/b%20c.pdf", true}, {"file://localhost/home/me/d", true}};
  EXPECT_EQ(run("pick_attachments", json::object{{"epoch", 1}}),
            R"([{"fileName":"a.png","localPath":"/home/me/a.png"},)"
            R"({"fileName":"b c.pdf","localPath":"/home/me/b c.pdf"},)"
            R"({"fileName":"d","localPath":"/home/me/d"}])");
  EXPECT_EQ(staging_calls(), (std::vector<std::string>{"stage_file:/home/me/a.png@1", "stage_file:/home/me/b c.pdf@1",
                                                       "stage_file:/home/me/d@1"}));
}

TEST_F(Attachments, FirstFailureEndsThePick) {
  core->stage_failures["/home/me/huge.iso"] = "Persistent attachments are limited to 100 MB each";
  shell.dialog_answer = std::vector<ChosenFile>{{"/home/me/a.png", false}, {"/home/me/huge.iso", false},
                                                {"/home/me/c.png", false}};
  EXPECT_EQ(run("pick_attachments", json::object{{"epoch", 1}}),
            "error: Persistent attachments are limited to 100 MB each");
  EXPECT_EQ(staging_calls(),
            (std::vector<std::string>{"stage_file:/home/me/a.png@1", "stage_file:/home/me/huge.iso@1"}));

  // An item the dialog could only give as an address of another kind stops the pick there.
  shell.dialog_answer = std::vector<ChosenFile>{{"/home/me/a.png", false}, {"sftp://host/x.png", true}};
  EXPECT_EQ(run("pick_attachments", json::object{{"epoch", 1}}), "error: Unsupported file selection");
  // A stale epoch reaches the core, which refuses it.
  shell.dialog_answer = std::vector<ChosenFile>{{"/home/me/a.png", false}};
  EXPECT_EQ(run("pick_attachments", json::object{{"epoch", 0}}), "error: The active account changed");
}

TEST_F(Attachments, StagedImagesAnswerAsBytes) {
  core->staged_images["3f2b5c1e-0000-4000-8000-000000000001"] = std::string("\x89PNG\0raw", 8);
  struct Case {
    const char* args;
    std::string answer;  // "bytes: ..." or "error: ..."
  };
  for (const auto& [args, expected] : std::initializer_list<Case>{
           {R"({"id":"3f2b5c1e-0000-4000-8000-000000000001","epoch":1})", std::string("bytes: \x89PNG\0raw", 15)},
           {R"({"id":"3f2b5c1e-0000-4000-8000-000000000002","epoch":1})",
            "error: Staged attachment is no longer available"},
           {R"({"id":"3f2b5c1e-0000-4000-8000-000000000001","epoch":2})", "error: The active account changed"},
           {R"({"epoch":1})", "error: Command draft_image: missing argument id"}}) {
    std::optional<std::string> answer;
    dispatch_host_command(
        state, "draft_image", *base::parse_json(args),
        [&](base::Result<json::value> r) { answer = r ? "json: " + base::write_compact(*r) : "error: " + r.error(); },
        [&](base::Result<base::Bytes>& r) {
          answer = r ? "bytes: " + std::string(r->begin(), r->end()) : "error: " + r.error();
        });
    EXPECT_EQ(answer.value_or("none"), expected) << args;
  }
}

TEST(FileUrlPath, OnlyLocalFileAddressesGiveAPath) {
  struct Case {
    const char* url;
    const char* path;  // nullptr: no path
  };
  for (auto [url, path] : std::initializer_list<Case>{
           {"file:///tmp/a.png", "/tmp/a.png"},
           {"file://localhost/tmp/a.png", "/tmp/a.png"},
           {"file:///tmp/with%20space/%C3%A9t%C3%A9.jpg", "/tmp/with space/\xc3\xa9t\xc3\xa9.jpg"},
           {"file:///tmp/x/../b.png", "/tmp/b.png"},
           {"file:///tmp/a%2Fb.png", nullptr},
           {"file:///tmp/a%00.png", nullptr},
           {"file://example.org/tmp/a.png", nullptr},
           {"https://example.org/a.png", nullptr},
           {"/tmp/a.png", nullptr},
           {"not a url", nullptr}}) {
    auto got = file_url_path(url);
    if (path == nullptr) {
      EXPECT_FALSE(got) << url << " gave " << got->string();
    } else {
      ASSERT_TRUE(got) << url;
      EXPECT_EQ(got->string(), path) << url;
    }
  }
}

TEST_F(Attachments, DroppedFilesAreStagedForTheOpenConversation) {
  core->open_room = "!room:example.org";
  stage_dropped_files(state, {"/home/me/a.png", "/home/me/b.txt"});
  auto staged = shell.events_named("attachments-staged");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(base::write_compact(staged[0].payload),
            R"({"attachments":[{"fileName":"a.png","localPath":"/home/me/a.png"},)"
            R"({"fileName":"b.txt","localPath":"/home/me/b.txt"}],"epoch":1,"roomId":"!room:example.org"})");
  EXPECT_TRUE(shell.events_named("storage-error").empty());
}

TEST_F(Attachments, FailedDropsSayWhyAndAnnounceNothing) {
  struct Case {
    std::optional<std::string> room;
    std::size_t files;
    const char* failing;
    const char* text;
    std::size_t staged;  // files the core was asked to stage
  };
  for (const auto& c : std::initializer_list<Case>{
           {std::nullopt, 1, nullptr, "Open a conversation before adding attachments", 0},
           {"!r", 101, nullptr, "Add at most 100 attachments at a time", 0},
           {"!r", 3, "/drop/1", "Attachment grew beyond the size limit", 2}}) {
    FakeShell fresh;
    auto fresh_core = std::make_shared<FakeCore>(folder.path());
    fresh_core->open_room = c.room;
    if (c.failing != nullptr) fresh_core->stage_failures[c.failing] = "Attachment grew beyond the size limit";
    DesktopState fresh_state{fresh_core, fresh};
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < c.files; ++i) paths.push_back("/drop/" + std::to_string(i));
    stage_dropped_files(fresh_state, paths);
    auto errors = fresh.events_named("storage-error");
    ASSERT_EQ(errors.size(), 1u) << c.text;
    EXPECT_EQ(errors[0].payload, json::value(c.text));
    EXPECT_TRUE(fresh.events_named("attachments-staged").empty()) << c.text;
    std::size_t staged = 0;
    for (const auto& call : fresh_core->calls()) staged += call.rfind("stage_file:", 0) == 0;
    EXPECT_EQ(staged, c.staged) << c.text;
  }
}

TEST_F(Attachments, AHundredDroppedFilesAreStaged) {
  core->open_room = "!r";
  std::vector<fs::path> paths;
  for (int i = 0; i < 100; ++i) paths.push_back("/drop/" + std::to_string(i));
  stage_dropped_files(state, paths);
  auto staged = shell.events_named("attachments-staged");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].payload.at("attachments").as_array().size(), 100u);
}

}  // namespace
}  // namespace tovan::desktop
