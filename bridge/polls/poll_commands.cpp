/*
 * Creates, votes in, ends and reads polls in a joined room. handle_poll_command takes the shared
 * entry steps, gathers their results in a PollCall and passes it to one handler per action. Voting
 * and ending first fetch the poll's start event and look for a recorded end. The sending actions
 * finish in send_poll_event, which also records relation events in the shared map; reading a page
 * adds fetched events to that map and answers from it. The map is used only under its lock, which
 * is never held across a suspension.
 */
#include "bridge/polls/poll_commands.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

#include "base/json.h"
#include "base/unicode.h"
#include "bridge/command_input.h"
#include "bridge/event_json.h"
#include "bridge/polls/poll_events.h"
#include "bridge/sign_in_text.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace tovan::bridge {
namespace {

constexpr std::string_view kLockBrokenText = "poisoned lock: another task failed inside";
constexpr std::string_view kEndedText = "This poll has ended. Refresh its results.";
constexpr std::string_view kSelectionText = "Invalid poll selection.";
// In bytes, unlike the question and answer limits, which count code points of the trimmed text.
constexpr std::size_t kTransactionIdLimit = 128;
constexpr std::size_t kQuestionLimit = 500;
constexpr std::size_t kAnswerLimit = 200;
constexpr std::size_t kMinAnswers = 2;
constexpr std::size_t kMaxAnswers = 20;
constexpr std::uint32_t kRelationsPageLimit = 100;

// What every poll command has learned after its entry steps.
struct PollCall {
  std::string_view name;
  // Refers to the payload in handle_poll_command's frame, so a PollCall must not outlive that
  // coroutine.
  const json::value& payload;
  PayloadRoom room;
  std::string own_user_id;
  std::shared_ptr<matrix::Client> client;
  // May be null: events are then read as they came, and sending fails.
  std::shared_ptr<matrix::Encryption> encryption;
  std::shared_ptr<SharedRelations> relations;
};

// A fetched poll start: the event as read (decrypted where keys allow), its definition.
struct PollStart {
  json::value event;
  json::object definition;
};

// The result points into the event, so it is good only as long as the event is alive and
// unchanged.
const json::value* relation_member(const json::value& event, std::string_view key) {
  return base::member(base::member(base::member(event, "content"), "m.relates_to"), key);
}

bool names_start(const json::value& event, const json::value& start) {
  return base::json_equal_missing_as_null(relation_member(event, "event_id"), base::member(start, "event_id"));
}

std::uint64_t timestamp_or_zero(const json::value& event) {
  return json_unsigned(base::member(event, "origin_server_ts")).value_or(0);
}

std::int64_t now_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : millis;
}

// An answer's ID is its `id` when present, else its `m.id`.
const json::value* answer_id(const json::value& answer) {
  if (const json::value* id = base::member(answer, "id")) return id;
  return base::member(answer, "m.id");
}

// The flag is only ever set, never cleared, so one flag can gather the outcome of a whole page.
// Without an encryption layer the event is passed on as it is and the flag is left alone.
json::value readable(const std::shared_ptr<matrix::Encryption>& encryption, std::string_view room_id,
                     const json::value& raw, bool* undecryptable = nullptr) {
  if (!encryption) return raw;
  matrix::DecryptedEvent opened = encryption->decrypt_room_event(room_id, raw);
  if (undecryptable != nullptr && opened.undecryptable) *undecryptable = true;
  auto parsed = base::parse_json(opened.json);
  // Text that does not parse becomes null instead of a failure, so one bad event does not stop a
  // page.
  return parsed ? std::move(*parsed) : json::value(nullptr);
}

base::Result<matrix::EventId> payload_event_id(const json::value& payload) {
  auto text = required_string(payload, "eventId");
  if (!text) return text.failure();
  return matrix::parse_event_id(*text);
}

asio::awaitable<base::Result<PollStart>> fetch_poll_start(const PollCall& call, const matrix::EventId& event_id) {
  auto fetched = co_await matrix::fetch_room_event(call.client->api(), call.room.id, event_id);
  if (!fetched) co_return fetched.failure();
  // Decrypted before the definition is read, because in an encrypted room the poll's content is
  // found only in the opened event.
  json::value event = readable(call.encryption, call.room.id.text(), *fetched);
  auto definition = load_poll_start(event);
  if (!definition) co_return definition.failure();
  co_return PollStart{std::move(event), std::move(*definition)};
}

// Every poll event leaves through the encryption layer, which learns the room's encryption state
// first: a room whose state cannot be learned gets nothing, never a plaintext send.
asio::awaitable<base::Result<json::value>> send_poll_event(const PollCall& call, std::string_view type,
                                                           json::object content, std::string_view transaction_id) {
  if (!call.encryption) co_return base::fail(std::string(kSignInFirstText));
  auto sent = co_await call.encryption->send_room_event(call.room.id, std::string(type), content,
                                                        std::string(transaction_id));
  if (!sent) co_return sent.failure();
  // Recorded straight away, so a following page or check for an end can know of the event without
  // waiting for it to come back from the server. The echo carries the fields those steps read:
  // type, sender, timestamp and content.
  if (is_poll_relation_event_type(type)) {
    json::object echo{{"type", type},
                      {"event_id", sent->text()},
                      {"sender", call.own_user_id},
                      {"origin_server_ts", now_millis()},
                      {"content", std::move(content)}};
    auto map = call.relations->lock(kLockBrokenText);
    if (!map) co_return map.failure();
    record_event_relation(**map, call.room.id.text(), json::value(std::move(echo)), true);
  }
  co_return json::value(json::object{{"eventId", sent->text()}});
}

// Measures after trimming, so blank text has length 0 and fails. Both callers look only at whether
// this failed and answer with a message of their own.
base::Result<std::string> trimmed_text(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = base::trim_white_space(text);
  const std::size_t length = base::count_scalar_values(trimmed);
  if (length < 1 || length > limit) return base::fail("");
  return std::string(trimmed);
}

asio::awaitable<base::Result<json::value>> handle_poll_create(const PollCall& call, std::string_view transaction_id) {
  auto question_text = required_string(call.payload, "question");
  if (!question_text) co_return question_text.failure();
  auto question = trimmed_text(*question_text, kQuestionLimit);
  if (!question) co_return base::fail("Enter a question up to 500 characters.");
  const json::value* answers = base::member(call.payload, "answers");
  if (answers == nullptr || !answers->is_array()) co_return base::fail("Enter poll answers");
  const json::array& entries = answers->get_array();
  // An absent or unusable value falls back to 1, a single choice, while an explicit 0 reaches the
  // range check and is refused. With three answers, 1 to 3 are valid and 4 is not.
  const std::uint64_t max_selections = json_unsigned(base::member(call.payload, "maxSelections")).value_or(1);
  if (entries.size() < kMinAnswers || entries.size() > kMaxAnswers || max_selections < 1 ||
      max_selections > entries.size())
    co_return base::fail("Polls need 2\u201320 answers and a valid selection limit.");
  std::vector<std::string> texts;
  for (const auto& entry : entries) {
    if (!entry.is_string()) co_return base::fail("Invalid poll answer");
    auto text = trimmed_text(entry.get_string(), kAnswerLimit);
    // Compared after trimming, so "Yes" and " Yes " are duplicates; "yes" is a different answer
    // because case counts.
    if (!text || std::find(texts.begin(), texts.end(), *text) != texts.end())
      co_return base::fail("Use different answers of 1\u2013200 characters.");
    texts.push_back(std::move(*text));
  }
  const json::value* undisclosed = base::member(call.payload, "undisclosed");
  // Only a literal true counts; a missing member or another type means false.
  const bool hidden = undisclosed != nullptr && undisclosed->is_bool() && undisclosed->get_bool();
  // New polls start under the unstable type, while votes and ends follow the type of the start
  // they refer to.
  co_return co_await send_poll_event(call, kUnstablePollStartType,
                                     poll_start_content(*question, texts, max_selections, hidden), transaction_id);
}

asio::awaitable<base::Result<json::value>> handle_poll_vote(const PollCall& call, const PollStart& start,
                                                           std::string_view start_id, bool unstable,
                                                           std::string_view transaction_id) {
  const json::value* answers = base::member(call.payload, "answers");
  if (answers == nullptr || !answers->is_array()) co_return base::fail("Select poll answers");
  // The count is checked here because validate_poll_selection does not look at it. An empty
  // selection passes both checks and goes out as a response without answers.
  if (answers->get_array().size() > definition_max_selections(start.definition))
    co_return base::fail(std::string(kSelectionText));
  if (!validate_poll_selection(answers->get_array(), start.definition))
    co_return base::fail(std::string(kSelectionText));
  co_return co_await send_poll_event(call, poll_response_type(unstable),
                                     poll_response_content(start_id, answers->get_array(), unstable), transaction_id);
}

asio::awaitable<base::Result<json::value>> handle_poll_end(const PollCall& call, const PollStart& start,
                                                          std::string_view start_id, bool unstable,
                                                          std::string_view transaction_id) {
  const json::value* confirmed = base::member(call.payload, "confirmed");
  // The creator is taken from the fetched start event, not from the payload. The confirmation must
  // be a literal true, and a lack of either gives the same message.
  if (json_text(base::member(start.event, "sender")) != call.own_user_id || confirmed == nullptr ||
      !confirmed->is_bool() || !confirmed->get_bool())
    co_return base::fail("Only the poll creator can confirm ending this poll.");
  co_return co_await send_poll_event(call, poll_end_type(unstable), poll_end_content(start_id, unstable),
                                     transaction_id);
}

asio::awaitable<base::Result<json::value>> handle_poll_page(const PollCall& call) {
  auto event_id = payload_event_id(call.payload);
  if (!event_id) co_return event_id.failure();
  auto start = co_await fetch_poll_start(call, *event_id);
  if (!start) co_return start.failure();

  matrix::RelationsRequest request;
  // A missing or non-text `from` leaves the request without a position instead of failing.
  if (const json::value* from = base::member(call.payload, "from"); from != nullptr && from->is_string())
    request.from = std::string(from->get_string());
  request.limit = kRelationsPageLimit;
  // Started after the poll start has been fetched, so the limit covers the relations request
  // alone.
  asio::steady_timer timer(co_await asio::this_coro::executor, kPollPageTimeout);
  // The operator takes whichever side finishes first and cancels the other; index 1 is the timer.
  // as_tuple makes the wait return its error code as a value where it would otherwise throw.
  auto raced = co_await (matrix::fetch_relations(call.client->api(), call.room.id, *event_id, std::move(request)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return base::fail("Poll results timed out. Refresh to retry.");
  auto page = std::move(std::get<0>(raced));
  if (!page) co_return page.failure();

  // Decrypted before the lock: the lock is held only while the map is read and written.
  bool missing_keys = false;
  std::vector<json::value> events;
  events.reserve(page->chunk.size());
  for (const auto& raw : page->chunk) events.push_back(readable(call.encryption, call.room.id.text(), raw, &missing_keys));

  auto map = call.relations->lock(kLockBrokenText);
  if (!map) co_return map.failure();
  // Recorded before the selection below, so that this page's events are part of what is chosen
  // from.
  for (auto& event : events) record_event_relation(**map, call.room.id.text(), std::move(event), false);
  json::array related;
  // Chosen from the room's recorded relations, not from the fetched page, so the answer can also
  // hold events from earlier calls and the user's own echoes.
  for (auto& event : select_poll_relations(relations_for_room(**map, call.room.id.text()), start->event))
    related.push_back(std::move(event));
  json::array redacted;
  // These IDs are for the whole room and are not narrowed to this poll.
  for (auto& id : redacted_ids_for_room(**map, call.room.id.text())) redacted.push_back(json::value(std::move(id)));
  co_return json::value(json::object{
      {"root", std::move(start->event)},
      {"events", std::move(related)},
      {"redactedIds", std::move(redacted)},
      {"next", page->next_batch ? json::value(*page->next_batch) : json::value(nullptr)},
      {"missingKeys", missing_keys},
  });
}

}  // namespace

// One event that passes all the tests is enough: it must be an end, come from the sender of the
// start, refer to that start as a reference and not be older. An end sent by anyone else is passed
// over, and the search goes on.
bool poll_has_ended(const std::vector<json::value>& relations, const json::value& start) {
  for (const auto& event : relations) {
    const std::string type = event_type_or_unknown(event);
    // The stable type counts by its name alone; the unstable one must also carry its own object in
    // the content.
    const bool end_form =
        type == "m.poll.end" ||
        (type == "org.matrix.msc3381.poll.end" &&
         base::object_member(base::member_or_null(event, "content"), "org.matrix.msc3381.poll.end") != nullptr);
    if (!end_form) continue;
    if (!base::json_equal_missing_as_null(base::member(event, "sender"), base::member(start, "sender"))) continue;
    if (!names_start(event, start)) continue;
    const json::value* rel_type = relation_member(event, "rel_type");
    if (json_text(rel_type) != "m.reference") continue;
    // Equal times count as ended: a start at 1000 is ended by an event at 1000 but not by one at
    // 999. A missing timestamp counts as 0.
    if (timestamp_or_zero(event) < timestamp_or_zero(start)) continue;
    return true;
  }
  return false;
}

// Checks that the entries are texts, distinct and known to the poll. An empty selection is valid
// even when the definition lists no answers, since the loop then never runs.
bool validate_poll_selection(const json::array& answers, const json::object& definition) {
  const json::value* options = base::member(definition, "answers");
  const json::array* list = options != nullptr ? options->if_array() : nullptr;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const json::value& entry = answers[i];
    if (!entry.is_string()) return false;
    // Compares with earlier entries only, which meets each pair once: in ["a", "b", "a"] the third
    // entry matches the first and fails.
    for (std::size_t j = 0; j < i; ++j)
      if (answers[j] == entry) return false;
    if (list == nullptr || list->empty()) return false;
    bool known = false;
    for (const auto& answer : *list) {
      const json::value* id = answer_id(answer);
      // An answer without an ID matches nothing, but does not spoil the others.
      known = known || (id != nullptr && base::json_equal(*id, entry));
    }
    if (!known) return false;
  }
  return true;
}

// Returns copies in the order recorded, so the caller may move from them without touching the map.
std::vector<json::value> select_poll_relations(const std::vector<json::value>& relations, const json::value& start) {
  std::vector<json::value> kept;
  for (const auto& event : relations)
    if (is_poll_relation_event_type(event_type_or_unknown(event)) && names_start(event, start)) kept.push_back(event);
  return kept;
}

std::vector<std::string> redacted_ids_for_room(const RelationMap& map, std::string_view room_id) {
  auto room = map.redacted_ids.find(room_id);
  if (room == map.redacted_ids.end()) return {};
  return std::vector<std::string>(room->second.begin(), room->second.end());
}

asio::awaitable<base::Result<json::value>> handle_poll_command(std::string_view name, json::value payload,
                                                              BridgeState& state,
                                                              std::shared_ptr<matrix::Client> client) {
  auto room = payload_joined_room(payload, client.get());
  if (!room) co_return room.failure();
  if (!client) co_return base::fail(std::string(kSignInFirstText));
  std::optional<std::string> own_user_id = client->user_id();
  if (!own_user_id) co_return base::fail("Not signed in");
  // The shared pointers keep the client, the encryption layer and the relations alive across
  // suspensions, even if the bridge state lets go of them meanwhile.
  PollCall call{name, payload, std::move(*room), std::move(*own_user_id), client, state.encryption, state.relations};
  // Reading sends nothing, so it branches off before a transaction ID is demanded.
  if (name == "pollPage") co_return co_await handle_poll_page(call);

  auto transaction_id = required_string(payload, "transactionId");
  if (!transaction_id) co_return transaction_id.failure();
  if (transaction_id->empty() || transaction_id->size() > kTransactionIdLimit)
    co_return base::fail("Invalid poll transaction ID");
  // Creation leaves here because there is no start event to fetch and no end to look for yet.
  if (name == "pollCreate") co_return co_await handle_poll_create(call, *transaction_id);

  auto event_id = payload_event_id(payload);
  if (!event_id) co_return event_id.failure();
  auto start = co_await fetch_poll_start(call, *event_id);
  if (!start) co_return start.failure();
  // The start's own type decides the naming of what is sent, so a poll begun under the unstable
  // names gets unstable votes and ends.
  const bool unstable = uses_unstable_names(event_type_or_unknown(start->event));
  std::vector<json::value> recorded;
  {
    // Copied out inside a block of its own, so the lock is released before the handlers below
    // suspend; send_poll_event takes the same lock again.
    auto map = call.relations->lock(kLockBrokenText);
    if (!map) co_return map.failure();
    recorded = relations_for_room(**map, call.room.id.text());
  }
  // Judged from what the map already holds; no relations are fetched for this check. It comes
  // before both handlers, so an ended poll takes neither a vote nor a second end.
  if (poll_has_ended(recorded, start->event)) co_return base::fail(std::string(kEndedText));
  if (name == "pollEnd") co_return co_await handle_poll_end(call, *start, event_id->text(), unstable, *transaction_id);
  if (name == "pollVote") co_return co_await handle_poll_vote(call, *start, event_id->text(), unstable, *transaction_id);
  co_return base::fail("Unknown poll action");
}

}  // namespace tovan::bridge
