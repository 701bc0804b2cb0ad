// The poll tally against hand-made pages: the start's checks, the relation filter, the end, one
// current response per sender, counting, disclosure and the partial flags.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "base/json.h"
#include "core/poll_tally.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// The creator of the poll. Only an end event from this sender closes it in the cases below, while
// an end from @a:x leaves it open.
constexpr std::string_view kOwner = "@owner:example.org";
// The reader for whom the page is tallied. It differs from the creator, so the reader's own votes
// never mix with the creator's right to end the poll.
constexpr std::string_view kMe = "@me:example.org";
// The event ID of the start, which is also the default target of reference(), so responses and
// ends belong to this poll unless a case points them elsewhere.
constexpr std::string_view kPoll = "$poll";

// Builds answers with the IDs answer-0 to answer-(n-1), so unstable_answers(2) gives answer-0 and
// answer-1. The count is not checked here, which lets cases ask for 1 or 21 answers and expect a
// refusal.
json::array unstable_answers(int n) {
  json::array answers;
  for (int i = 0; i < n; ++i)
    answers.push_back(json::object{{"id", "answer-" + std::to_string(i)},
                                   {"org.matrix.msc1767.text", "Answer " + std::to_string(i)}});
  return answers;
}

// With its defaults this is a valid poll: two answers, one selection, disclosed. The disclosed
// kind matters, because an undisclosed poll reports zero counts until it ends. Answers and
// max_selections are plain JSON values, so a case can pass the wrong type: "a, b" as the answers
// must fail, whereas "2" as max_selections falls back to 1.
json::object unstable_body(json::value answers = unstable_answers(2), json::value max_selections = 1,
                           std::string_view kind = "org.matrix.msc3381.poll.disclosed") {
  return json::object{{"question", json::object{{"org.matrix.msc1767.text", "Lunch?"}}},
                      {"answers", std::move(answers)},
                      {"max_selections", std::move(max_selections)},
                      {"kind", kind}};
}

// The default time of 10 is the lower bound for votes: in the relation filter case a response at
// 10 counts and one at 9 does not. The type and the content are chosen separately, so a case can
// put an m.poll body under the unstable type and still have that body found.
json::object start(json::object content, std::int64_t ts = 10, std::string_view type = "org.matrix.msc3381.poll.start") {
  return json::object{{"type", type}, {"event_id", kPoll}, {"sender", kOwner}, {"origin_server_ts", ts},
                      {"content", std::move(content)}};
}

// Puts the body under the unstable content key that matches the default type of start(). Cases
// change one field of the body and pass it here, so a refusal can be traced to that field.
json::object unstable_start(json::object body = unstable_body()) {
  return start(json::object{{"org.matrix.msc3381.poll.start", std::move(body)}});
}

// The defaults tie an event to the poll in the one way that counts. The relation filter case
// changes one argument at a time, to m.annotation or to $other-poll, and each change alone must
// drop the vote.
json::object reference(std::string_view target = kPoll, std::string_view rel_type = "m.reference") {
  return json::object{{"rel_type", rel_type}, {"event_id", target}};
}

// The two namings differ in shape as well as in key: the stable form holds the array directly
// under m.selections, the unstable form nests it as answers inside an object. An empty array is a
// valid response that withdraws the sender's vote, while content without a selection array is an
// invalid response.
json::object response(std::string_view id, std::string_view sender, std::int64_t ts, json::array answers,
                      bool stable = false) {
  json::object content{{"m.relates_to", reference()}};
  if (stable)
    content["m.selections"] = std::move(answers);
  else
    content["org.matrix.msc3381.poll.response"] = json::object{{"answers", std::move(answers)}};
  return json::object{{"type", stable ? "m.poll.response" : "org.matrix.msc3381.poll.response"},
                      {"event_id", id}, {"sender", sender}, {"origin_server_ts", ts}, {"content", std::move(content)}};
}

// The unstable form carries an empty object under its own key, and that object is required: when a
// case replaces the content with the relation alone, the poll stays open. The stable form has a
// text instead.
json::object end_event(std::string_view id, std::string_view sender, std::int64_t ts, bool stable = false) {
  json::object content{{"m.relates_to", reference()}};
  if (stable)
    content["m.text"] = json::array{json::object{{"body", "Poll ended"}}};
  else
    content["org.matrix.msc3381.poll.end"] = json::object();
  return json::object{{"type", stable ? "m.poll.end" : "org.matrix.msc3381.poll.end"},
                      {"event_id", id}, {"sender", sender}, {"origin_server_ts", ts}, {"content", std::move(content)}};
}

// Works on its own copy of the event, so a helper's result can be altered inside a case. The key's
// value is replaced whole, not merged: a case that sets "content" must supply m.relates_to again,
// or the event would fail the relation filter before reaching the rule under test.
json::object with(json::object event, std::string_view key, json::value value) {
  event[key] = std::move(value);
  return event;
}

json::object page(json::value root, json::array events = {}, json::object extra = {}) {
  // The neutral page: nothing redacted, no further batch and no missing keys, so the view is not
  // incomplete unless a case changes one of these.
  json::object out{{"root", std::move(root)}, {"events", std::move(events)}, {"redactedIds", json::array()},
                   {"next", nullptr}, {"missingKeys", false}};
  // Applied after the defaults, so an extra key overrides the one already there. For example
  // {"next", 0} replaces the null and makes the view incomplete, since any value but null counts
  // as a further batch.
  for (auto& [key, value] : extra) out[key] = value;
  return out;
}

// Makes a JSON array of strings for answer lists and redacted IDs. An empty list gives an empty
// array, which is how the withdrawal cases are written. Lists with other types, such as the number
// 5 among the redacted IDs, are written out directly.
json::array ids(std::initializer_list<std::string_view> list) {
  json::array out;
  for (auto id : list) out.push_back(json::value(id));
  return out;
}

// The view's listed members, or the failure text.
std::string tally(const json::value& in, const std::vector<std::string_view>& members) {
  auto view = core::poll_page(in, kMe);
  // A refusal comes back as its message, so one string comparison serves both the accepted and the
  // refused pages. The member list plays no part then.
  if (!view) return view.error();
  json::object picked;
  // at() throws when the key is absent, so a view that lacks a requested member fails the test
  // instead of passing with less text.
  for (std::string_view key : members) picked[key] = view->at(key);
  // The expected strings list keys alphabetically, at both levels, whatever the order in the
  // member list. A new case has to follow that order to match.
  return base::write_compact(picked);
}

// Runs a table of pages through tally(). Many cases work in pairs around a boundary, so that a
// rule made stricter or looser fails one of the two. For max_selections with two answers, 0 and 3
// are refused, but the string "2", the negative -2 and the fraction 1.5 become 1. With three
// answers, 3 is accepted. For the creator's ends at 100 and 50, the earlier one decides although
// it comes second: the response at 50 counts and the one at 51 does not.
TEST(PollTally, CountsPagesByTheRules) {
  // One byte over the accepted length. Together with the 128-byte ID below it fixes the limit at
  // exactly 128.
  const std::string long_id(129, 'x');
  const std::string id_128(128, 'x');
  std::string question_500;
  // That makes 2000 bytes but 500 characters, and the question is accepted, so its length is
  // measured in characters. The companion case has 498 letters and four spaces: it is refused at
  // 502, which shows that the length is taken before any trimming.
  for (int i = 0; i < 500; ++i) question_500 += "\xF0\x9F\x98\x80";  // 500 four-byte characters

  // A stable start with m.poll, answers under m.id with m.text arrays.
  json::object stable_body{{"question", json::object{{"m.text", json::array{json::object{{"body", "Stable?"}}}}}},
                           {"answers", json::array{
                                           json::object{{"m.id", "s1"}, {"m.text", json::array{json::object{{"body", "One"}}}}},
                                           json::object{{"id", 7}, {"m.id", "s2"}, {"m.text", json::array{json::object{{"body", "Two"}}}}}}},
                           {"max_selections", 2},
                           {"kind", "m.poll.disclosed"}};
  // The second answer has the number 7 under id and "s2" under m.id. The view must show s2, so an
  // id that is not a string gives way to m.id instead of making the answer invalid.
  json::object mixed_start = start(json::object{{"m.poll", stable_body}}, 10, "m.poll.start");

  // One row of the table: a page, the parts of its view to compare, and the text they must give.
  // Naming only the members that matter keeps a row from failing over an unrelated part of the
  // view.
  struct Case {
    std::string what;
    // A general JSON value rather than the result of page(), because the last case passes an
    // object with only a root, to show that the other keys are optional.
    json::value page;
    // Left empty for pages that must be refused. If such a page were accepted, tally() would
    // return {} and the comparison with the message would still fail.
    std::vector<std::string_view> members;
    std::string expected;
  };
  // In the first case @a:x picks s1 and s2, @b:x picks s2 and the reader picks s1, so both counts
  // are 2 while the voters are 3: voters are people, not selections. The groups below need care
  // with order. An invalid latest response does not bring back the sender's earlier valid one, so
  // answer-0 at 10 followed by an unknown answer at 20 leaves zero voters. With equal times $b
  // beats $a in both page orders, so the result does not depend on how the page is sorted. An open
  // undisclosed poll still shows the reader's own answers.
  const std::vector<Case> cases = {
      // both namings in one poll: unstable votes, a stable vote and a stable end by the creator
      {"mixed namings",
       page(mixed_start, {response("$a", "@a:x", 20, ids({"s1", "s2"})), response("$b", "@b:x", 21, ids({"s2"}), true),
                          response("$m", kMe, 22, ids({"s1"}), true),
                          end_event("$e", kOwner, 30, true)}),
       {"question", "answers", "counts", "voters", "myAnswers", "ended", "maxSelections", "undisclosed"},
       R"({"answers":[{"id":"s1","text":"One"},{"id":"s2","text":"Two"}],"counts":{"s1":2,"s2":2},"ended":true,)"
       R"("maxSelections":2,"myAnswers":["s1"],"question":"Stable?","undisclosed":false,"voters":3})"},
      {"unstable key wins over m.poll",
       page(start(json::object{{"org.matrix.msc3381.poll.start", unstable_body()}, {"m.poll", stable_body}})),
       {"question", "eventId", "senderId"}, R"({"eventId":"$poll","question":"Lunch?","senderId":"@owner:example.org"})"},
      {"unstable end needs its object",
       page(unstable_start(), {with(end_event("$e", kOwner, 30), "content", json::object{{"m.relates_to", reference()}})}),
       {"ended"}, R"({"ended":false})"},

      // the start's checks
      {"removed start", page(with(unstable_start(), "unsigned", json::object{{"redacted_because", json::object()}})), {},
       "This poll was removed"},
      {"null redacted_because is no removal",
       page(with(unstable_start(), "unsigned", json::object{{"redacted_because", nullptr}})), {"question"},
       R"({"question":"Lunch?"})"},
      {"start listed as redacted is still tallied", page(unstable_start(), {}, {{"redactedIds", ids({kPoll})}}),
       {"question"}, R"({"question":"Lunch?"})"},
      {"no body", page(start(json::object{{"body", "hi"}})), {}, "Invalid poll"},
      {"root not an object", page(json::value("poll")), {}, "Invalid poll"},
      {"answers as a string", page(unstable_start(unstable_body("a, b"))), {}, "Poll answers unavailable"},
      {"body not an object", page(start(json::object{{"m.poll", "x"}})), {}, "Poll answers unavailable"},
      {"blank question",
       page(unstable_start(with(unstable_body(), "question", json::object{{"org.matrix.msc1767.text", " \t "}}))), {},
       "Invalid poll definition"},
      {"502 characters with the spaces",
       page(unstable_start(with(unstable_body(), "question", json::string("  " + std::string(498, 'q') + "  ")))), {},
       "Invalid poll definition"},
      {"500 characters of four bytes", page(unstable_start(with(unstable_body(), "question", json::string(question_500)))),
       {"maxSelections"}, R"({"maxSelections":1})"},
      {"max_selections 0", page(unstable_start(unstable_body(unstable_answers(2), 0))), {}, "Invalid poll definition"},
      {"max_selections above n", page(unstable_start(unstable_body(unstable_answers(2), 3))), {},
       "Invalid poll definition"},
      {"max_selections equal to n", page(unstable_start(unstable_body(unstable_answers(3), 3))), {"maxSelections"},
       R"({"maxSelections":3})"},
      {"max_selections as a string", page(unstable_start(unstable_body(unstable_answers(2), "2"))), {"maxSelections"},
       R"({"maxSelections":1})"},
      {"max_selections negative", page(unstable_start(unstable_body(unstable_answers(2), -2))), {"maxSelections"},
       R"({"maxSelections":1})"},
      {"max_selections fractional", page(unstable_start(unstable_body(unstable_answers(2), 1.5))), {"maxSelections"},
       R"({"maxSelections":1})"},
      {"one answer", page(unstable_start(unstable_body(unstable_answers(1)))), {}, "Invalid poll definition"},
      {"21 answers", page(unstable_start(unstable_body(unstable_answers(21)))), {}, "Invalid poll definition"},
      {"answer not an object", page(unstable_start(unstable_body(json::array{"a", "b"}))), {}, "Invalid answer ID"},
      {"answer without ID",
       page(unstable_start(unstable_body(json::array{json::object{{"id", "a"}}, json::object{{"id", 2}}}))), {},
       "Invalid answer ID"},
      {"empty answer ID",
       page(unstable_start(unstable_body(json::array{json::object{{"id", "a"}}, json::object{{"id", ""}}}))), {},
       "Invalid or duplicate poll answer IDs"},
      {"129-byte answer ID",
       page(unstable_start(unstable_body(json::array{json::object{{"id", "a"}}, json::object{{"id", long_id}}}))), {},
       "Invalid or duplicate poll answer IDs"},
      {"128-byte answer ID without text",
       page(unstable_start(unstable_body(json::array{json::object{{"id", "a"}}, json::object{{"id", id_128}}}))),
       {"answers"}, R"({"answers":[{"id":"a","text":""},{"id":")" + id_128 + R"(","text":""}]})"},
      {"repeated answer ID",
       page(unstable_start(unstable_body(json::array{json::object{{"id", "a"}}, json::object{{"m.id", "a"}}}))), {},
       "Invalid or duplicate poll answer IDs"},

      // the relation filter
      {"relation filter",
       page(unstable_start(),
            {response("$ok", "@a:x", 10, ids({"answer-0"})),
             with(response("$ann", "@b:x", 20, ids({"answer-0"})), "content",
                  json::object{{"m.relates_to", reference(kPoll, "m.annotation")},
                               {"org.matrix.msc3381.poll.response", json::object{{"answers", ids({"answer-0"})}}}}),
             with(response("$other", "@c:x", 20, ids({"answer-0"})), "content",
                  json::object{{"m.relates_to", reference("$other-poll")},
                               {"org.matrix.msc3381.poll.response", json::object{{"answers", ids({"answer-0"})}}}}),
             response("$old", "@d:x", 9, ids({"answer-0"})),
             with(response("$gone", "@e:x", 20, ids({"answer-0"})), "unsigned",
                  json::object{{"redacted_because", json::object()}}),
             response("$listed", "@f:x", 20, ids({"answer-0"})),
             with(response("$nulled", "@g:x", 20, ids({"answer-1"})), "unsigned",
                  json::object{{"redacted_because", nullptr}})},
            {{"redactedIds", json::array{"$listed", 5}}}),
       {"counts", "voters"}, R"({"counts":{"answer-0":1,"answer-1":1},"voters":2})"},
      {"later item with the same ID replaces the earlier",
       page(unstable_start(), {response("$v", "@a:x", 20, ids({"answer-0"})), response("$v", "@a:x", 20, ids({"answer-1"}))}),
       {"counts"}, R"({"counts":{"answer-0":0,"answer-1":1}})"},
      {"items without an event ID are left out",
       page(unstable_start(), {with(response("", "@a:x", 20, ids({"answer-0"})), "event_id", ""), json::value(3)}),
       {"counts"}, R"({"counts":{"answer-0":0,"answer-1":0}})"},

      // the end time: the creator's earliest end
      {"earliest end by the creator",
       page(unstable_start(),
            {end_event("$e100", kOwner, 100), end_event("$e50", kOwner, 50, true), end_event("$x", "@a:x", 20),
             response("$at", "@a:x", 50, ids({"answer-0"})), response("$after", "@b:x", 51, ids({"answer-1"}))}),
       {"ended", "counts", "voters"}, R"({"counts":{"answer-0":1,"answer-1":0},"ended":true,"voters":1})"},
      {"an end by someone else leaves the poll open",
       page(unstable_start(), {end_event("$x", "@a:x", 20), response("$r", "@b:x", 30, ids({"answer-1"}))}),
       {"ended", "counts"}, R"({"counts":{"answer-0":0,"answer-1":1},"ended":false})"},

      // one current response per sender
      {"latest response counts",
       page(unstable_start(), {response("$late", "@a:x", 20, ids({"answer-1"})), response("$early", "@a:x", 15, ids({"answer-0"}))}),
       {"counts", "voters"}, R"({"counts":{"answer-0":0,"answer-1":1},"voters":1})"},
      {"equal times: the greater event ID, first in the page",
       page(unstable_start(), {response("$b", "@a:x", 20, ids({"answer-1"})), response("$a", "@a:x", 20, ids({"answer-0"}))}),
       {"counts"}, R"({"counts":{"answer-0":0,"answer-1":1}})"},
      {"equal times: the greater event ID, last in the page",
       page(unstable_start(), {response("$a", "@a:x", 20, ids({"answer-0"})), response("$b", "@a:x", 20, ids({"answer-1"}))}),
       {"counts"}, R"({"counts":{"answer-0":0,"answer-1":1}})"},
      {"responses without a sender are dropped",
       page(unstable_start(), {with(response("$s", "", 20, ids({"answer-0"})), "sender", 4), response("$t", "", 20, ids({"answer-0"}))}),
       {"voters"}, R"({"voters":0})"},

      // an invalid latest response counts for nothing, whatever came before
      {"unknown answer", page(unstable_start(), {response("$1", "@a:x", 10, ids({"answer-0"})), response("$2", "@a:x", 20, ids({"nope"}))}),
       {"counts", "voters"}, R"({"counts":{"answer-0":0,"answer-1":0},"voters":0})"},
      {"repeated answer", page(unstable_start(unstable_body(unstable_answers(3), 3)),
                               {response("$1", "@a:x", 10, ids({"answer-0"})), response("$2", "@a:x", 20, ids({"answer-1", "answer-1"}))}),
       {"voters"}, R"({"voters":0})"},
      {"non-string item",
       page(unstable_start(), {response("$1", "@a:x", 10, ids({"answer-0"})), response("$2", "@a:x", 20, json::array{1})}),
       {"voters"}, R"({"voters":0})"},
      {"more than the limit",
       page(unstable_start(), {response("$1", "@a:x", 10, ids({"answer-0"})), response("$2", "@a:x", 20, ids({"answer-0", "answer-1"}))}),
       {"voters"}, R"({"voters":0})"},
      {"no selection array",
       page(unstable_start(), {with(response("$2", "@a:x", 20, ids({})), "content", json::object{{"m.relates_to", reference()}})}),
       {"voters", "myAnswers"}, R"({"myAnswers":[],"voters":0})"},

      // withdrawal
      {"own empty response withdraws",
       page(unstable_start(), {response("$1", kMe, 10, ids({"answer-0"})), response("$2", kMe, 20, ids({}))}),
       {"counts", "voters", "myAnswers"}, R"({"counts":{"answer-0":0,"answer-1":0},"myAnswers":[],"voters":0})"},
      {"own vote", page(unstable_start(), {response("$1", kMe, 10, ids({"answer-1"}))}), {"myAnswers", "voters"},
       R"({"myAnswers":["answer-1"],"voters":1})"},

      // undisclosed polls: zero until ended
      {"undisclosed and open",
       page(unstable_start(unstable_body(unstable_answers(2), 1, "org.matrix.msc3381.poll.undisclosed")),
            {response("$1", kMe, 10, ids({"answer-1"})), response("$2", "@a:x", 10, ids({"answer-1"}))}),
       {"counts", "voters", "myAnswers", "undisclosed"},
       R"({"counts":{"answer-0":0,"answer-1":0},"myAnswers":["answer-1"],"undisclosed":true,"voters":0})"},
      {"unknown kind is undisclosed",
       page(unstable_start(unstable_body(unstable_answers(2), 1, "m.disclosed")), {response("$2", "@a:x", 10, ids({"answer-1"}))}),
       {"counts", "undisclosed"}, R"({"counts":{"answer-0":0,"answer-1":0},"undisclosed":true})"},
      {"undisclosed and ended",
       page(unstable_start(unstable_body(unstable_answers(2), 1, "org.matrix.msc3381.poll.undisclosed")),
            {response("$2", "@a:x", 10, ids({"answer-1"})), end_event("$e", kOwner, 30)}),
       {"counts", "voters"}, R"({"counts":{"answer-0":0,"answer-1":1},"voters":1})"},

      // the partial flags
      {"next makes it incomplete", page(unstable_start(), {}, {{"next", "batch-2"}}), {"incomplete", "next", "missingKeys"},
       R"({"incomplete":true,"missingKeys":false,"next":"batch-2"})"},
      {"any non-null next", page(unstable_start(), {}, {{"next", 0}}), {"incomplete", "next"}, R"({"incomplete":true,"next":0})"},
      {"missing keys", page(unstable_start(), {}, {{"missingKeys", true}}), {"incomplete", "missingKeys"},
       R"({"incomplete":true,"missingKeys":true})"},
      {"missingKeys as a string counts as false", page(unstable_start(), {}, {{"missingKeys", "true"}}),
       {"incomplete", "missingKeys", "next"}, R"({"incomplete":false,"missingKeys":false,"next":null})"},
      {"no events at all", json::object{{"root", unstable_start()}},
       {"counts", "voters", "ended", "myAnswers", "incomplete"},
       R"({"counts":{"answer-0":0,"answer-1":0},"ended":false,"incomplete":false,"myAnswers":[],"voters":0})"},
  };
  // A mismatch prints the case's name and the loop goes on, so one run shows all the differing
  // rows. The name is the only link back to the table, so keep it distinct.
  for (const auto& c : cases) EXPECT_EQ(tally(c.page, c.members), c.expected) << c.what;
}

// Checks the two small readers on their own, where wrong types must give an empty text or a zero
// time instead of a failure.
TEST(PollTally, TextsAndTimesOfEitherNaming) {
  struct TextCase {
    json::value value;
    std::string expected;
  };
  // The key that is present decides, not the first text that is filled: an empty
  // org.matrix.msc1767.text gives "" even though body holds "fallback". Within an m.text array it
  // is the other way round, as an empty body is passed over and "second" is returned.
  for (const auto& [value, expected] : std::vector<TextCase>{
           {"plain", "plain"},
           {"", ""},
           {json::object{{"org.matrix.msc1767.text", "unstable"}, {"body", "fallback"}}, "unstable"},
           {json::object{{"org.matrix.msc1767.text", ""}, {"body", "fallback"}}, ""},
           {json::object{{"m.text", json::array{json::object{{"body", ""}}, json::object{{"body", "second"}}}}}, "second"},
           {json::object{{"body", "body"}}, "body"},
           {json::object{{"other", "x"}}, ""},
           {json::value(5), ""},
       })
    EXPECT_EQ(core::poll_text_value(value), expected) << json::serialize(value);

  struct TimeCase {
    // Kept as JSON so that strings, fractions and unsigned numbers can be tried as well as proper
    // times.
    json::value ts;
    std::int64_t expected;
  };
  // Negative times are kept as they are, while a fraction or a string of digits gives 0. The last
  // value is 2^63, one more than a signed 64-bit integer can hold, and must give 0 rather than
  // wrap to a negative time.
  for (const auto& [ts, expected] : std::vector<TimeCase>{
           {json::value(1700000000000), 1700000000000},
           {json::value(-5), -5},
           {json::value(1.5), 0},
           {json::value("12"), 0},
           {json::value(std::uint64_t{9223372036854775808ull}), 0},
       })
    EXPECT_EQ(core::poll_event_timestamp(json::object{{"origin_server_ts", ts}}), expected) << json::serialize(ts);
  // An event with no time at all reads the same as one with an unusable time.
  EXPECT_EQ(core::poll_event_timestamp(json::object{}), 0);
}

}  // namespace
}  // namespace tovan::testing
