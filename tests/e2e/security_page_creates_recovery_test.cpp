// Recovery set up from the settings page: a fresh account shows no backup and no recovery; "Create
// recovery key" shows the new key, which opens the account's secret storage on the server; leaving
// before the key is marked as stored asks first; then the backup is active and recovery enabled.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/security_page.h"

namespace tovan::test::e2e {
namespace {

class SecurityPageCreatesRecovery : public SecurityPageSession {
 protected:
  static inline std::string key_;
};

TEST_F(SecurityPageCreatesRecovery, AFreshAccountHasNoBackupAndNoRecovery) {
  sign_in();
  open_security();
  refresh_until({"Server key backup: Not set up", "Recovery: Disabled"});
}

TEST_F(SecurityPageCreatesRecovery, CreatingShowsTheKeyAndLeavingAsksFirst) {
  page().click(page().find_xpath("//summary[normalize-space()='Set up recovery for this account']"));
  page().click(button("Create recovery key"));
  wait_for_status("New recovery key created. Copy it somewhere safe before leaving this page.");
  const std::string shown(page().execute("return document.querySelector('[aria-label=\"New recovery key\"]').textContent;").as_string());
  EXPECT_TRUE(std::regex_match(shown, std::regex("[1-9A-HJ-NP-Za-km-z]{4}( [1-9A-HJ-NP-Za-km-z]{1,4})+"))) << shown;
  key_ = std::string(page().execute("return document.querySelector('.settings-content input[type=password]').value;").as_string());
  EXPECT_EQ(std::regex_replace(key_, std::regex(" "), ""), std::regex_replace(shown, std::regex(" "), ""));
  EXPECT_TRUE(opens_secret_storage(key_)) << "the shown key does not open the account's secret storage";
  EXPECT_TRUE(page().execute("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Copy recovery key');").as_bool());

  back_to_chat();
  page().wait_until("the leave dialog", "return document.body.innerText.includes('You have unsaved settings. Keep editing, or discard these changes?');");
  page().click(button("Keep editing"));
  page().wait_until("the key still shown", "return !!document.querySelector('[aria-label=\"New recovery key\"]');");
}

TEST_F(SecurityPageCreatesRecovery, StoredTheBackupIsActiveAndRecoveryEnabled) {
  page().click(page().find_xpath("//label[normalize-space()='I have stored my recovery key somewhere safe']/input"));
  page().wait_until("the stored mark",
                    "const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim() === 'I have stored my recovery key somewhere safe');"
                    "return !!l && l.querySelector('input').checked;");
  refresh_until({"Server key backup: Active", "Recovery: Enabled"});
  back_to_chat();
  wait_for_chat();
  EXPECT_FALSE(page().execute("return document.body.innerText.includes('You have unsaved settings.');").as_bool());
}

}  // namespace
}  // namespace tovan::test::e2e
