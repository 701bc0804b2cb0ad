/*
 * Exercises reading and writing JSON configuration files in a folder, choosing that folder from
 * the environment, and keeping the current session in one of those files. The file tests work in
 * temporary folders and often compare raw bytes or directory listings, so a changed layout or a
 * leftover file shows up. Read results have two layers: the outer one carries an error text, the
 * inner optional is empty when no file exists. Two tests change process-wide state, the file size
 * limit and the environment, and put the old values back afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/json.hpp>

#include <cstdlib>

#include "base/json.h"
#include "core/config_files.h"
#include "core/session.h"
#include "tests/support/test_folder.h"

namespace tovan::core {
namespace {

using testing::TestFolder;

boost::json::value json(std::string_view text) { return boost::json::parse(text); }

TEST(ConfigName, AcceptsOnlyPlainAsciiNamesUpTo120Bytes) {
  struct Case {
    std::string name;
    bool valid;
  };
  TestFolder folder;
  // The 120 and 121 byte names pin both sides of the length limit. The last name is built with an
  // explicit length of 3, because a std::string made from the bare literal would stop at the NUL
  // and become the valid name "a".
  for (const auto& [name, valid] : std::initializer_list<Case>{
           {"a", true},
           {"current-session.json", true},
           {"Theme_2.JSON", true},
           {std::string(120, 'x'), true},
           {"", false},
           {std::string(121, 'x'), false},
           {"a..b", false},
           {"..", false},
           {"a b", false},
           {"a/b", false},
           {"a\\b", false},
           {"caf\xC3\xA9.json", false},
           {std::string("a\0b", 3), false}}) {
    EXPECT_EQ(is_valid_config_name(name), valid) << name;
    // The read comes before the write, so for a valid name it runs while the file is still absent
    // and must count as success.
    auto read = read_config_json(folder.path(), name);
    auto written = write_config_json(folder.path(), name, json("{}"));
    if (valid) {
      EXPECT_TRUE(read) << name;
      EXPECT_TRUE(written) << name;
    } else {
      ASSERT_FALSE(read) << name;
      EXPECT_EQ(read.error(), "Invalid configuration name");
      ASSERT_FALSE(written) << name;
      EXPECT_EQ(written.error(), "Invalid configuration name");
    }
  }
  // Nothing but the accepted names reached the folder.
  EXPECT_EQ(testing::entries_below(folder.path()),
            (std::vector<std::string>{"Theme_2.JSON", "a", "current-session.json", std::string(120, 'x')}));
}

// Members come out sorted by key whatever order they had: b, a is written as a, b. Nesting indents
// by two spaces, empty arrays and objects stay on one line, and no newline follows the last byte.
TEST(ConfigJson, WritesThePrettyLayoutByteForByte) {
  struct Case {
    std::string_view value;
    std::string_view bytes;
  };
  TestFolder folder;
  for (auto [value, bytes] : std::initializer_list<Case>{
           {R"({"b":1,"a":[]})", "{\n  \"a\": [],\n  \"b\": 1\n}"},
           {R"({"z":{"y":[1,{"x":null}],"e":{}},"a":"t"})",
            "{\n  \"a\": \"t\",\n  \"z\": {\n    \"e\": {},\n    \"y\": [\n      1,\n      {\n        \"x\": null\n"
            "      }\n    ]\n  }\n}"},
           {"[]", "[]"},
           {"null", "null"}}) {
    // All cases reuse one file name, so the two bytes of "[]" must fully replace the longer text
    // written before them.
    ASSERT_TRUE(write_config_json(folder.path(), "file.json", json(value)));
    EXPECT_EQ(testing::read_bytes(folder.path() / "file.json"), bytes) << value;
  }
}

TEST(ConfigJson, WriteCreatesPrivateFoldersAndFile) {
  TestFolder root;
  const auto folder = root.path() / "korvane" / "config";
  ASSERT_TRUE(write_config_json(folder, "preferences.json", json(R"({"a":1})")));
  // Neither folder existed before the write, so the parent must get the owner-only mode as well as
  // the last level.
  EXPECT_EQ(testing::mode_of(root.path() / "korvane"), 0700u);
  EXPECT_EQ(testing::mode_of(folder), 0700u);
  EXPECT_EQ(testing::mode_of(folder / "preferences.json"), 0600u);
  auto read = read_config_json(folder, "preferences.json");
  // Both layers are checked before the double dereference below: the Result first, then the
  // optional inside it.
  ASSERT_TRUE(read && read->has_value());
  EXPECT_TRUE(base::json_equal(**read, json(R"({"a":1})")));
}

TEST(ConfigJson, MissingFileGivesNothingAndCreatesNothing) {
  TestFolder root;
  const auto folder = root.path() / "korvane" / "config";
  auto read = read_config_json(folder, "current-session.json");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->has_value());
  // An empty listing shows that the read did not create the korvane folder on its way to the
  // missing file.
  EXPECT_TRUE(testing::entries_below(root.path()).empty());
}

TEST(ConfigJson, ReadsAnyValidJsonAsIs) {
  TestFolder folder;
  testing::write_bytes(folder.path() / "n.json", "null");
  testing::write_bytes(folder.path() / "o.json", " {\"k\" :\n[1, 2.5]}\n");
  // A file holding null is a present value, so the optional is filled with a JSON null and stays
  // distinct from a missing file.
  auto null_value = read_config_json(folder.path(), "n.json");
  ASSERT_TRUE(null_value && null_value->has_value());
  EXPECT_TRUE((*null_value)->is_null());
  auto object = read_config_json(folder.path(), "o.json");
  ASSERT_TRUE(object && object->has_value());
  EXPECT_TRUE(base::json_equal(**object, json(R"({"k":[1,2.5]})")));
}

TEST(ConfigJson, InvalidFileIsReportedAndPreserved) {
  TestFolder folder;
  const auto path = folder.path() / "window-placement.json";
  testing::write_bytes(path, "{");
  auto read = read_config_json(folder.path(), "window-placement.json");
  ASSERT_FALSE(read);
  const std::string prefix = "Saved configuration is invalid; preserved " + path.string() + ": ";
  EXPECT_EQ(read.error().substr(0, prefix.size()), prefix) << read.error();
  // Something must follow the fixed prefix: the parser's own detail, which has to name the line of
  // the error.
  EXPECT_GT(read.error().size(), prefix.size());
  EXPECT_NE(read.error().find("line 1"), std::string::npos) << read.error();
  EXPECT_EQ(testing::read_bytes(path), "{");
}

TEST(ConfigJson, UnreadableFileGivesTheSystemText) {
  TestFolder folder;
  // A directory under the file's name makes reading fail even for root, whom permission bits would
  // not stop.
  std::filesystem::create_directories(folder.path() / "updates.json");
  auto read = read_config_json(folder.path(), "updates.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Is a directory");
}

TEST(ConfigJson, FailedWriteLeavesTheOldFile) {
  TestFolder folder;
  ASSERT_TRUE(write_config_json(folder.path(), "updates.json", json(R"({"old":true})")));
  const auto before = testing::read_bytes(folder.path() / "updates.json");

  // A file size limit makes the write of the temporary file fail part-way.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG instead, whose text is the one expected below.
  auto previous_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit drops, so an unprivileged process may raise it again. The new value holds
  // 4096 characters, far above 64 bytes.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_config_json(folder.path(), "updates.json",
                                   boost::json::value{{"new", std::string(4096, 'x')}});
  // The limit and handler go back before the first assertion on the result, since a failing ASSERT
  // returns at once and would leave them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File too large");
  EXPECT_EQ(testing::read_bytes(folder.path() / "updates.json"), before);
  // The single entry proves that the temporary file was removed after the failure.
  EXPECT_EQ(testing::entries_below(folder.path()), std::vector<std::string>{"updates.json"});
}

TEST(ConfigDir, FollowsXdgConfigHomeThenHome) {
  // The values are copied into strings because a later setenv may invalidate the pointer that
  // getenv returned.
  const std::string saved_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* expected;
  };
  // Only an absolute XDG_CONFIG_HOME counts; unset, empty and relative values all fall back to
  // .config under HOME.
  for (auto [xdg, home, expected] : std::initializer_list<Case>{
           {"/x/conf", "/home/u", "/x/conf/korvane/config"},
           {nullptr, "/home/u", "/home/u/.config/korvane/config"},
           {"", "/home/u", "/home/u/.config/korvane/config"},
           {"relative/conf", "/home/u", "/home/u/.config/korvane/config"}}) {
    if (xdg != nullptr) {
      setenv("XDG_CONFIG_HOME", xdg, 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    setenv("HOME", home, 1);
    auto dir = config_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), expected);
  }
  // An empty saved value stands for unset, so the variable is removed again instead of being set
  // to "".
  saved_xdg.empty() ? unsetenv("XDG_CONFIG_HOME") : setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
}

TEST(CurrentSession, RoundTripsTheFourMembers) {
  TestFolder folder;
  const Session session{"acct-1", "@alice:example.org", "https://matrix.example.org/", "DEVICE"};
  ASSERT_TRUE(save_current_session(folder.path(), session));
  // The keys appear in sorted order, not in the order of the Session initializer above, where the
  // device comes last.
  EXPECT_EQ(testing::read_bytes(folder.path() / "current-session.json"),
            "{\n  \"accountId\": \"acct-1\",\n  \"deviceId\": \"DEVICE\",\n"
            "  \"homeserver\": \"https://matrix.example.org/\",\n  \"userId\": \"@alice:example.org\"\n}");
  auto loaded = load_current_session(folder.path());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, session);
}

TEST(CurrentSession, NoFileMeansNoSession) {
  TestFolder folder;
  auto loaded = load_current_session(folder.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
}

TEST(CurrentSession, WrongShapeIsReportedAndKept) {
  struct Case {
    std::string_view content;
    std::string_view text;
  };
  // These texts parse as JSON but do not describe a session, so the messages name the field or
  // type at fault and lack the invalid-file prefix used for syntax errors.
  for (auto [content, text] : std::initializer_list<Case>{
           {R"({"accountId":"a","userId":"@u:h","homeserver":"https://h/"})", "missing field `deviceId`"},
           {R"({"accountId":"a","userId":5,"homeserver":"h","deviceId":"d"})",
            "invalid type: integer `5`, expected a string for field `userId`"},
           {"[]", "invalid type: sequence, expected a session object"}}) {
    TestFolder folder;
    testing::write_bytes(folder.path() / "current-session.json", content);
    auto loaded = load_current_session(folder.path());
    ASSERT_FALSE(loaded) << content;
    EXPECT_EQ(loaded.error(), text);
    EXPECT_EQ(testing::read_bytes(folder.path() / "current-session.json"), content);
  }
}

TEST(CurrentSession, IgnoresOtherMembers) {
  TestFolder folder;
  testing::write_bytes(folder.path() / "current-session.json",
                       R"({"accountId":"a","userId":"@u:h","homeserver":"https://h/","deviceId":"D","extra":1})");
  auto loaded = load_current_session(folder.path());
  ASSERT_TRUE(loaded && loaded->has_value());
  // The additional member "extra" must not make loading fail.
  EXPECT_EQ((*loaded)->device_id, "D");
}

}  // namespace
}  // namespace tovan::core
