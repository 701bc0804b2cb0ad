#pragma once
// The settings page's Security & recovery section as the end-to-end entries drive it: opening it,
// reading its lines, and the account's secret storage as the server keeps it.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "matrix/crypto/recovery_key.h"
#include "matrix/crypto/secret_storage.h"
#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {

class SecurityPageSession : public ProgramSession {
 protected:
  static std::string button(const std::string& label) {
    return page().find_xpath("//button[normalize-space()=" + js_string(label) + "]");
  }

  static void open_security() {
    page().click(page().find("nav[aria-label=\"Conversations\"] button[aria-label=\"Settings\"]"));
    page().wait_until("the settings page", "return !!document.querySelector('nav[aria-label=\"Settings categories\"]');");
    page().click(page().find_xpath(
        "//nav[@aria-label='Settings categories']/button[normalize-space()='Security & recovery']"));
    page().wait_until("the Security & recovery section",
                      "return !![...document.querySelectorAll('.settings-content h3')].find((h) => h.textContent === 'Restore encrypted history');");
  }

  // A script that is true while every one of `lines` is a line of the section.
  static std::string shows_lines(const std::vector<std::string>& lines) {
    boost::json::array wanted;
    for (const auto& line : lines) wanted.emplace_back(line);
    return "const t = document.querySelector('.settings-content'); if (!t) return false;"
           "const have = t.innerText.split('\\n').map((l) => l.trim());"
           "return " + boost::json::serialize(wanted) + ".every((l) => have.includes(l));";
  }

  // Clicks "Refresh account health" until the lines show: the account data that the server
  // changes reaches the program with its next sync.
  static void refresh_until(const std::vector<std::string>& lines, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string check = shows_lines(lines);
    while (!page().execute(check).as_bool()) {
      if (std::chrono::steady_clock::now() > end) {
        page().wait_until(boost::json::serialize(boost::json::value_from(lines)), check, std::chrono::seconds(1));
        return;
      }
      page().execute("const b = [...document.querySelectorAll('button')].find((x) => x.textContent === 'Refresh account health');"
                     "if (b && !b.disabled) b.click(); return true;");
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }

  static void wait_for_status(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    page().wait_until("the status " + text,
                      "const s = document.querySelector('.settings-status'); return !!s && s.textContent === " +
                          js_string(text) + ";",
                      limit);
  }

  static std::string key_field() { return page().find(".settings-content input[type=password]"); }

  static void back_to_chat() { page().click(button("← Back to chat")); }

  // The settings page has closed (the sidebar stays in the page, hidden, while it is open).
  static void wait_for_chat() {
    page().wait_until("the chat", "return !document.querySelector('nav[aria-label=\"Settings categories\"]');");
  }

  // Whether `key` opens the account's default secret storage key as the server holds it.
  static bool opens_secret_storage(const std::string& key) {
    const std::string prefix = "/_matrix/client/v3/user/" + encode_path_segment(me_.user_id) + "/account_data/";
    const boost::json::value chosen = must(client_call(server_, me_, "GET", prefix + "m.secret_storage.default_key"),
                                           "the default secret storage key");
    const std::string id(chosen.at("key").as_string());
    const boost::json::value description =
        must(client_call(server_, me_, "GET", prefix + "m.secret_storage.key." + id), "the key's description");
    auto raw = matrix::crypto::decode_recovery_key(key);
    return raw && matrix::crypto::check_secret_storage_key(description.as_object(), *raw);
  }
};

}  // namespace tovan::test::e2e
