/*
 * Sends JSON arguments through dispatch_host_command and compares the written answer or the error
 * text, while FakeCore and FakeShell record what got past the checks. The fixture's temporary
 * folder is the core's config_dir, so files that the commands read and write can be prepared and
 * inspected there. Refusals are often checked twice, by their text and by the absence of an effect
 * such as a core call, an opened link or a file. The update test builds its own state, because it
 * needs an UpdaterHost that the fixture does not set.
 */
#include "desktop/host_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <initializer_list>
#include <optional>

#include "base/json.h"
#include "core/config_files.h"
#include "desktop/configuration_command.h"
#include "desktop/desktop_state.h"
#include "desktop/updater_host.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/desktop/temp_folder.h"

namespace tovan::desktop {
namespace {

namespace json = boost::json;
using testing::FakeCore;
using testing::FakeShell;

// state is built from core and shell, so it must stay declared after them.
struct HostCommands : ::testing::Test {
  testing::TempFolder folder;
  FakeShell shell;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>(folder.path());
  DesktopState state{core, shell};

  // The answer as its JSON text, or its failure text prefixed with "error: ".
  std::string run(std::string_view name, const char* args) {
    // Filled by the callback through a reference, so the answer has to arrive before
    // dispatch_host_command returns. FakeShell runs blocking work on the spot, which makes that
    // hold here.
    std::optional<std::string> answer;
    dispatch_host_command(state, name, *base::parse_json(args), [&](base::Result<json::value> result) {
      answer = result ? base::write_compact(*result) : "error: " + result.error();
    });
    EXPECT_TRUE(answer) << name << " gave no answer";
    // A missing answer has already failed the test above; the placeholder lets the caller's
    // comparison go on without reading an empty optional.
    return answer.value_or("none");
  }
};

TEST_F(HostCommands, NamesOutsideTheTableAreRefused) {
  // Near misses of real names: a longer name, other case, a hyphen for the underscore, a trailing
  // space and the empty name. Matching is exact, and the refused name is repeated in the error.
  for (const char* name : {"gif_searches", "Bootstrap", "open-link", "Startup", "", "command "}) {
    EXPECT_EQ(run(name, "{}"), "error: Unknown host command: " + std::string(name));
  }
}

TEST_F(HostCommands, StartupTakesOnlyBooleansOrNull) {
  for (const char* args : {R"({"enabled":"yes"})", R"({"enabled":null,"show":1})"}) {
    // The error must name the argument at fault. In the second row enabled is null, which is
    // accepted, so the complaint has to be about show.
    const std::string key = std::string_view(args).find("show") != std::string_view::npos ? "show" : "enabled";
    EXPECT_EQ(run("startup", args), "error: Command startup: invalid argument " + key) << args;
  }
}

TEST_F(HostCommands, CommandArgumentsAreCheckedBeforeTheCore) {
  struct Case {
    const char* args;
    const char* answer;
  };
  core->rooms = json::array{json::object{{"unreadCount", 1}}};
  // A payload of null is a value, while a missing payload is an error. The epoch may be written as
  // 1.0, since that is a whole number, but not as 1.5, -1 or a string. Epoch 0 is well formed, so
  // it passes the argument checks and is refused by the core, which is why it counts among the
  // calls below.
  for (auto [args, answer] : std::initializer_list<Case>{
           {R"({"name":"rooms","payload":null,"epoch":1})", R"([{"unreadCount":1}])"},
           {R"({"name":"echo","payload":null,"epoch":1})", "null"},
           {R"({"name":"echo","payload":{"a":1},"epoch":1.0})", R"({"a":1})"},
           {R"({"name":"rooms","epoch":1})", "error: Command command: missing argument payload"},
           {R"({"name":"rooms","payload":null,"epoch":-1})", "error: Command command: invalid argument epoch"},
           {R"({"name":"rooms","payload":null,"epoch":1.5})", "error: Command command: invalid argument epoch"},
           {R"({"name":"rooms","payload":null,"epoch":"1"})", "error: Command command: invalid argument epoch"},
           {R"({"name":7,"payload":null,"epoch":1})", "error: Command command: invalid argument name"},
           {R"([1])", "error: Command command: the arguments must be an object"},
           {R"({"name":"rooms","payload":null,"epoch":0})",
            "error: The active account changed; retry from the current view"}}) {
    EXPECT_EQ(run("command", args), answer) << args;
  }
  // Only the four well-formed calls reached the core.
  EXPECT_EQ(core->calls().size(), 4u);
}

TEST_F(HostCommands, RoomsOfTheCurrentEpochRefreshTheIndicators) {
  // The indicator shows the sum over the rooms, here 2 + 3 = 5.
  core->rooms = json::array{json::object{{"unreadCount", 2}}, json::object{{"unreadCount", 3}}};
  run("command", R"({"name":"rooms","payload":null,"epoch":1})");
  EXPECT_EQ(shell.drawn(), std::vector<std::uint64_t>{5});
  run("command", R"({"name":"rooms","payload":null,"epoch":0})");  // refused by the core
  // Reading the echo answer as a room list would draw a 0, and counting the refused call would
  // draw a second 5. The unchanged list below rules out both.
  core->rooms = json::array{};
  run("command", R"({"name":"echo","payload":[],"epoch":1})");  // other names are not read
  EXPECT_EQ(shell.drawn(), std::vector<std::uint64_t>{5});
}

TEST_F(HostCommands, FailingWorkAnswersBackgroundOperationFailed) {
  // Throws from inside the core, to show that an exception is turned into a general answer and its
  // own text does not reach the page.
  struct ThrowingCore : FakeCore {
    using FakeCore::FakeCore;
    base::Result<json::object> build_snapshot() override { throw std::runtime_error("boom"); }
  };
  auto throwing = std::make_shared<ThrowingCore>(folder.path());
  DesktopState other{throwing, shell};
  // With a paused connection and no resume argument, bootstrap builds a snapshot instead of
  // restoring the account, so it reaches the override that throws.
  ASSERT_TRUE(core::write_config_json(folder.path(), "account-connection.json", json::object{{"paused", true}}));
  std::optional<std::string> answer;
  dispatch_host_command(other, "bootstrap", json::object{}, [&](base::Result<json::value> r) {
    answer = r ? "ok" : r.error();
  });
  EXPECT_EQ(answer, "Background operation failed");
}

TEST_F(HostCommands, SignInPasswordReachesTheCoreAndIsWipedFromTheArguments) {
  json::object args{{"homeserver", "https://h"}, {"userId", "@u:h"}, {"password", "hunter2"}};
  // The member stays in the object and its string keeps its length; only the characters are
  // overwritten. For "hunter2" that leaves seven zero bytes.
  auto secret = take_secret_member(args, "password");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->reveal_text(), "hunter2");
  const json::string& left = args["password"].get_string();
  EXPECT_EQ(left.size(), 7u);
  EXPECT_EQ(std::string(left.data(), left.size()), std::string(7, '\0'));
  // An absent member gives no secret, which sign_in reports as a missing argument further down.
  EXPECT_FALSE(take_secret_member(args, "missing"));

  EXPECT_EQ(run("sign_in", R"({"homeserver":"https://h","userId":"@u:h","password":"pw"})"),
            "error: sign-in refused by the fake");
  // The fake refuses the sign-in but has logged what it was given, so this shows that the password
  // is still whole when it reaches the core.
  EXPECT_TRUE(core->called("sign_in:https://h:@u:h:pw"));
  EXPECT_EQ(run("sign_in", R"({"homeserver":"https://h","userId":"@u:h"})"),
            "error: Command sign_in: missing argument password");
  EXPECT_EQ(run("sign_in", R"({"homeserver":"https://h","userId":"@u:h","password":5})"),
            "error: Command sign_in: invalid argument password");
}

TEST_F(HostCommands, OptionalArgumentsTakeMissingAndNullAlike) {
  struct Case {
    const char* args;
    bool restores;
    const char* answer_start;
  };
  // Paused, so bootstrap must leave the saved account alone unless resume is true. Without this
  // file the rows could not tell a missing resume from a true one.
  ASSERT_TRUE(core::write_config_json(folder.path(), "account-connection.json", json::object{{"paused", true}}));
  for (auto [args, restores, answer_start] : std::initializer_list<Case>{
           {"{}", false, "{"},
           {R"({"resume":null})", false, "{"},
           {R"({"resume":"yes"})", false, "error: Command bootstrap: invalid argument resume"},
           {R"({"resume":true})", true, "{"}}) {
    // A new core for each row, so a restore logged by one row cannot be taken for another's. The
    // folder is shared, which keeps the paused setting.
    auto fresh = std::make_shared<FakeCore>(folder.path());
    DesktopState s{fresh, shell};
    std::optional<std::string> answer;
    dispatch_host_command(s, "bootstrap", *base::parse_json(args), [&](base::Result<json::value> r) {
      answer = r ? base::write_compact(*r) : "error: " + r.error();
    });
    ASSERT_TRUE(answer) << args;
    // rfind from position 0 tests for a prefix. A row with "{" accepts any object as the answer,
    // while the error row gives the full text.
    EXPECT_EQ(answer->rfind(answer_start, 0), 0u) << args << " gave " << *answer;
    EXPECT_EQ(fresh->called("restore_saved_account"), restores) << args;
  }
}

TEST_F(HostCommands, RequestQuitAnswersNullAndAsksToExit) {
  EXPECT_EQ(run("request_quit", "{}"), "null");
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

// The missing argument is reported before the nonce is looked at. No quit has been requested in
// this test, so nonce 1 matches nothing and counts as expired.
TEST_F(HostCommands, FinishQuitNeedsBothArguments) {
  EXPECT_EQ(run("finish_quit", R"({"nonce":1})"), "error: Command finish_quit: missing argument cancel");
  EXPECT_EQ(run("finish_quit", R"({"nonce":1,"cancel":false})"), "error: Quit request expired; please retry");
}

TEST_F(HostCommands, OpenLinkOpensOnlyNormalisedWebLinks) {
  // The link is opened in its normalised form: scheme and host in lower case and a slash for the
  // empty path. The file link parses but has a scheme that is not allowed, while the last text
  // does not parse, hence the two different errors.
  EXPECT_EQ(run("open_link", R"({"url":"HTTPS://EXAMPLE.ORG"})"), "null");
  EXPECT_EQ(run("open_link", R"({"url":"file:///etc/passwd"})"), "error: Unsupported external link");
  EXPECT_EQ(run("open_link", R"({"url":"not a link"})"), "error: Invalid link");
  // A single entry also shows that neither refused link was opened.
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"https://example.org/"});
}

TEST_F(HostCommands, ConfigurationAllowList) {
  struct Case {
    const char* name;
    bool allowed;
  };
  // Fixed names are matched exactly, including case and without a folder. Names beginning with
  // "sidebar-" are accepted as a group, so "sidebar-ab" passes and "sidebar" does not.
  for (auto [name, allowed] : std::initializer_list<Case>{{"theme.json", true},
                                                          {"ui-preferences.json", true},
                                                          {"preferences.json", true},
                                                          {"window-launch.json", true},
                                                          {"notification-sound.json", true},
                                                          {"sidebar-ab", true},
                                                          {"Preferences.json", false},
                                                          {"config/preferences.json", false},
                                                          {"sidebar", false},
                                                          {"account-connection.json", false},
                                                          {"window-placement.json", false}}) {
    EXPECT_EQ(configuration_name_allowed(name), allowed) << name;
  }
}

TEST_F(HostCommands, ConfigurationReadsAndWritesAllowedFiles) {
  const std::string sidebar = "sidebar-" + std::string(64, 'a') + ".json";
  // A value of null reads, just as leaving value out does, and a file that does not exist reads as
  // null.
  EXPECT_EQ(run("configuration", (R"({"name":")" + sidebar + R"(","value":null})").c_str()), "null");
  // An object is written and comes back as the answer, with its members in sorted order: b and a
  // go in, a and b come out.
  EXPECT_EQ(run("configuration", R"({"name":"ui-preferences.json","value":{"b":1,"a":[true]}})"),
            R"({"a":[true],"b":1})");
  EXPECT_EQ(run("configuration", R"({"name":"ui-preferences.json"})"), R"({"a":[true],"b":1})");
  // The name has the sidebar prefix, but the slash makes it invalid as a file name. It gets a
  // different error from a name that is not on the list.
  EXPECT_EQ(run("configuration", R"({"name":"sidebar-a/b","value":null})"), "error: Invalid configuration name");
  EXPECT_EQ(run("configuration", R"({"name":"secrets.json","value":{"x":1}})"), "error: Configuration access denied");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "secrets.json"));
  // An unreadable file is reported and left in place.
  std::ofstream(folder.path() / "preferences.json") << "{not json";
  // Only the prefix is compared, as the rest of the message is not part of this test.
  EXPECT_EQ(run("configuration", R"({"name":"preferences.json"})").rfind("error: ", 0), 0u);
  std::ifstream kept(folder.path() / "preferences.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{not json");
}

TEST_F(HostCommands, ThemesPassTheirChecksOnBothRoads) {
  const auto theme_path = folder.path() / "theme.json";
  // Opens the file anew on each call, so it shows what is there at that moment.
  auto on_disk = [&] {
    std::ifstream in(theme_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(run("configuration", R"({"name":"theme.json","value":null})"), "null");
  // A refused theme writes nothing and answers the check's text.
  struct Refused {
    const char* value;
    const char* answer;
  };
  // These rows must run before the first save, since each one expects that no theme file exists.
  // The second row uses a j in its raw string because its text contains a closing bracket followed
  // by a quote, which would end a plain raw string.
  for (auto [value, answer] : std::initializer_list<Refused>{
           {R"({"version":1,"fontFamily":"x;}body{"})", "error: Use a valid font family"},
           {R"j({"version":1,"variables":{"base":"url(https://example.org/x)"}})j", "error: Use hex theme colours"},
           {R"({"version":2})", "error: Unsupported theme version"}}) {
    EXPECT_EQ(run("configuration", (std::string(R"({"name":"theme.json","value":)") + value + "}").c_str()), answer);
    EXPECT_FALSE(std::filesystem::exists(theme_path)) << value;
  }
  // A saved theme comes back and is stored normalised: sizes as floating-point numbers, unknown
  // members kept.
  const std::string saved =
      run("configuration", R"({"name":"theme.json","value":{"version":1,"name":"Light","interfaceScale":1,"extra":[1],"variables":{"base":"#E8EAF1"}}})");
  const auto answer = *base::parse_json(saved);
  // The scale was sent as the integer 1, and comes back as a floating-point number. cornerScale
  // was not sent at all, so it has been filled in.
  EXPECT_TRUE(answer.at("interfaceScale").is_double());
  EXPECT_TRUE(answer.at("cornerScale").is_double());
  EXPECT_EQ(base::write_compact(answer.at("extra")), "[1]");
  // The file is parsed and written again before comparing, so a difference in layout on disk does
  // not matter.
  EXPECT_EQ(base::write_compact(*base::parse_json(on_disk())), saved);

  // A legacy file reads back normalised and stays legacy on disk.
  const std::string legacy = R"({"version":1,"colours":{"#383A40":"#CC102030"}})";
  std::ofstream(theme_path) << legacy;
  const auto read = *base::parse_json(run("configuration", R"({"name":"theme.json"})"));
  EXPECT_EQ(base::write_compact(read.at("variables")), R"({"input":"#102030CC","surface":"#102030CC"})");
  // Reading does not write the converted form back.
  EXPECT_EQ(on_disk(), legacy);

  // A file edited by hand into something unsafe is refused on reading and kept as it is.
  for (const char* hostile : {R"({"fontFamily":"x;}body{"})", R"j({"variables":{"chat":"url(https://e.org/a.png)"}})j"}) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the command reads it. Opening it also empties the file left by the step before.
    std::ofstream(theme_path) << hostile;
    EXPECT_EQ(run("configuration", R"({"name":"theme.json"})").rfind("error: ", 0), 0u) << hostile;
    EXPECT_EQ(on_disk(), hostile);
  }
  // A file that is not JSON is reported and preserved.
  std::ofstream(theme_path) << "{not json";
  EXPECT_EQ(run("configuration", R"({"name":"theme.json"})").rfind("error: Saved configuration is invalid; preserved", 0), 0u);
  EXPECT_EQ(on_disk(), "{not json");
}

}  // namespace
}  // namespace tovan::desktop

namespace tovan::desktop {
namespace {

// update_action reads its three arguments and answers from the one updater; its changes reach the
// page as "update-status".
TEST(UpdateActionCommand, ArgumentsAreCheckedAndChangesReachThePage) {
  // The updater's callback below holds a reference to shell, so shell is declared before the state
  // and the host and outlives both.
  testing::TempFolder folder;
  FakeShell shell;
  DesktopState state{std::make_shared<FakeCore>(folder.path()), shell};
  const auto run = [&](const char* args) {
    std::optional<std::string> answer;
    dispatch_host_command(state, "update_action", *base::parse_json(args), [&](base::Result<json::value> result) {
      answer = result ? base::write_compact(*result) : "error: " + result.error();
    });
    return answer.value_or("none");
  };
  // The arguments are valid; the failure comes from state.updates, which has not been set yet.
  EXPECT_EQ(run(R"({"action":"status","enabled":null,"accept":null})"), "error: Update unavailable");
  auto host = std::make_shared<UpdaterHost>();
  host->updates = core::Updates::load(folder.path(), {"0.1.0", json::object(), "Agreement"});
  // Made after updates, because it is given a reference to that object. Its callback is the link
  // to the page: each status it reports is emitted by the shell.
  host->updater = std::make_unique<core::Updater>(
      *host->updates, core::UpdaterSettings{}, [&shell](const json::value& s) { shell.emit("update-status", s); });
  state.updates = host;
  struct Case {
    const char* args;
    const char* answer;  // a part of the answer
  };
  // The action is matched exactly, so "Check" is unknown while "check" is recognised and then
  // refused for this copy. The answers are searched for a part, as a status holds more members
  // than the one named here.
  for (auto [args, answer] : std::initializer_list<Case>{
           {R"({"enabled":null,"accept":null})", "error: Command update_action: missing argument action"},
           {R"({"action":1,"enabled":null,"accept":null})", "error: Command update_action: invalid argument action"},
           {R"({"action":"automatic","enabled":"no","accept":null})",
            "error: Command update_action: invalid argument enabled"},
           {R"({"action":"Check","enabled":null,"accept":null})", "error: Unknown update action"},
           {R"({"action":"check","enabled":null,"accept":null})",
            "error: This copy does not update itself; update it the way it was installed"},
           {R"({"action":"status","enabled":null,"accept":null})", R"("phase":"idle")"},
       }) {
    // The message after << is evaluated only when the check fails, so the command normally runs
    // once per row.
    EXPECT_NE(run(args).find(answer), std::string::npos) << args << " gave " << run(args);
  }
  // Neither a refused action nor a plain status request counts as a change, so nothing has been
  // emitted so far.
  EXPECT_TRUE(shell.events_named("update-status").empty());
  // Turning automatic downloads off changes the status: the caller gets the new value in the
  // answer, and the page gets it once as an event.
  EXPECT_NE(run(R"({"action":"automatic","enabled":false,"accept":null})").find(R"("automaticDownloads":false)"),
            std::string::npos);
  const auto events = shell.events_named("update-status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.at("automaticDownloads"), false);
}

}  // namespace
}  // namespace tovan::desktop
