// Polls in "Demo secrets" as a user meets them: created from the composer, answered by the second
// user's device, counted in the poll dialog, voted on and ended there, each event read by the
// second user's device. The steps run in order and share one program.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// Typed into the form and then expected in the card, in the decrypted start event and in the
// dialog's heading.
constexpr char kQuestion[] = "Where shall we meet?";

// Each test continues where the last one stopped: the poll's id is kept in a static member, and
// the dialog opened to view the poll stays open for the vote and for its end.
class PollsCountVotesFromBothSides : public ProgramSession {
 protected:
  // The first event from the user in the encrypted room that the second user's device reads as
  // `type` and that `wanted` accepts; its clear form, or null after some tries.
  static json::value friend_device_reads(const std::string& type, const std::function<bool(const json::value&)>& wanted) {
    for (int i = 0; i < 100; ++i) {
      // Each round syncs first, since an event can be opened only after its room key has reached
      // the device.
      friend_device_sync();
      auto answer = must(client_call(server_, friend_, "GET",
                                     "/_matrix/client/v3/rooms/" + encode_path_segment(secrets_) +
                                         "/messages?dir=b&limit=50"),
                         "read the encrypted room as the second user");
      for (const auto& event : answer.at("chunk").as_array()) {
        // Skips what the second user sent, so their own vote is never taken for the user's.
        if (event.at("type") != "m.room.encrypted" || event.at("sender") != me_.user_id.c_str()) continue;
        const matrix::DecryptedEvent opened = friend_device_->encryption->decrypt_room_event(secrets_, event);
        // May become readable in a later round, when the key has come.
        if (opened.undecryptable) continue;
        json::value clear = json::parse(opened.json);
        // The type is checked first, so the caller's condition sees only events of that type and
        // can read the fields such an event has.
        if (clear.at("type") == type.c_str() && wanted(clear)) return clear;
      }
      std::this_thread::sleep_for(200ms);
    }
    return nullptr;
  }

  static std::string counts_script() {
    // Joins the counts in the order of the answers: "0,1" means no vote for the first and one for
    // the second. Without a poll in the dialog the result is an empty text.
    return "return [...document.querySelectorAll('.poll-dialog .poll-count')].map((c) => c.innerText).join(',');";
  }

  // Presses Refresh until the dialog's counts read `expected` (the bridge may still lack a key).
  static void wait_for_counts(const std::string& what, const std::string& expected) {
    for (int i = 0; i < 60; ++i) {
      // Looks before pressing, so counts that are already right need no refresh.
      if (page().execute(counts_script()) == expected.c_str()) return;
      // A disabled button is left alone, and the next round half a second later tries again.
      page().execute("const b = [...document.querySelectorAll('.poll-dialog button')]"
                     ".find((x) => x.innerText === 'Refresh' && !x.disabled); if (b) b.click(); return true;");
      std::this_thread::sleep_for(500ms);
    }
    // Reads the counts once more, so the message shows what the dialog held at the end.
    FAIL() << what << ": the counts read " << page().execute(counts_script());
  }

  // Id of the poll's start event, read by the second user's device. Votes and the end refer to it.
  static inline std::string poll_id_;
};

TEST_F(PollsCountVotesFromBothSides, SignIn) {
  page().wait_until("the sign-in page", "return !!document.querySelector('main.sign-in form');", 60s);
  sign_in();
}

TEST_F(PollsCountVotesFromBothSides, CreatePollPutsACardInTheTimeline) {
  open_room("Demo secrets");
  page().click(page().find("button[aria-label=\"Create poll\"]"));
  page().type(page().find_xpath("//div[contains(@class,'poll-dialog')]//label[normalize-space(text())='Question']//input"),
              kQuestion);
  // The label must match exactly once spaces are trimmed, so each answer's text goes into its own
  // field. The order matters later: the first answer becomes "answer-0" and the second "answer-1".
  page().type(page().find_xpath("//div[contains(@class,'poll-dialog')]//label[normalize-space(text())='Answer 1']//input"),
              "North gate");
  page().type(page().find_xpath("//div[contains(@class,'poll-dialog')]//label[normalize-space(text())='Answer 2']//input"),
              "South gate");
  page().click(page().find(".poll-dialog button[type=submit]"));
  page().wait_until("the poll card in the timeline",
                    // The card reads the start's fallback text: the question, then the numbered answers.
                    "return [...document.querySelectorAll('button.poll-card')].some((c) => c.innerText.startsWith(" +
                        js_string(kQuestion) + ") && c.innerText.includes('South gate') && c.innerText.endsWith(' · View poll'));",
                    60s);
  // The card can appear before the dialog has gone, and a dialog left open would cover the card
  // that a later test clicks.
  page().wait_until("the dialog to close once created", "return !document.querySelector('.poll-dialog');");
}

TEST_F(PollsCountVotesFromBothSides, SecondUsersDeviceReadsTheStartAndVotes) {
  // Takes any start event from the user, as this run has made only one poll.
  const json::value start = friend_device_reads("org.matrix.msc3381.poll.start", [](const json::value&) { return true; });
  ASSERT_TRUE(start.is_object()) << "the second user's device cannot read the poll";
  const json::value& definition = start.at("content").at("org.matrix.msc3381.poll.start");
  EXPECT_EQ(definition.at("question").at("org.matrix.msc1767.text"), kQuestion);
  EXPECT_EQ(definition.at("answers").at(1).at("org.matrix.msc1767.text"), "South gate");
  poll_id_ = std::string(start.at("event_id").as_string());
  // Votes for "answer-1", which is "South gate", by a reference to the start event. The dialog
  // must therefore read "0,1" in the next test.
  friend_device_sends("org.matrix.msc3381.poll.response",
                      {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", poll_id_}}},
                       {"org.matrix.msc3381.poll.response", {{"answers", {"answer-1"}}}}});
}

TEST_F(PollsCountVotesFromBothSides, ViewPollCountsTheSecondUsersVote) {
  // An empty id means the second user's device never read the poll and so never voted, and the
  // wait for its vote would be in vain.
  ASSERT_FALSE(poll_id_.empty());
  page().click(page().find_xpath("//button[contains(@class,'poll-card')]"));
  page().wait_until("the poll in the dialog", "return !!document.querySelector('.poll-dialog .poll-view');", 60s);
  EXPECT_EQ(page().execute("return document.querySelector('.poll-dialog h3').innerText;"), kQuestion);
  wait_for_counts("one vote for the second answer", "0,1");
}

TEST_F(PollsCountVotesFromBothSides, UsersVoteReachesTheSecondUsersDevice) {
  // The selector matches a checkbox for each answer and the first one is taken, so this is a vote
  // for "North gate".
  page().click(page().find(".poll-dialog .poll-option input[type=checkbox]"));
  page().click(page().find_xpath("//div[contains(@class,'poll-dialog')]//button[normalize-space()='Vote']"));
  // Now one vote each: the user's for the first answer beside the second user's for the second.
  wait_for_counts("both votes", "1,1");
  const json::value response = friend_device_reads("org.matrix.msc3381.poll.response", [](const json::value& event) {
    const json::object& content = event.at("content").as_object();
    // Accepts only a vote that refers to this poll.
    return content.at("m.relates_to").at("event_id") == poll_id_.c_str();
  });
  ASSERT_TRUE(response.is_object()) << "the second user's device cannot read the vote";
  // The vote holds exactly one answer, the id that belongs to the first checkbox.
  EXPECT_EQ(response.at("content").at("org.matrix.msc3381.poll.response").at("answers"), json::array{"answer-0"});
}

TEST_F(PollsCountVotesFromBothSides, EndPollReachesTheSecondUsersDevice) {
  page().click(page().find_xpath("//div[contains(@class,'poll-dialog')]//button[normalize-space()='End poll']"));
  // Ending takes two presses: the first only brings up the button that confirms it.
  page().click(page().find_xpath("//div[contains(@class,'poll-dialog')]//button[normalize-space()='Confirm end']"));
  page().wait_until("the poll shown ended",
                    "return [...document.querySelectorAll('.poll-dialog .poll-view p')].some((p) => "
                    "p.innerText.startsWith('Poll ended · '));",
                    30s);
  // Once the poll has ended, the dialog must not offer to end it again.
  EXPECT_EQ(page().execute("return !!document.querySelector('.poll-dialog button.danger');"), false);
  // Both conditions matter: the event has to be an end, and it has to refer to this poll.
  const json::value end = friend_device_reads("org.matrix.msc3381.poll.end", [](const json::value& event) {
    return event.at("content").at("m.relates_to").at("event_id") == poll_id_.c_str();
  });
  ASSERT_TRUE(end.is_object()) << "the second user's device cannot read the end";
  EXPECT_EQ(end.at("content").at("org.matrix.msc1767.text"), "Poll ended");
}

}  // namespace
}  // namespace tovan::test::e2e
