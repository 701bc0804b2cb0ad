// The chosen theme survives a restart: Light chosen and saved in Settings → Appearance changes the
// page's colours at once and is written to theme.json; after the program restarts, the light theme is
// in force from the first paint of the page.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// The page's look: the chat colour, the colour scheme and the window's background as the engine
// computes them, and whether anything of the application is drawn yet.
constexpr char kLook[] =
    "const root = getComputedStyle(document.documentElement);"
    "const main = document.querySelector('.application');"
    "return { drawn: !!main, chat: root.getPropertyValue('--chat').trim(), scheme: root.colorScheme,"
    "         background: getComputedStyle(document.body).backgroundColor };";

class ThemeKept : public ProgramSession {
 protected:
  static json::object look() { return page().execute(kLook).as_object(); }
};

TEST_F(ThemeKept, SignIn) { sign_in(); }

TEST_F(ThemeKept, LightChosenAndSavedChangesThePageColours) {
  const json::object before = look();
  EXPECT_EQ(before.at("chat"), "#282b34");
  EXPECT_EQ(before.at("scheme"), "dark");
  page().click(page().find("nav[aria-label=\"Conversations\"] button[aria-label=\"Settings\"]"));
  page().click(page().find_xpath("//nav[@aria-label='Settings categories']/button[normalize-space()='Appearance']"));
  page().wait_until("the theme choice", "return !!document.querySelector('.appearance-card select');");
  page().execute("const s = document.querySelector('.appearance-card select'); s.value = 'Light';"
                 "s.dispatchEvent(new Event('change', { bubbles: true }));");
  page().click(page().find_xpath("//button[normalize-space()='Save appearance']"));
  page().wait_until("the saved theme", "const s = document.querySelector('.settings-status');"
                                       "return !!s && s.textContent === 'Theme saved';");
  const json::object after = look();
  EXPECT_EQ(after.at("chat"), "#ffffff");
  EXPECT_EQ(after.at("scheme"), "light");
  EXPECT_EQ(before.at("background"), "rgb(23, 25, 31)");
  EXPECT_EQ(after.at("background"), "rgb(232, 234, 241)");

  std::ifstream file(config_home() / "korvane" / "config" / "theme.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto stored = must(base::parse_json(text.str()), "theme.json");
  EXPECT_EQ(stored.at("name"), "Light");
  EXPECT_EQ(stored.at("variables").at("chat"), "#ffffff");
  page().click(page().find_xpath("//button[normalize-space()='← Back to chat']"));
  page().wait_until("the chat", "return !document.querySelector('nav[aria-label=\"Settings categories\"]');");
}

TEST_F(ThemeKept, AfterARestartTheLightThemeIsThereFromTheFirstPaint) {
  quit_program();
  restart_program();
  // Watched from the moment the session attaches: the first time anything of the application is drawn,
  // it already wears the light theme.
  json::object first;
  for (int i = 0; i < 600; ++i) {
    first = look();
    if (first.at("drawn").as_bool()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(first.at("drawn").as_bool()) << "the page never drew";
  EXPECT_EQ(first.at("chat"), "#ffffff");
  EXPECT_EQ(first.at("scheme"), "light");
  EXPECT_EQ(first.at("background"), "rgb(232, 234, 241)");
  page().wait_until("the rooms after the restart",
                    "return [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Demo lounge'));");
  EXPECT_EQ(look().at("chat"), "#ffffff");
}

}  // namespace
}  // namespace tovan::test::e2e
